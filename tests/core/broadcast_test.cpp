/*
 * Tests a bounded broadcast channel. BroadcastSender owns a shared ring of the given capacity, and
 * subscribe() returns receivers that see only values sent afterwards. Each receiver reads through
 * try_recv or async_recv and gets a value, a count of values it missed, closed, or empty. The
 * tests cover per-receiver order and lag, closing when the last sender copy goes, completion on
 * the handler's executor, cancellation, destruction of receivers and io_contexts, release of held
 * values, and concurrent senders and receivers. describe and drain turn results into strings, so
 * expectations are short vectors.
 */
#include "core/broadcast.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"

namespace dedu {
namespace {

using boost::system::error_code;

std::string describe(const Received<int>& r) {
    switch (r.kind) {
        case RecvKind::Value: return std::to_string(*r.value);
        case RecvKind::Lagged: return "lagged " + std::to_string(r.missed);
        case RecvKind::Closed: return "closed";
        case RecvKind::Empty: return "empty";
    }
    // Reached only if kind holds none of the four enumerators.
    return "?";
}

// Calls try_recv until it reports empty or closed, and records that final result too, so every
// vector ends in "empty" or "closed".
std::vector<std::string> drain(BroadcastReceiver<int>& rx) {
    std::vector<std::string> out;
    for (;;) {
        auto r = rx.try_recv();
        out.push_back(describe(r));
        if (r.is_empty() || r.is_closed()) return out;
    }
}

// Binds a handler to the context so that ctx.run() waits for it.
template <class F>
auto on(asio::io_context& ctx, F f) {
    return asio::bind_executor(ctx, std::move(f));
}

// send returns how many receivers the value was queued for. With none subscribed the 1 is dropped,
// and b, which subscribed after 2, starts at 3.
TEST(Broadcast, ReceiversGetValuesSentAfterTheySubscribedInOrder) {
    BroadcastSender<int> tx(8);
    EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
    auto a = tx.subscribe();
    EXPECT_EQ(tx.send(2), 1u);
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send(3), 2u);
    tx.send(4);
    EXPECT_EQ(drain(a), (std::vector<std::string>{"2", "3", "4", "empty"}));
    EXPECT_EQ(drain(b), (std::vector<std::string>{"3", "4", "empty"}));
    tx.send(5);
    EXPECT_EQ(drain(a), (std::vector<std::string>{"5", "empty"}));
    EXPECT_EQ(drain(b), (std::vector<std::string>{"5", "empty"}));
}

// slow reads nothing until the end, while keeping_up reads after every send and never lags. With
// capacity 4 and 7 sends, the ring holds 3..6 and slow missed 0..2, so it sees "lagged 3" and then
// 3, 4, 5, 6. With capacity 1 and 3 sends, it sees "lagged 2" and then 2.
TEST(Broadcast, SlowReceiverIsToldItLaggedThenGoesOnWithTheOldestHeld) {
    struct Case {
        std::size_t capacity;
        int sends;
        std::vector<std::string> want;
    } cases[] = {
        {4, 4, {"0", "1", "2", "3", "empty"}},  // exactly full: no lag
        {4, 5, {"lagged 1", "1", "2", "3", "4", "empty"}},
        {4, 7, {"lagged 3", "3", "4", "5", "6", "empty"}},
        {4, 20, {"lagged 16", "16", "17", "18", "19", "empty"}},
        {1, 3, {"lagged 2", "2", "empty"}},
    };
    for (const auto& c : cases) {
        BroadcastSender<int> tx(c.capacity);
        auto slow = tx.subscribe();
        auto keeping_up = tx.subscribe();
        std::vector<std::string> seen;
        for (int i = 0; i < c.sends; ++i) {
            tx.send(i);
            seen.push_back(describe(keeping_up.try_recv()));
        }
        EXPECT_EQ(drain(slow), c.want) << "capacity " << c.capacity << " sends " << c.sends;
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.sends));
        // keeping_up saw every value, so one receiver's lag does not affect another.
        for (int i = 0; i < c.sends; ++i) EXPECT_EQ(seen[i], std::to_string(i));
    }
}

// The sender is copyable, and the channel stays open while any copy lives. Closed is reported only
// after the held values are drained, and it is reported again on every later try_recv.
TEST(Broadcast, ClosesWhenTheLastSenderIsGoneAfterDraining) {
    std::optional<BroadcastSender<int>> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    std::optional<BroadcastSender<int>> copy(*tx);
    tx->send(1);
    tx.reset();
    copy->send(2);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2", "empty"}));  // one sender left
    copy->send(3);
    copy->send(4);
    copy.reset();
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"3", "4", "closed"}));
    EXPECT_TRUE(rx.try_recv().is_closed());
}

// With capacity 2 and 5 sends, the ring holds 3 and 4. The lag of 3 comes first, then those
// values, then closed, so closing discards nothing still held.
TEST(Broadcast, LaggedReceiverOfAClosedChannelStillDrainsInOrder) {
    std::optional<BroadcastSender<int>> tx(std::in_place, 2);
    auto rx = tx->subscribe();
    for (int i = 0; i < 5; ++i) tx->send(i);
    tx.reset();
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"lagged 3", "3", "4", "closed"}));
}

// send only queues the completion, and the handler runs later when ctx runs it, on the strand it
// was bound to. The second half checks that a value already waiting is still not delivered inside
// async_recv.
TEST(Broadcast, CompletionRunsOnTheHandlersExecutorNeverInsideSend) {
    asio::io_context ctx;
    auto strand = asio::make_strand(ctx);
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    std::vector<std::string> got;
    bool on_strand = false;
    rx.async_recv(asio::bind_executor(strand, [&](error_code ec, Received<int> r) {
        on_strand = strand.running_in_this_thread();
        got.push_back(ec ? ec.message() : describe(r));
    }));
    ctx.poll();
    EXPECT_TRUE(got.empty());  // nothing sent yet
    tx.send(7);
    EXPECT_TRUE(got.empty());  // not called from send
    ctx.run();
    EXPECT_EQ(got, std::vector<std::string>{"7"});
    EXPECT_TRUE(on_strand);

    // A value already there completes through the executor too.
    tx.send(8);
    // run() returned once it ran out of work, so the context must be restarted before it can run
    // again.
    ctx.restart();
    rx.async_recv(on(ctx, [&](error_code, Received<int> r) { got.push_back(describe(r)); }));
    // Still one entry, so the handler for 8 was not called from within async_recv.
    EXPECT_EQ(got.size(), 1u);
    ctx.run();
    EXPECT_EQ(got, (std::vector<std::string>{"7", "8"}));
}

// A receive that is already waiting completes without an error code and with kind Closed when the
// last sender is destroyed.
TEST(Broadcast, PendingReceiveCompletesWithClosedWhenTheLastSenderGoes) {
    asio::io_context ctx;
    std::optional<BroadcastSender<int>> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    std::string got;
    rx.async_recv(on(ctx, [&](error_code ec, Received<int> r) { got = ec ? ec.message() : describe(r); }));
    ctx.poll();
    tx.reset();
    ctx.run();
    EXPECT_EQ(got, "closed");
}

// Phase one cancels a waiting receive with terminal cancellation. Phase two sends 1 and then
// cancels with partial cancellation before the handler runs. Both complete with operation_aborted.
// The plain receive in phase three still gets 1, so a cancelled receive took nothing from the
// ring.
TEST(Broadcast, CancelledReceiveAbortsAndConsumesNothing) {
    asio::io_context ctx;
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    asio::cancellation_signal sig;
    std::vector<std::string> got;
    auto record = on(ctx, [&](error_code ec, Received<int> r) {
        got.push_back(ec == asio::error::operation_aborted ? "aborted" : describe(r));
    });

    // Cancelled while waiting.
    rx.async_recv(asio::bind_cancellation_slot(sig.slot(), record));
    ctx.poll();
    sig.emit(asio::cancellation_type::terminal);
    ctx.run();
    ctx.restart();

    // Cancelled after a send woke it but before it ran: the value stays.
    rx.async_recv(asio::bind_cancellation_slot(sig.slot(), record));
    ctx.poll();
    tx.send(1);
    sig.emit(asio::cancellation_type::partial);
    ctx.run();
    ctx.restart();

    rx.async_recv(record);
    ctx.run();
    EXPECT_EQ(got, (std::vector<std::string>{"aborted", "aborted", "1"}));
}

// Destroying the receiver unsubscribes it, so the count is 0 and send reaches no one. Its pending
// handler is not dropped: it completes with operation_aborted once the context runs.
TEST(Broadcast, DestroyingAReceiverAbortsItsPendingReceive) {
    asio::io_context ctx;
    BroadcastSender<int> tx(4);
    std::optional<BroadcastReceiver<int>> rx(tx.subscribe());
    std::string got;
    rx->async_recv(on(ctx, [&](error_code ec, Received<int>) { got = ec.message(); }));
    ctx.poll();
    rx.reset();
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(1), 0u);
    ctx.run();
    EXPECT_EQ(got, error_code(asio::error::operation_aborted).message());
}

// weak_ptrs show when the ring lets go of values. With no receivers, a send keeps nothing.
// Otherwise a value lives until every receiver subscribed at send time has read it or been
// destroyed.
TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverTookThemOrLeft) {
    BroadcastSender<std::shared_ptr<int>> tx(8);
    {
        auto p = std::make_shared<int>(0);
        std::weak_ptr<int> w = p;
        tx.send(std::move(p));  // no receiver: nothing kept
        EXPECT_TRUE(w.expired());
    }
    auto a = tx.subscribe();
    std::optional<BroadcastReceiver<std::shared_ptr<int>>> b(tx.subscribe());
    std::vector<std::weak_ptr<int>> sent;
    for (int i = 1; i <= 3; ++i) {
        auto p = std::make_shared<int>(i);
        sent.push_back(p);
        tx.send(std::move(p));
    }
    // value is an optional, so .value() throws if the receive returned no value, failing the test
    // instead of dereferencing nothing.
    EXPECT_EQ(*a.try_recv().value.value(), 1);
    EXPECT_EQ(*b->try_recv().value.value(), 1);
    EXPECT_TRUE(sent[0].expired());  // both took it
    EXPECT_EQ(*a.try_recv().value.value(), 2);
    EXPECT_FALSE(sent[1].expired());  // b still has to read it
    b.reset();                        // b leaves
    EXPECT_TRUE(sent[1].expired());
    EXPECT_FALSE(sent[2].expired());  // a still has to read it
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(*a.try_recv().value.value(), 3);
    EXPECT_TRUE(sent[2].expired());
}

// The coroutine owns the receiver and waits on async_recv. Destroying the io_context destroys the
// suspended frame without resuming it. Flag's destructor shows the frame is gone, and the receiver
// count dropping to 0 shows the receiver went with it.
TEST(Broadcast, ShutdownOfTheContextDestroysAPendingReceive) {
    BroadcastSender<int> tx(4);
    auto frame_gone = std::make_shared<bool>(false);
    {
        asio::io_context ctx;
        struct Flag {
            std::shared_ptr<bool> gone;
            ~Flag() { *gone = true; }
        };
        asio::co_spawn(
            ctx,
            [](BroadcastReceiver<int> rx, std::shared_ptr<bool> gone) -> asio::awaitable<void> {
                Flag flag{std::move(gone)};
                co_await rx.async_recv(asio::use_awaitable);
                ADD_FAILURE() << "resumed after shutdown";
            }(tx.subscribe(), frame_gone),
            asio::detached);
        ctx.poll();
        EXPECT_EQ(tx.receiver_count(), 1u);
        EXPECT_FALSE(*frame_gone);
    }
    EXPECT_TRUE(*frame_gone);
    EXPECT_EQ(tx.receiver_count(), 0u);
}

// Contexts go down with receives waiting and completions queued while another
// thread keeps sending and waking them.
TEST(Broadcast, ShutdownOfTheContextWhileAnotherThreadSends) {
    BroadcastSender<int> tx(4);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread sender([&] {
        while (!stop.load()) {
            tx.send(1);
            sent.fetch_add(1);
        }
    });
    // Each of the 1000 rounds starts 8 endlessly receiving coroutines, then runs handlers until
    // the sender thread has counted 2 more sends. The context is then destroyed mid-traffic. A
    // final count of 0 shows that every receiver was released despite the racing sends.
    for (int round = 0; round < 1000; ++round) {
        asio::io_context ctx;
        for (int i = 0; i < 8; ++i)
            asio::co_spawn(
                ctx,
                [](BroadcastReceiver<int> rx) -> asio::awaitable<void> {
                    for (;;) co_await rx.async_recv(asio::use_awaitable);
                }(tx.subscribe()),
                asio::detached);
        const std::uint64_t before = sent.load();
        while (sent.load() < before + 2) ctx.run_one();
    }
    stop.store(true);
    sender.join();
    EXPECT_EQ(tx.receiver_count(), 0u);
}

using namespace asio::experimental::awaitable_operators;

// Receives with a racing timer until `want` values have arrived; counts how
// often the timer won.
asio::awaitable<std::vector<int>> receive_racing_timer(BroadcastReceiver<int> rx, std::size_t want,
                                                       std::chrono::microseconds timeout, std::atomic<int>& timeouts) {
    // The timer uses the coroutine's own executor, which is the strand it was spawned on.
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> values;
    while (values.size() < want) {
        asio::steady_timer timer(ex, timeout);
        // The || operator completes with whichever operation finishes first and cancels the other.
        // Index 1 means the timer won. The test relies on a receive cancelled this way consuming
        // no value.
        auto r = co_await (rx.async_recv(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        if (r.index() == 1) {
            timeouts.fetch_add(1);
            // Wakes the test thread's timeouts.wait(0).
            timeouts.notify_all();
            continue;
        }
        auto& got = std::get<0>(r);
        if (!got.is_value()) {
            ADD_FAILURE() << describe(got);
            break;
        }
        values.push_back(*got.value);
    }
    co_return values;
}

// In the first part, the test waits until a receive has lost to the 1 ms timer and only then
// sends, so the values arrive after a cancellation. In the second part, a zero timeout races every
// receive. The ring holds all 5000 values, so no lag is possible, and every value must arrive once
// and in order.
TEST(Broadcast, ReceiveRacingATimerLosesNoValue) {
    Runtime rt(2);
    BroadcastSender<int> tx(64);

    // The timer wins while nothing is sent; the values sent afterwards all arrive.
    {
        std::atomic<int> timeouts{0};
        auto strand = asio::make_strand(rt.executor());
        auto fut = asio::co_spawn(
            strand, receive_racing_timer(tx.subscribe(), 3, std::chrono::milliseconds(1), timeouts), asio::use_future);
        // Returns once timeouts is no longer 0.
        timeouts.wait(0);  // a receive has lost to its timer
        for (int i = 0; i < 3; ++i) tx.send(i);
        EXPECT_EQ(fut.get(), (std::vector<int>{0, 1, 2}));
    }

    // Values arriving while timers keep firing and cancelling receives.
    {
        constexpr int n = 5000;
        BroadcastSender<int> big(n);
        std::atomic<int> timeouts{0};
        auto strand = asio::make_strand(rt.executor());
        auto fut = asio::co_spawn(
            strand, receive_racing_timer(big.subscribe(), n, std::chrono::microseconds(0), timeouts), asio::use_future);
        for (int i = 0; i < n; ++i) big.send(i);
        auto values = fut.get();
        ASSERT_EQ(values.size(), static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) ASSERT_EQ(values[i], i);
    }
}

// Four threads send 10000 values each into a ring of 64, and 8 receivers run on strands of their
// own. Each receiver checks that every sender's indices strictly increase. It also checks that
// values plus reported misses equal 40000, so each value was either delivered or counted in a lag.
TEST(Broadcast, ConcurrentSendersAndReceiversSeeOrderedValuesOrKnownLags) {
    constexpr int senders = 4;
    constexpr int per_sender = 10000;
    constexpr int receivers = 8;
    Runtime rt(4);

    struct Tally {
        std::uint64_t values = 0;
        std::uint64_t missed = 0;
        std::uint64_t lags = 0;
        bool ordered = true;
    };
    std::optional<BroadcastSender<std::pair<int, int>>> tx(std::in_place, 64);
    std::vector<std::future<Tally>> tallies;
    for (int r = 0; r < receivers; ++r) {
        tallies.push_back(asio::co_spawn(
            asio::make_strand(rt.executor()),
            [](BroadcastReceiver<std::pair<int, int>> rx) -> asio::awaitable<Tally> {
                Tally t;
                // The last index seen per sender starts at -1, so index 0 counts as in order.
                std::vector<int> last(senders, -1);
                for (;;) {
                    auto got = co_await rx.async_recv(asio::use_awaitable);
                    if (got.is_closed()) break;
                    if (got.is_lagged()) {
                        t.missed += got.missed;
                        ++t.lags;
                        continue;
                    }
                    auto [sender, i] = *got.value;
                    if (i <= last[sender]) t.ordered = false;
                    last[sender] = i;
                    ++t.values;
                }
                co_return t;
            }(tx->subscribe()),
            asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([&, s, mine = *tx] {
            for (int i = 0; i < per_sender; ++i) mine.send({s, i});
        });
    // Drops the test's own copy first, so the close depends only on the sender threads.
    tx.reset();
    for (auto& t : threads) t.join();  // the last sender copy goes with its thread

    for (auto& f : tallies) {
        Tally t = f.get();
        EXPECT_TRUE(t.ordered);
        EXPECT_GE(t.values, 64u);  // at least what the ring held at the close
        EXPECT_EQ(t.values + t.missed, static_cast<std::uint64_t>(senders) * per_sender)
            << t.values << " values, " << t.lags << " lags";
    }
}

// A thousand receivers share one ring of 64. Erasing 990 of them destroys them, and receiver_count
// follows.
TEST(Broadcast, ManySubscribersShareOneRing) {
    BroadcastSender<std::string> tx(64);
    std::vector<BroadcastReceiver<std::string>> rxs;
    for (int i = 0; i < 1000; ++i) rxs.push_back(tx.subscribe());
    EXPECT_EQ(tx.send("x"), 1000u);
    for (auto& rx : rxs) EXPECT_EQ(rx.try_recv().value.value_or(""), "x");
    rxs.erase(rxs.begin() + 10, rxs.end());
    EXPECT_EQ(tx.receiver_count(), 10u);
}

}  // namespace
}  // namespace dedu
