/*
 * Dispatches the settings page's commands. invoke_handler looks up the name and answers the quick
 * commands at once through the call's responder. For the two update commands it spawns a
 * coroutine, so the handler returns before the network work finishes. answer turns any
 * CommandResult into resolve with the JSON value, or into reject with the error text wrapped as
 * JSON.
 */
#include "shell/commands.hpp"

#include <utility>

#include "desktop/plugins.hpp"
#include "shell/setup.hpp"
#include "shell/status.hpp"
#include "shell/updates.hpp"

namespace dedu::shell {

namespace {

void answer(const desktop::Responder& responder, CommandResult result) {
    if (result)
        responder.resolve(std::move(*result));
    else
        responder.reject(Json(std::move(result.error())));
}

// The call is taken by value, so the coroutine holds its own CommandCall with responder and app
// after invoke_handler has returned.
asio::awaitable<void> run_update_command(AppCommand command, desktop::CommandCall call) {
    // Each result is initialised straight from its co_await (g++ 12 mishandles temporaries around it).
    if (command == AppCommand::check_for_updates) {
        CommandResult result = co_await check_for_updates(call.app);
        answer(call.responder, std::move(result));
    } else {
        CommandResult result = co_await install_update(call.app);
        answer(call.responder, std::move(result));
    }
}

// Fails with the text of bool_arg's JSON error, with a fixed text when there is no start-at-login
// facility, or with the enable or disable error; on success the page gets null.
CommandResult set_autostart(const desktop::CommandCall& call) {
    auto enabled = call.bool_arg("enabled");
    if (!enabled) return unexpected(enabled.error().get<std::string>());
    auto autostart = desktop::autostart(call.app);
    if (!autostart) return unexpected(std::string("start at login is not available"));
    auto done = *enabled ? autostart->enable() : autostart->disable();
    if (!done) return unexpected(std::move(done.error()));
    return Json(nullptr);
}

}  // namespace

// Only an unrecognised name returns false, and that call is left unanswered; every known command
// returns true, even when its answer arrives later from a spawned task.
bool invoke_handler(desktop::CommandCall& call) {
    const auto command = find_app_command(call.command);
    if (!command) return false;
    switch (*command) {
        case AppCommand::show_main:
            show_main_window(call.app);
            call.responder.resolve(nullptr);
            break;
        case AppCommand::set_autostart: answer(call.responder, set_autostart(call)); break;
        case AppCommand::get_autostart_enabled:
            // autostart_enabled and current_app_status both accept a null facility, so nothing is
            // checked before calling them.
            call.responder.resolve(autostart_enabled(desktop::autostart(call.app).get()));
            break;
        case AppCommand::get_app_status:
            call.responder.resolve(current_app_status(desktop::autostart(call.app).get()));
            break;
        case AppCommand::check_for_updates:
        case AppCommand::install_update: call.app.spawn(run_update_command(*command, call)); break;
    }
    return true;
}

}  // namespace dedu::shell
