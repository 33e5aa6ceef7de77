/*
 * Runs the server's accept loop by opening a listening socket, handing it to an asio acceptor, and
 * accepting connections onto worker executors while fewer than max_connections are open. It
 * publishes two callbacks in the shared control state. wake_acceptor cancels the room timer, and
 * close_listener closes the acceptor and then wakes the loop. Both are posted to the loop's
 * executor and hold only weak pointers, so they do nothing once the loop has ended. A guard clears
 * both and notifies waiters when the coroutine returns. Each connection registers a closer in a
 * slot and frees it when its coroutine finishes, which is what wakes a full accept loop.
 */
#include "api/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/connection.hpp"
#include "base/format.hpp"
#include "core/jobs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "os/os.hpp"

namespace dedu {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> run_listener(ServerConfig config, std::shared_ptr<AppHandle> app_handle,
                                   std::string running_since) {
    // Without a control from the config, a private one is made, so nothing outside can stop this
    // loop.
    auto control = config.control ? config.control : std::make_shared<ServerControl>();
    auto impl = control->impl;
    auto ex = co_await asio::this_coro::executor;

    const auto listener =
        os::open_listener(config.endpoint.address().to_v4().to_bytes(), config.endpoint.port(), LISTEN_BACKLOG);
    auto acceptor_ptr = std::make_shared<tcp::acceptor>(ex);
    tcp::acceptor& acceptor = *acceptor_ptr;
    boost::system::error_code ec;
    if (listener) acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(*listener), ec);
    if (!listener || ec) {
        const std::string why = !listener ? listener.error().message : ec.message();
        log_line(text::fill("本地服务启动失败（{}:{} 可能被占用）: {}", config.endpoint.address().to_string(),
                            config.endpoint.port(), why));
        // The flag reports whether this loop is serving, both on a failed start and on the failure
        // exit below.
        SERVER_RUNNING.store(false, std::memory_order_relaxed);
        co_return;
    }
    SERVER_RUNNING.store(true, std::memory_order_relaxed);
    // Ended (cancelled) when a connection closes while the accept loop waits
    // for room below max_connections.
    auto room = std::make_shared<asio::steady_timer>(ex);
    {
        std::lock_guard lk(impl->m);
        impl->serving = true;
        // The cancel is posted rather than run directly, so it reaches the timer on the loop's own
        // executor.
        impl->wake_acceptor = [weak = std::weak_ptr<asio::steady_timer>(room), ex] {
            asio::post(ex, [weak] {
                if (auto r = weak.lock()) r->cancel();
            });
        };
        // A copy of wake_acceptor is captured, so closing also frees a loop parked waiting for
        // room; it then sees stopping and ends.
        impl->close_listener = [weak = std::weak_ptr<tcp::acceptor>(acceptor_ptr), wake = impl->wake_acceptor, ex] {
            asio::post(ex, [weak] {
                boost::system::error_code ig;
                if (auto a = weak.lock()) a->close(ig);
            });
            wake();
        };
    }
    struct ServingGuard {
        std::shared_ptr<ServerControl::Impl> impl;
        // Runs on every exit from the coroutine, including the failure breaks, so stop() never
        // waits on a loop that has gone.
        ~ServingGuard() {
            std::lock_guard lk(impl->m);
            impl->serving = false;
            impl->close_listener = nullptr;
            impl->wake_acceptor = nullptr;
            impl->cv.notify_all();
        }
    } serving_guard{impl};

    auto cfg = std::make_shared<const ServerConfig>(config);
    if (config.on_listening) config.on_listening(acceptor.local_endpoint().port());

    ServerState state{running_since, config.jobs ? config.jobs : std::make_shared<JobRegistry>(), std::move(app_handle),
                      cfg};
    // An empty route list in the config means the API's own routes.
    auto routes = std::make_shared<const std::vector<Route>>(config.routes.empty() ? api_routes() : config.routes);
    auto budget = std::make_shared<BodyBudget>(config.body_budget);

    asio::steady_timer retry(ex);
    for (;;) {
        bool full = false;
        {
            std::lock_guard lk(impl->m);
            if (impl->stopping) break;
            // waiting_for_room is set under the same lock that remove_connection reads, so a close
            // after this point always wakes the timer.
            full = impl->waiting_for_room = impl->connections >= config.max_connections;
        }
        if (full) {
            // Further connections wait in the listen queue. A close posts
            // the wake-up to this strand, so it cannot pass before the wait.
            room->expires_at(asio::steady_timer::time_point::max());
            co_await room->async_wait(use_tuple);
            continue;
        }
        // Each connection lives on one worker's loop, taken in turn.
        const auto conn_ex = runtime().executor();
        auto [aec, socket] = co_await acceptor.async_accept(conn_ex, use_tuple);
        // There are three outcomes. A stop ends the loop, a closed acceptor without a stop is
        // logged as an abnormal end, and any other error is retried after accept_retry_delay.
        if (aec) {
            {
                std::lock_guard lk(impl->m);
                if (impl->stopping) break;
            }
            if (!acceptor.is_open()) {
                log_line("本地服务异常退出: " + aec.message());
                SERVER_RUNNING.store(false, std::memory_order_relaxed);
                break;
            }
            retry.expires_after(config.accept_retry_delay);
            co_await retry.async_wait(use_tuple);
            continue;
        }
        os::set_non_inheritable(static_cast<os::NativeSocket>(socket.native_handle()));
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Connection>(std::move(socket), routes, state, budget);
        // The closer holds only a weak pointer, so stop() cannot keep a finished connection alive.
        const std::size_t slot = impl->add_connection([weak = std::weak_ptr<Connection>(conn)] {
            if (auto c = weak.lock()) c->close();
        });
        asio::co_spawn(
            conn_ex, [conn]() -> asio::awaitable<void> { co_await conn->run(); },
            [conn, impl, slot](std::exception_ptr ep) mutable {
                if (ep) log_connection_failure(*conn, ep);
                // The connection is released before its slot is freed, so the count drops only
                // once the connection has gone.
                conn.reset();
                impl->remove_connection(slot);
            });
    }
}

}  // namespace dedu
