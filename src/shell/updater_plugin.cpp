// The update commands and the silent check of the running application.
#include "shell/updates.hpp"

namespace dedu::shell {

namespace {

UpdaterFactory app_updater_factory(const desktop::App& app) {
    return updater_factory(updater_settings(app.context().plugins.updater, [app](int code) { app.exit(code); }),
                           runtime());
}

// Registered so that the application has its updater; each command and the
// silent check make their own updater from the configuration.
class UpdaterPlugin final : public desktop::Plugin {
public:
    std::string_view name() const override { return "updater"; }
    Status<std::string> init(desktop::App&) override { return Ok{}; }
};

}  // namespace

asio::awaitable<CommandResult> check_for_updates(desktop::App app) {
    return check_for_updates(app_updater_factory(app));
}

asio::awaitable<CommandResult> install_update(desktop::App app) { return install_update(app_updater_factory(app)); }

asio::awaitable<void> silent_update_check(desktop::App app) { return silent_update_check(app_updater_factory(app)); }

std::unique_ptr<desktop::Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace dedu::shell
