/*
 * Runs work on two kinds of threads. BlockingPool queues tasks and starts a thread only when its
 * idle threads cannot cover the queue and the maximum is not reached. A thread that idles out
 * records its id, and a later post joins it. Runtime gives each worker its own io_context, held
 * running by a work guard, and hands those contexts out in turn.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <cstdio>

#include "base/format.hpp"
#include "core/log.hpp"
#include "os/os.hpp"

namespace dedu {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(Task t) {
    std::unique_lock lk(m_);
    if (stopping_) return;
    queue_.push_back(std::move(t));
    // Example: with one idle thread and two queued tasks, 1 >= 2 fails, so a new thread starts if
    // live_ is below the maximum.
    if (idle_ >= queue_.size() || live_ >= max_threads_) {
        cv_.notify_one();
        return;
    }
    // Join threads that ended by idling out, then start a new one.
    for (auto id : finished_) {
        auto it = std::find_if(threads_.begin(), threads_.end(), [&](auto& th) { return th.get_id() == id; });
        if (it != threads_.end()) {
            it->join();
            threads_.erase(it);
        }
    }
    finished_.clear();
    // Counted before the thread starts, so concurrent posts already see it.
    ++live_;
    threads_.emplace_back([this] { worker(); });
}

void BlockingPool::worker() {
    std::unique_lock lk(m_);
    for (;;) {
        if (!queue_.empty()) {
            Task t = std::move(queue_.front());
            queue_.pop_front();
            // The task runs unlocked, and its callable is destroyed before relocking, so nothing
            // it captured is destroyed while m_ is held.
            lk.unlock();
            t();
            t = Task{};
            lk.lock();
            continue;
        }
        // stopping_ is checked only once the queue is empty, so shutdown still drains queued
        // tasks.
        if (stopping_) break;
        ++idle_;
        const bool woke = cv_.wait_for(lk, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woke) break;
    }
    --live_;
    // During shutdown no id is recorded, since shutdown itself joins every thread it swapped out.
    if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

void BlockingPool::shutdown() {
    std::vector<std::thread> ths;
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        ths.swap(threads_);
        finished_.clear();
    }
    cv_.notify_all();
    for (auto& t : ths)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

Runtime::Runtime(unsigned workers, std::size_t max_blocking) : blocking_(max_blocking, std::chrono::seconds(10)) {
    // Each thread of the runtime gets a heap arena of its own; the large
    // bodies it handles must not stay there once freed.
    os::release_large_blocks_on_free();
    // hardware_concurrency may return 0; at least two workers are always made.
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
        // One thread runs each loop; other threads only post to it.
        loops_.push_back(std::make_unique<asio::io_context>(1));
        // The guard keeps run() from returning while a loop has no work; shutdown clears it.
        guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([loop = loops_[i].get()] { loop->run(); });
}

asio::any_io_executor Runtime::executor() {
    // Relaxed order is enough: the counter only spreads work, and it wraps through the modulo.
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> a) {
    asio::co_spawn(executor(), std::move(a), [](std::exception_ptr ep) {
        if (!ep) return;
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            log_line(std::string("任务异常结束: ") + e.what());
        } catch (...) {
            log_line("任务异常结束");
        }
    });
}

void Runtime::shutdown() {
    std::call_once(shut_, [this] {
        // Guards go first, then loops are stopped and workers joined, and the blocking pool is
        // shut down last.
        guards_.clear();
        for (auto& loop : loops_) loop->stop();
        for (auto& t : workers_)
            if (t.joinable()) t.join();
        blocking_.shutdown();
    });
}

void log_background_failure(std::string_view work, std::string_view what) {
    std::string reason;
    try {
        // Rethrows the exception being handled, so this must be called inside a catch block;
        // elsewhere "throw;" calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "未知异常";
    }
    log_line(text::fill("{}的后台操作失败（{}）: {}", work, what, reason));
}

Runtime& runtime() {
    // Built once on first call, thread-safely; at exit its destructor runs shutdown.
    static Runtime rt;
    return rt;
}

}  // namespace dedu
