#pragma once
// The asynchronous runtime: worker threads that each run an event loop of
// their own (work is spread over them in turn, and everything started on a
// loop stays on it, so a task needs no strand), and a growing pool of threads
// for blocking work that coroutines await without holding a worker.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dedu {

namespace asio = boost::asio;

// A move-only void() callable.
class Task {
public:
    Task() = default;
    template <class F>
    Task(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { p_->call(); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Base> p_;
};

// Threads started on demand up to a maximum; idle ones end after a while.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(Task t);
    void shutdown();  // runs what is queued, then joins every thread

private:
    void worker();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Task> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    explicit Runtime(unsigned workers = 0, std::size_t max_blocking = 512);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first worker's loop.
    asio::io_context& io() { return *loops_.front(); }
    // The loop of the next worker in turn.
    asio::any_io_executor executor();
    unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

    // Runs the coroutine on the next worker; nothing waits for it. An
    // exception that escapes it is written as one diagnostic line.
    void spawn(asio::awaitable<void> a);

    // Runs f on the blocking pool and resumes the awaiting coroutine on its
    // own executor with f's result (or rethrows what f threw).
    // Pass a named lambda: g++ 12 can destroy a temporary with a destructor
    // (a capturing lambda, a value built from other temporaries) twice when
    // it is part of a co_await expression; name such values first.
    template <class F>
    auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>>;

    void post_blocking(Task t) { blocking_.post(std::move(t)); }

    // Stops the workers and the blocking pool and joins them.
    void shutdown();

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> next_{0};
    BlockingPool blocking_;
    std::once_flag shut_;
};

// The process-wide runtime, started on first use.
Runtime& runtime();

// The error text of a background operation that could not complete.
inline constexpr char BACKGROUND_FAILED[] = "background task failed";

// Runs f on the blocking pool. If f throws, one diagnostic line
// "<work>的后台操作失败（<what>）: <exception text>" is written and the result
// is on_failure(), the caller's failure answer (built with
// BACKGROUND_FAILED). g++ 12 destroys some temporaries of a co_await twice:
// a result returned straight from "co_return co_await" inside a try block,
// and values with destructors built in the awaited call's arguments. So the
// result is kept in a local, and on_failure is a captureless lambda, not a
// value.
template <class F, class Fail>
auto run_blocking_or(Runtime& rt, std::string_view work, std::string_view what, F f, Fail on_failure)
    -> asio::awaitable<std::invoke_result_t<F&>>;

// The diagnostic line of run_blocking_or for the exception being handled.
void log_background_failure(std::string_view work, std::string_view what);

// Starts an operation that answers through a callback, and resumes the
// awaiting coroutine on its own executor with the answer; no thread waits
// meanwhile. start(done) gets a copyable `done` that may be called from any
// thread; the first call counts. If every copy of `done` is destroyed
// uncalled, the answer is T{}.
template <class T, class Start>
asio::awaitable<T> await_callback(Start start) {
    auto initiate = [](auto handler, Start start) {
        using H = decltype(handler);
        struct Once {
            Once(H h) : handler(std::move(h)), work(asio::get_associated_executor(*handler)) {}
            std::optional<H> handler;
            asio::executor_work_guard<asio::associated_executor_t<H>> work;
            std::mutex m;
            void complete(T value) {
                std::optional<H> h;
                {
                    std::lock_guard lk(m);
                    if (handler) {
                        h.emplace(std::move(*handler));
                        handler.reset();
                    }
                }
                if (!h) return;
                auto ex = work.get_executor();
                asio::post(ex,
                           [h = std::move(*h), value = std::move(value)]() mutable { std::move(h)(std::move(value)); });
            }
            ~Once() { complete(T{}); }
        };
        auto once = std::make_shared<Once>(std::move(handler));
        start(std::function<void(T)>([once](T value) { once->complete(std::move(value)); }));
    };
    T answer = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        std::move(initiate), asio::use_awaitable, std::move(start));
    co_return answer;
}

template <class F>
auto Runtime::run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Box = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;
    auto initiate = [this](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, io().get_executor()));
        blocking_.post([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr ep;
            Box box;
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    box.emplace();
                } else {
                    box.emplace(fn());
                }
            } catch (...) {
                ep = std::current_exception();
            }
            // The exception and the result move into the posted handler: the
            // loop thread is then their only owner (libstdc++'s exception
            // reference count is not visible to ThreadSanitizer).
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(handler), ep = std::move(ep), box = std::move(box)]() mutable {
                std::move(h)(std::move(ep), std::move(box));
            });
        });
    };
    Box r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Box)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
    if constexpr (!std::is_void_v<R>) co_return std::move(*r);
}

template <class F, class Fail>
auto run_blocking_or(Runtime& rt, std::string_view work, std::string_view what, F f, Fail on_failure)
    -> asio::awaitable<std::invoke_result_t<F&>> {
    static_assert(!std::is_void_v<std::invoke_result_t<F&>>, "a failure needs a result to answer it with");
    static_assert(std::is_trivially_destructible_v<Fail>);
    std::optional<std::invoke_result_t<F&>> result;
    try {
        result.emplace(co_await rt.run_blocking(std::move(f)));
    } catch (...) {
        log_background_failure(work, what);
    }
    if (!result) co_return on_failure();
    co_return std::move(*result);
}

}  // namespace dedu
