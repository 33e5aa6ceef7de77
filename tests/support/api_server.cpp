/*
 * Starts the server coroutine on the shared runtime on a port the system chooses, and blocks until
 * it reports the bound port. Destruction stops it and waits for it to finish.
 */
#include "support/api_server.hpp"

#include <future>
#include <stdexcept>

#include "core/runtime.hpp"

namespace dedu::testing {

TestApiServer::TestApiServer(std::shared_ptr<AppHandle> app, std::function<void(ServerConfig&)> tune,
                             std::string running_since)
    : control_(std::make_shared<ServerControl>()) {
    ServerConfig cfg;
    // Port 0 lets the system pick a free port; on_listening reports the real one.
    cfg.endpoint.port(0);
    cfg.control = control_;
    // Shared ownership keeps the promise alive inside the callback after the constructor returns.
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    cfg.on_listening = [bound](std::uint16_t p) { bound->set_value(p); };
    // tune runs after the defaults are set, so it can override any of them.
    if (tune) tune(cfg);
    auto fut = bound->get_future();
    runtime().spawn(serve(cfg, std::move(app), std::move(running_since)));
    // Gives up after ten seconds instead of hanging the test.
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("test server did not start");
    port_ = fut.get();
}

TestApiServer::~TestApiServer() {
    control_->stop();
    control_->wait();
}

}  // namespace dedu::testing
