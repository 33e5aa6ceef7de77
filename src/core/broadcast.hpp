#pragma once
// A bounded broadcast channel: every receiver gets, in order, every value
// sent after it subscribed. Sending never waits. The channel keeps the last
// `capacity` values in one ring shared by all receivers; each receiver only
// keeps the sequence number of the next value it wants. A receiver that
// falls more than `capacity` values behind is told how many it missed and
// goes on with the oldest value still held. When the last sender is gone the
// channel is closed: receivers drain what is held, then get Closed.
//
// A value stays in the ring only until every receiver that was subscribed
// when it was sent has taken it (or dropped out); a send with no receiver
// keeps nothing.
//
// Receiving from a coroutine is an Asio asynchronous operation with the
// signature void(error_code, Received<T>). It completes on the handler's
// associated executor, never inside send(). It honours per-operation
// cancellation through the handler's cancellation slot: a cancelled receive
// completes with operation_aborted and consumes nothing, so
//   co_await (rx.async_recv(use_awaitable) || timer.async_wait(use_awaitable))
// loses no value as long as the awaiting coroutine runs on a serialising
// executor (a strand or a one-thread context), which is also what Asio's
// cancellation signals require. Pending receives are destroyed when the
// execution context of their handler shuts down, like Asio's own operations.
// One receive at a time per receiver.
//
// Not one Asio experimental::concurrent_channel per receiver (Boost 1.81):
// its send hands the value to a waiting receive and then posts the
// completion, and a cancellation arriving in between reaches only receives
// still waiting. Raced with `||` against a timer or the client's departure,
// the receive then loses the value, a job's last snapshot too; here a
// cancelled receive consumes nothing. The channel also drops what it holds on
// close() (receivers get channel_closed at once), refuses the newest value
// when full (here the newest are kept and the receiver learns how many it
// missed), and needs an executor when made, whose context it must not outlive.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace dedu {

enum class RecvKind {
    Value,   // `value` holds the next value
    Lagged,  // `missed` values were overwritten before this receiver read them
    Closed,  // every sender is gone and nothing is left to read
    Empty,   // nothing to read yet (try_recv), or the receive was cancelled
};

// The outcome of one receive.
template <class T>
struct Received {
    RecvKind kind = RecvKind::Empty;
    std::optional<T> value;
    std::uint64_t missed = 0;

    static Received of_value(T v) { return {RecvKind::Value, std::move(v), 0}; }
    static Received lagged(std::uint64_t n) { return {RecvKind::Lagged, std::nullopt, n}; }
    static Received closed() { return {RecvKind::Closed, std::nullopt, 0}; }
    static Received empty() { return {}; }

    bool is_value() const { return kind == RecvKind::Value; }
    bool is_lagged() const { return kind == RecvKind::Lagged; }
    bool is_closed() const { return kind == RecvKind::Closed; }
    bool is_empty() const { return kind == RecvKind::Empty; }
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

// Something a shutting-down execution context must let go of.
class PendingRecv {
public:
    virtual ~PendingRecv() = default;
    // Destroys the pending handler without calling it.
    virtual void abandon() = 0;

private:
    friend class BroadcastRecvService;
    std::size_t service_index = 0;  // guarded by the service's mutex
};

// Tracks the receives waiting on one execution context so that its shutdown
// destroys their handlers (a waiting coroutine frame may own its receiver,
// which owns the handler: only the context can break that cycle).
class BroadcastRecvService final : public boost::asio::execution_context::service {
public:
    using key_type = BroadcastRecvService;
    inline static boost::asio::execution_context::id id;

    explicit BroadcastRecvService(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

    // False once the context has shut down.
    bool add(const std::shared_ptr<PendingRecv>& p) {
        std::lock_guard lk(m_);
        if (shut_) return false;
        p->service_index = pending_.size();
        pending_.push_back(p);
        return true;
    }

    void remove(PendingRecv* p) {
        std::lock_guard lk(m_);
        const std::size_t i = p->service_index;
        if (i >= pending_.size() || pending_[i].get() != p) return;  // taken by shutdown
        if (i + 1 != pending_.size()) {
            std::swap(pending_[i], pending_.back());
            pending_[i]->service_index = i;
        }
        pending_.pop_back();
    }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<PendingRecv>> all;
        {
            std::lock_guard lk(m_);
            shut_ = true;
            all.swap(pending_);
        }
        for (auto& p : all) p->abandon();
    }

    std::mutex m_;
    std::vector<std::shared_ptr<PendingRecv>> pending_;
    bool shut_ = false;
};

template <class T>
struct BroadcastCore {
    using Signature = void(boost::system::error_code, Received<T>);

    struct Slot {
        std::size_t readers_left = 0;  // receivers that still have to take it
        std::optional<T> value;
    };

    // Waiting: in `waiting` until a send, the close or a cancellation posts
    // its completion; Posted: that completion is queued.
    enum class Phase { Idle, Waiting, Posted };

    // One receiver: its position and its pending receive, if any. Guarded by
    // the core's mutex.
    struct Rx final : PendingRecv {
        explicit Rx(std::shared_ptr<BroadcastCore> c) : core(std::move(c)) {}

        std::shared_ptr<BroadcastCore> core;
        std::uint64_t next = 0;
        bool subscribed = false;

        Phase phase = Phase::Idle;
        bool cancelled = false;
        std::size_t wait_index = 0;
        // Moved only with swap(): this Boost's move assignment of
        // any_completion_handler wraps the source instead of moving it.
        boost::asio::any_completion_handler<Signature> handler;
        // The handler's executor, tracking work while the receive is pending.
        std::optional<boost::asio::any_io_executor> work;
        boost::asio::cancellation_slot slot;
        BroadcastRecvService* service = nullptr;

        void abandon() override { core->abandon(*this); }
    };

    explicit BroadcastCore(std::size_t cap) : slots(std::max<std::size_t>(1, cap)) {}

    std::mutex m;
    std::vector<Slot> slots;
    std::uint64_t tail = 0;  // sequence number of the next value sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<Rx>> waiting;

    std::size_t capacity() const { return slots.size(); }
    std::uint64_t oldest_held() const { return tail > capacity() ? tail - capacity() : 0; }

    // Under the lock.
    Received<T> take(Rx& rx) {
        if (!rx.subscribed) return Received<T>::closed();
        const std::uint64_t oldest = oldest_held();
        if (rx.next < oldest) {
            const std::uint64_t missed = oldest - rx.next;
            rx.next = oldest;
            return Received<T>::lagged(missed);
        }
        if (rx.next == tail) return closed ? Received<T>::closed() : Received<T>::empty();
        Slot& s = slots[rx.next % capacity()];
        ++rx.next;
        if (--s.readers_left == 0) {
            // The last reader takes the value itself.
            Received<T> r = Received<T>::of_value(std::move(*s.value));
            s.value.reset();
            return r;
        }
        return Received<T>::of_value(*s.value);
    }

    // Under the lock: drops rx out of the readers of the values it has not taken.
    void unsubscribe(Rx& rx, std::vector<T>& released) {
        if (!rx.subscribed) return;
        rx.subscribed = false;
        --receivers;
        for (std::uint64_t q = std::max(rx.next, oldest_held()); q < tail; ++q) {
            Slot& s = slots[q % capacity()];
            if (--s.readers_left == 0 && s.value) {
                released.push_back(std::move(*s.value));
                s.value.reset();
            }
        }
    }

    // Under the lock.
    void add_waiting(const std::shared_ptr<Rx>& rx) {
        rx->phase = Phase::Waiting;
        rx->wait_index = waiting.size();
        waiting.push_back(rx);
    }

    // Under the lock.
    void remove_waiting(Rx& rx) {
        const std::size_t i = rx.wait_index;
        if (i + 1 != waiting.size()) {
            std::swap(waiting[i], waiting.back());
            waiting[i]->wait_index = i;
        }
        waiting.pop_back();
    }

    // Under the lock, as abandon() is: once the shutdown of the handler's
    // context has abandoned the receive, nothing posts into that context.
    void post_completion(const std::shared_ptr<Rx>& rx) {
        rx->phase = Phase::Posted;
        boost::asio::post(*rx->work, [rx] { rx->core->complete(rx); });
    }

    // Under the lock.
    void wake_all() {
        for (const auto& rx : waiting) post_completion(rx);
        waiting.clear();
    }

    std::size_t send(T value) {
        std::optional<T> overwritten;  // destroyed once the lock is released
        std::lock_guard lk(m);
        if (receivers == 0) return 0;
        Slot& s = slots[tail % capacity()];
        overwritten = std::move(s.value);
        s.readers_left = receivers;
        s.value = std::move(value);
        ++tail;
        wake_all();
        return receivers;
    }

    void close() {
        std::lock_guard lk(m);
        closed = true;
        wake_all();
    }

    // Runs on the handler's executor.
    void complete(const std::shared_ptr<Rx>& rx) {
        Received<T> result;
        boost::system::error_code ec;
        boost::asio::any_completion_handler<Signature> h;
        std::optional<boost::asio::any_io_executor> work;
        boost::asio::cancellation_slot slot;
        {
            std::lock_guard lk(m);
            if (rx->phase != Phase::Posted) return;  // abandoned meanwhile
            if (rx->cancelled) {
                ec = boost::asio::error::operation_aborted;
            } else {
                result = take(*rx);
                if (result.is_empty()) {  // someone read this receiver with try_recv meanwhile
                    add_waiting(rx);
                    return;
                }
            }
            rx->phase = Phase::Idle;
            rx->cancelled = false;
            h.swap(rx->handler);
            work.swap(rx->work);
            std::exchange(rx->service, nullptr)->remove(rx.get());
            slot = std::exchange(rx->slot, boost::asio::cancellation_slot());
        }
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec, std::move(result));
    }

    // Under the lock: a pending receive completes with operation_aborted.
    void abort(const std::shared_ptr<Rx>& rx) {
        if (rx->phase == Phase::Idle) return;
        rx->cancelled = true;
        if (rx->phase == Phase::Waiting) {
            remove_waiting(*rx);
            post_completion(rx);
        }
    }

    void abandon(Rx& rx) {
        boost::asio::any_completion_handler<Signature> h;
        std::optional<boost::asio::any_io_executor> work;
        {
            std::lock_guard lk(m);
            if (rx.phase == Phase::Idle) return;
            if (rx.phase == Phase::Waiting) remove_waiting(rx);
            rx.phase = Phase::Idle;
            rx.cancelled = false;
            rx.service = nullptr;
            rx.slot = boost::asio::cancellation_slot();
            h.swap(rx.handler);
            work.swap(rx.work);
        }
        // Destroying the handler may destroy the receiver, which locks again.
    }

    template <class Handler>
    void start_recv(const std::shared_ptr<Rx>& rx, Handler&& handler) {
        boost::asio::any_io_executor work =
            boost::asio::prefer(boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
                                boost::asio::execution::outstanding_work.tracked);
        boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
        auto& service =
            boost::asio::use_service<BroadcastRecvService>(boost::asio::query(work, boost::asio::execution::context));
        std::unique_lock lk(m);
        if (rx->phase != Phase::Idle) {
            lk.unlock();
            boost::asio::post(work, [h = std::forward<Handler>(handler)]() mutable {
                std::move(h)(boost::asio::error::in_progress, Received<T>{});
            });
            return;
        }
        if (!service.add(rx)) return;  // the context has shut down: the handler goes uncalled
        rx->service = &service;
        rx->cancelled = false;
        boost::asio::any_completion_handler<Signature> erased(std::forward<Handler>(handler));
        rx->handler.swap(erased);
        rx->work = std::move(work);
        rx->slot = slot;
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Rx>(rx)](boost::asio::cancellation_type_t type) {
                auto rx = weak.lock();
                if (!rx || type == boost::asio::cancellation_type::none) return;
                std::lock_guard lk(rx->core->m);
                rx->core->abort(rx);
            });
        }
        if (!rx->subscribed || rx->next != tail || closed)
            post_completion(rx);
        else
            add_waiting(rx);
    }
};

}  // namespace detail

// The sending side. Copies share the channel; the channel closes when the last
// copy is destroyed. send() may be called from any thread.
template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity) : core_(std::make_shared<detail::BroadcastCore<T>>(capacity)) {
        core_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& o) : core_(o.core_) {
        if (core_) {
            std::lock_guard lk(core_->m);
            ++core_->senders;
        }
    }
    BroadcastSender(BroadcastSender&& o) noexcept : core_(std::move(o.core_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Queues the value for every current receiver and wakes those waiting;
    // answers how many receivers it was queued for (0: dropped).
    std::size_t send(T value) const { return core_->send(std::move(value)); }

    // A receiver that gets every value sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

    std::size_t receiver_count() const {
        std::lock_guard lk(core_->m);
        return core_->receivers;
    }
    std::size_t capacity() const { return core_->capacity(); }

private:
    void release() {
        if (!core_) return;
        bool last;
        {
            std::lock_guard lk(core_->m);
            last = --core_->senders == 0;
        }
        if (last) core_->close();
        core_.reset();
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// The receiving side: move-only; destroying it unsubscribes and completes a
// pending receive with operation_aborted.
template <class T>
class BroadcastReceiver {
public:
    using Signature = void(boost::system::error_code, Received<T>);

    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            rx_ = std::move(o.rx_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // Never waits: Value, Lagged, Closed, or Empty when nothing is there yet.
    Received<T> try_recv() {
        if (!rx_) return Received<T>::closed();
        std::lock_guard lk(rx_->core->m);
        return rx_->core->take(*rx_);
    }

    // Completes with Value, Lagged or Closed; with operation_aborted (and an
    // Empty result) when cancelled or when the receiver is destroyed first.
    template <class CompletionToken>
    auto async_recv(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, Signature>(
            [](auto handler, std::shared_ptr<Rx> rx) {
                if (!rx) {
                    auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
                    boost::asio::post(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(boost::system::error_code(), Received<T>::closed());
                    });
                    return;
                }
                rx->core->start_recv(rx, std::move(handler));
            },
            token, rx_);
    }

private:
    friend class BroadcastSender<T>;
    using Core = detail::BroadcastCore<T>;
    using Rx = typename Core::Rx;

    explicit BroadcastReceiver(const std::shared_ptr<Core>& core) : rx_(std::make_shared<Rx>(core)) {
        std::lock_guard lk(core->m);
        rx_->next = core->tail;
        rx_->subscribed = true;
        ++core->receivers;
    }

    void release() {
        if (!rx_) return;
        std::vector<T> released;  // destroyed once the lock is released
        {
            std::lock_guard lk(rx_->core->m);
            rx_->core->unsubscribe(*rx_, released);
            rx_->core->abort(rx_);
        }
        rx_.reset();
    }

    std::shared_ptr<Rx> rx_;
};

}  // namespace dedu
