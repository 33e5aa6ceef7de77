// The desktop assistant: start record, desktop application with its plugins,
// page commands and set-up step, the context assembled on a thread of its
// own, then the event loop.
#include <exception>
#include <optional>
#include <string>

#include "config/context.hpp"
#include "config/embedded_assets.hpp"
#include "core/app_start.hpp"
#include "desktop/plugins.hpp"
#include "os/os.hpp"
#include "shell/commands.hpp"
#include "shell/setup.hpp"
#include "shell/updates.hpp"

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// generate_context on a thread with an 8 MiB stack, waited for at once.
dedu::AppContext assemble_context(std::unique_ptr<const dedu::AssetStore> assets) {
    std::optional<dedu::AppContext> context;
    try {
        auto started = dedu::os::run_thread_with_stack(
            "app-context", CONTEXT_STACK_BYTES, [&] { context.emplace(dedu::generate_context(std::move(assets))); });
        if (!started) dedu::os::fatal_stop("unable to create thread with 8MiB stack: " + started.error().message);
    } catch (const std::exception& e) {
        dedu::os::fatal_stop(e.what());
    }
    return std::move(*context);
}

}  // namespace

int main() {
    using namespace dedu;
    const AppStart& start = record_app_start();
    // So that the server's own cap bounds its connections.
    os::raise_open_file_limit();
    std::string setup_since = start.running_since;

    desktop::Builder builder;
    builder.plugin(desktop::single_instance_plugin(shell::on_second_instance))
        .plugin(desktop::autostart_plugin())
        .plugin(desktop::deep_link_plugin())
        .plugin(desktop::dialog_plugin())
        .plugin(desktop::notification_plugin())
        .plugin(desktop::store_plugin())
        .plugin(shell::updater_plugin());
    builder.invoke_handler(shell::invoke_handler).setup([since = std::move(setup_since)](desktop::App& app) {
        return shell::setup_app(app, since);
    });

    AppContext context = assemble_context(std::make_unique<EmbeddedAssets>(embedded_assets()));

    auto app = std::move(builder).build(std::move(context));
    if (!app) os::fatal_stop(std::string(desktop::START_FAILED_PREFIX) + app.error());
    return std::move(*app).run();
}
