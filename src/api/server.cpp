/*
 * Starts the listener and lets its owner stop it. serve runs run_listener on a strand of the
 * current executor and completes when that task does; run_server does this with a default
 * ServerConfig. ServerControl's shared Impl keeps several things under its mutex: the stopping
 * flag, the listener's closer, the other closers, and the serving flag and connection count that
 * wait() watches.
 */
#include "api/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/listener.hpp"

namespace dedu {

std::atomic<bool> SERVER_RUNNING{false};

namespace asio = boost::asio;

ServerControl::ServerControl() : impl(std::make_shared<Impl>()) {}

void ServerControl::stop() {
    std::vector<std::function<void()>> closers;
    std::function<void()> close_listener;
    {
        std::lock_guard lk(impl->m);
        impl->stopping = true;
        close_listener = impl->close_listener;
        for (auto& c : impl->closers)
            if (c) closers.push_back(c);
    }
    // The closers were copied under the lock and are called after it is released, so a closer may
    // lock impl->m itself without deadlocking.
    if (close_listener) close_listener();
    for (auto& c : closers) c();
}

void ServerControl::wait() {
    std::unique_lock lk(impl->m);
    impl->cv.wait(lk, [&] { return !impl->serving && impl->connections == 0; });
}

asio::awaitable<void> serve(ServerConfig config, std::shared_ptr<AppHandle> app_handle, std::string running_since) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = run_listener(std::move(config), std::move(app_handle), std::move(running_since));
    co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<void> run_server(std::shared_ptr<AppHandle> app_handle, std::string running_since) {
    ServerConfig config;
    co_await serve(std::move(config), std::move(app_handle), std::move(running_since));
}

}  // namespace dedu
