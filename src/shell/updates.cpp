// Stand-in until the updater is built: creating an updater fails with
// "updater not configured", so both commands answer that text and the silent
// check reports it.
#include "shell/updates.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <iostream>

#include "config/identity.hpp"

namespace dedu::shell {

namespace {

const std::string NOT_CONFIGURED = "updater not configured";

class UpdaterPlugin final : public desktop::Plugin {
public:
    std::string_view name() const override { return "updater"; }
    Status<std::string> init(desktop::App&) override { return Ok{}; }
};

}  // namespace

asio::awaitable<CommandResult> check_for_updates(desktop::App) { co_return unexpected(NOT_CONFIGURED); }

asio::awaitable<CommandResult> install_update(desktop::App) { co_return unexpected(NOT_CONFIGURED); }

asio::awaitable<void> silent_update_check(desktop::App) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(SILENT_UPDATE_DELAY_SECS));
    co_await timer.async_wait(asio::use_awaitable);
    std::cout << LOG_TAG << "静默更新检查未完成: " << NOT_CONFIGURED << std::endl;
}

std::unique_ptr<desktop::Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace dedu::shell
