/*
 * Exercises the async primitives: channels, oneshot, broadcast, watch, semaphore, task sets,
 * signal watching, offloading to another thread and timeouts. Most tests run a coroutine through
 * the run helper. Tests that need waiting use a VirtualTime, so short sleeps let spawned tasks
 * reach their wait points without real delay. Several tests abort blocked waiters and then use the
 * same primitive again, to show that cancellation leaves nothing registered.
 */
#include <csignal>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/async/offload.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/signals.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"
#include "platform/async/watch.hpp"

namespace pa = platform::async;
using async_test::run;
using namespace std::chrono_literals;

namespace {

TEST(AsyncChannel, ReceiverSeesCloseOnlyWhenLastSenderGoesAndBufferIsDrained) {
  run([]() -> pa::Task<void> {
    auto [tx, rx] = pa::make_bounded_channel<int>(4);
    // The copy is a second sender; the channel stays open until both are gone.
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(tx2.try_send(2));
    { auto gone = std::move(tx2); }
    // Values buffered before the senders went are still delivered.
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    // After close and drain, try_recv reports Disconnected rather than Empty.
    EXPECT_EQ(rx.try_recv().error(), pa::TryRecvError::Disconnected);
  });
}

TEST(AsyncChannel, TrySendTellsFullFromClosed) {
  auto [tx, rx] = pa::make_bounded_channel<std::string>(1);
  EXPECT_TRUE(tx.try_send("a"));
  // With capacity 1 the second value does not fit; the error hands the rejected value back.
  auto full = tx.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, "b");
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), pa::TryRecvError::Empty);
  { auto gone = std::move(rx); }
  // Once the receiver is gone, the error says closed and still carries the value.
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().value, "c");
  EXPECT_TRUE(tx.is_closed());
}

TEST(AsyncChannel, BoundedSendWaitsForRoomAndFailsWhenReceiverGoes) {
  pa::VirtualTime clock;
  run(clock, [&]() -> pa::Task<void> {
    auto ex = co_await pa::asio::this_coro::executor;
    auto [tx, rx] = pa::make_bounded_channel<int>(1);
    // Fills the single slot without waiting.
    EXPECT_TRUE(co_await tx.send(1));
    // The second send waits until the receiver makes room.
    pa::TaskSet<bool> tasks(ex);
    tasks.spawn([](pa::Sender<int> s) -> pa::Task<bool> {
      co_return static_cast<bool>(co_await s.send(2));
    }(tx));
    // Lets the spawned sender run until it blocks on the full channel.
    co_await pa::sleep_for(clock, 5ms);
    EXPECT_EQ(tasks.try_join_next(), std::nullopt);
    // Taking the value frees the slot, which lets the blocked send of 2 complete.
    EXPECT_EQ(co_await rx.recv(), 1);
    auto sent = co_await tasks.join_next();
    CO_ASSERT_TRUE(sent && sent->done());
    EXPECT_TRUE(*sent->value);
    // A sender blocked on a full channel is released by the receiver's drop.
    tasks.spawn([](pa::Sender<int> s) -> pa::Task<bool> {
      co_return static_cast<bool>(co_await s.send(3));
    }(tx));
    // This send blocks, because 2 now fills the slot.
    co_await pa::sleep_for(clock, 5ms);
    { auto gone = std::move(rx); }
    auto refused = co_await tasks.join_next();
    CO_ASSERT_TRUE(refused && refused->done());
    EXPECT_FALSE(*refused->value);
  });
}

TEST(AsyncChannel, UnboundedNeverFullAndReceiverCloseKeepsBufferedValues) {
  run([]() -> pa::Task<void> {
    auto [tx, rx] = pa::make_unbounded_channel<int>();
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.try_send(i));
    // Closing from the receiver side refuses new sends but keeps the 1000 buffered values for
    // recv.
    rx.close();
    EXPECT_TRUE(tx.try_send(1).error().is_closed());
    int count = 0;
    while (auto v = co_await rx.recv()) ++count;
    EXPECT_EQ(count, 1000);
  });
}

TEST(AsyncChannel, WaitReadableTakesNothing) {
  run([]() -> pa::Task<void> {
    auto [tx, rx] = pa::make_bounded_channel<int>(2);
    EXPECT_TRUE(tx.try_send(7));
    // Waiting for readability leaves the value in the buffer.
    co_await rx.wait_readable();
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_recv().value(), 7);
  });
}

TEST(AsyncOneshot, DeliversOnceAndReportsDroppedSender) {
  run([]() -> pa::Task<void> {
    auto [tx, rx] = pa::make_oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), pa::OneshotTryRecvError::Empty);
    EXPECT_TRUE(tx.send(5));
    // The first send consumed the slot, so a second send is refused.
    EXPECT_FALSE(tx.send(6));  // single use
    EXPECT_EQ((co_await rx.recv()).value(), 5);

    auto [tx2, rx2] = pa::make_oneshot<int>();
    { auto gone = std::move(tx2); }
    EXPECT_FALSE(co_await rx2.recv());

    auto [tx3, rx3] = pa::make_oneshot<int>();
    EXPECT_FALSE(tx3.is_closed());
    { auto gone = std::move(rx3); }
    EXPECT_TRUE(tx3.is_closed());
    EXPECT_FALSE(tx3.send(1));
  });
}

TEST(AsyncOneshot, WaitingReceiverWakesWhenSenderIsDropped) {
  pa::VirtualTime clock;
  run(clock, [&]() -> pa::Task<void> {
    auto ex = co_await pa::asio::this_coro::executor;
    auto [tx, rx] = pa::make_oneshot<int>();
    pa::TaskSet<bool> tasks(ex);
    tasks.spawn([](pa::OneshotReceiver<int> r) -> pa::Task<bool> {
      co_return static_cast<bool>(co_await r.recv());
    }(std::move(rx)));
    // Gives the task time to block in recv before the sender is dropped.
    co_await pa::sleep_for(clock, 2ms);
    { auto gone = std::move(tx); }
    auto out = co_await tasks.join_next();
    CO_ASSERT_TRUE(out && out->done());
    EXPECT_FALSE(*out->value);
  });
}

TEST(AsyncBroadcast, EveryReceiverSeesEveryValueAndLagIsCounted) {
  run([]() -> pa::Task<void> {
    pa::BroadcastSender<int> tx(3);
    // With no subscribers the value is discarded and the count of receivers reached is 0.
    EXPECT_EQ(tx.send(0), 0u);  // nobody listens: discarded
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send(1), 2u);
    EXPECT_EQ((co_await a.recv()).value(), 1);
    // a has read up to 1 and now has 5 unread values, but only 3 slots. The oldest two, 2 and 3,
    // are overwritten, so a reports lagged 2.
    for (int i = 2; i <= 6; ++i) tx.send(i);
    // a is 5 behind with 3 slots: values 2 and 3 are lost.
    auto lag = co_await a.recv();
    CO_ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind, pa::BroadcastRecvError::Kind::Lagged);
    EXPECT_EQ(lag.error().lagged, 2u);
    // After a lag report the receiver resumes at the oldest value still kept.
    EXPECT_EQ((co_await a.recv()).value(), 4);
    // b never read: 1..6 with 3 slots loses 1, 2, 3.
    EXPECT_EQ((co_await b.recv()).error().lagged, 3u);
    EXPECT_EQ((co_await b.recv()).value(), 4);
    EXPECT_EQ(a.try_recv().value(), 5);
    EXPECT_EQ(a.try_recv().value(), 6);
    EXPECT_EQ(a.try_recv().error().kind, pa::BroadcastRecvError::Kind::Empty);
  });
}

TEST(AsyncBroadcast, ClosedWhenLastSenderGoes) {
  run([]() -> pa::Task<void> {
    std::optional<pa::BroadcastSender<int>> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    tx->send(1);
    // Dropping the only sender closes the channel, but the buffered 1 still comes first.
    tx.reset();
    EXPECT_EQ((co_await rx.recv()).value(), 1);
    EXPECT_EQ((co_await rx.recv()).error().kind, pa::BroadcastRecvError::Kind::Closed);
  });
}

TEST(AsyncSemaphore, PermitsComeBackAndCloseReleasesWaiters) {
  pa::VirtualTime clock;
  run(clock, [&]() -> pa::Task<void> {
    auto ex = co_await pa::asio::this_coro::executor;
    pa::Semaphore sem(1);
    auto p = co_await sem.acquire();
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(sem.try_acquire().error(), pa::AcquireError::NoPermits);
    { auto back = std::move(*p); }
    EXPECT_EQ(sem.available(), 1u);
    auto held = sem.try_acquire();
    CO_ASSERT_TRUE(held);

    pa::TaskSet<bool> tasks(ex);
    // Closing sem must release this waiter, so the test relies on the copy sharing state with sem.
    tasks.spawn([](pa::Semaphore s) -> pa::Task<bool> {
      co_return static_cast<bool>(co_await s.acquire());
    }(sem));
    // held owns the only permit, so the spawned acquire blocks until the close.
    co_await pa::sleep_for(clock, 2ms);
    sem.close();
    auto out = co_await tasks.join_next();
    CO_ASSERT_TRUE(out && out->done());
    EXPECT_FALSE(*out->value);
    EXPECT_EQ(sem.try_acquire().error(), pa::AcquireError::Closed);
  });
}

TEST(AsyncWatch, ChangedSeesNewestValueAndSenderDrop) {
  run([]() -> pa::Task<void> {
    std::optional<pa::WatchSender<std::string>> tx(std::in_place, "a");
    auto rx = tx->subscribe();
    // The initial value does not count as a change.
    EXPECT_FALSE(rx.has_changed());
    tx->send("b");
    // Two sends before a wait collapse into one change; borrow then gives the newest value.
    tx->send("c");
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), "c");
    EXPECT_FALSE(rx.has_changed());
    tx.reset();
    // changed reports false once the sender is gone, and the last value stays readable.
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), "c");
  });
}

TEST(AsyncTaskSet, OutcomesDoneAbortedAndPanic) {
  pa::VirtualTime clock;
  run(clock, [&]() -> pa::Task<void> {
    auto ex = co_await pa::asio::this_coro::executor;
    pa::TaskSet<int> tasks(ex);
    // An empty set returns nullopt at once instead of waiting.
    EXPECT_EQ(co_await tasks.join_next(), std::nullopt);  // empty set

    auto [tx, rx] = pa::make_bounded_channel<int>(1);
    // Waits forever on a channel whose sender stays alive: only abort ends it.
    auto waiting = tasks.spawn([](pa::Receiver<int> r) -> pa::Task<int> {
      auto v = co_await r.recv();
      co_return v.value_or(-1);
    }(std::move(rx)));
    auto sleeping = tasks.spawn([](pa::TimeSource& c) -> pa::Task<int> {
      co_await pa::sleep_for(c, std::chrono::hours(1));
      co_return 0;
    }(clock));
    auto quick = tasks.spawn([]() -> pa::Task<int> { co_return 42; }());
    auto failing = tasks.spawn([](pa::TimeSource& c) -> pa::Task<int> {
      co_await pa::sleep_for(c, 1ms);
      throw std::runtime_error("boom");
    }(clock));

    std::map<pa::TaskId, pa::TaskOutcome<int>> seen;
    // Only quick and failing can finish; the other two block, so exactly two outcomes are joined.
    for (int i = 0; i < 2; ++i) {
      auto out = co_await tasks.join_next();
      // Outcomes are keyed by id because their order is not asserted.
      seen.emplace(out->id, *out);
    }
    EXPECT_EQ(seen.at(quick).value, 42);
    EXPECT_TRUE(seen.at(failing).panicked());
    // The exception's message is recorded as the panic text.
    EXPECT_EQ(seen.at(failing).panic, "boom");
    EXPECT_EQ(tasks.try_join_next(), std::nullopt);

    // abort returns true for a task that is still running.
    EXPECT_TRUE(tasks.abort(waiting));
    auto aborted = co_await tasks.join_next();
    EXPECT_EQ(aborted->id, waiting);
    EXPECT_TRUE(aborted->aborted());
    // Only the sleeping task is left for abort_all to cancel.
    tasks.abort_all();
    auto second = co_await tasks.join_next();
    EXPECT_EQ(second->id, sleeping);
    EXPECT_TRUE(second->aborted());
    EXPECT_TRUE(tasks.empty());
    // An id that has already been joined can no longer be aborted.
    EXPECT_FALSE(tasks.abort(waiting));
    // The aborted task's coroutine held the only receiver; dropping it closed the channel.
    EXPECT_TRUE(tx.try_send(1).error().is_closed());  // the aborted receiver is gone
  });
}

TEST(AsyncTaskSet, AbortBeforeTheTaskStarts) {
  pa::VirtualTime clock;
  run(clock, [&]() -> pa::Task<void> {
    auto ex = co_await pa::asio::this_coro::executor;
    pa::TaskSet<void> tasks(ex);
    auto id = tasks.spawn([](pa::TimeSource& c) -> pa::Task<void> { co_await pa::sleep_for(c, std::chrono::hours(1)); }(clock));
    // The abort comes before the task has had a turn to run, yet the outcome is still aborted.
    tasks.abort(id);
    auto out = co_await tasks.join_next();
    EXPECT_TRUE(out->aborted());
  });
}

TEST(AsyncTaskSet, AbortWhileWaitingOnEveryPrimitiveAndThePrimitivesStillWork) {
  pa::VirtualTime clock;
  run(clock, [&]() -> pa::Task<void> {
    auto ex = co_await pa::asio::this_coro::executor;
    auto [full_tx, full_rx] = pa::make_bounded_channel<int>(1);
    // The filled slot makes the spawned send block.
    EXPECT_TRUE(full_tx.try_send(0));
    auto [empty_tx, empty_rx] = pa::make_bounded_channel<int>(1);
    auto [once_tx, once_rx] = pa::make_oneshot<int>();
    pa::BroadcastSender<int> fan(4);
    auto fan_rx = fan.subscribe();
    pa::WatchSender<int> watch(0);
    auto watch_rx = watch.subscribe();
    // With zero permits the spawned acquire blocks.
    pa::Semaphore sem(0);
    pa::TaskSet<void> inner(ex);
    inner.spawn([](pa::TimeSource& c) -> pa::Task<void> { co_await pa::sleep_for(c, std::chrono::hours(1)); }(clock));

    pa::TaskSet<void> tasks(ex);
    tasks.spawn([](pa::Sender<int> tx) -> pa::Task<void> { (void)co_await tx.send(1); }(full_tx));
    // The tasks that take a reference rely on the locals of this coroutine outliving them, since
    // every task is joined below.
    tasks.spawn([](pa::Receiver<int>& rx) -> pa::Task<void> { (void)co_await rx.recv(); }(empty_rx));
    tasks.spawn([](pa::OneshotReceiver<int>& rx) -> pa::Task<void> { (void)co_await rx.recv(); }(once_rx));
    tasks.spawn([](pa::BroadcastReceiver<int>& rx) -> pa::Task<void> { (void)co_await rx.recv(); }(fan_rx));
    tasks.spawn([](pa::WatchReceiver<int>& rx) -> pa::Task<void> { (void)co_await rx.changed(); }(watch_rx));
    tasks.spawn([](pa::Semaphore s) -> pa::Task<void> { (void)co_await s.acquire(); }(sem));
    // Waits on a set whose only task sleeps an hour.
    tasks.spawn([](pa::TaskSet<void>& set) -> pa::Task<void> { (void)co_await set.join_next(); }(inner));
    // Lets all seven tasks block on their primitives.
    co_await pa::sleep_for(clock, 2ms);
    EXPECT_EQ(tasks.running(), 7u);
    tasks.abort_all();
    for (int i = 0; i < 7; ++i) {
      auto out = co_await tasks.join_next();
      CO_ASSERT_TRUE(out);
      // On failure, the panic text shows why the task ended another way.
      EXPECT_TRUE(out->aborted()) << out->panic;
    }
    // Nothing is left registered: each primitive still serves new waiters.
    EXPECT_EQ((co_await full_rx.recv()).value(), 0);
    EXPECT_TRUE(empty_tx.try_send(5));
    EXPECT_EQ((co_await empty_rx.recv()).value(), 5);
    once_tx.send(9);
    EXPECT_EQ((co_await once_rx.recv()).value(), 9);
    fan.send(3);
    EXPECT_EQ((co_await fan_rx.recv()).value(), 3);
    watch.send(1);
    EXPECT_TRUE(co_await watch_rx.changed());
    sem.add_permits(1);
    EXPECT_TRUE(co_await sem.acquire());
    inner.abort_all();
    // Aborting the task that waited on inner left inner's own task running until now.
    EXPECT_TRUE((co_await inner.join_next())->aborted());
  });
}

TEST(AsyncTaskSet, ShutdownCancelsThenWaitsOnlyAsLongAsItMust) {
  pa::VirtualTime clock;
  run(clock, [&]() -> pa::Task<void> {
    const auto start = clock.now();
    pa::TaskSet<int> tasks(co_await pa::asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      tasks.spawn([](pa::TimeSource& c) -> pa::Task<int> {
        co_await pa::sleep_for(c, 1h);
        co_return 0;
      }(clock));
    }
    tasks.spawn([]() -> pa::Task<int> { co_return 7; }());
    // The three sleepers end at once on cancellation, so shutdown succeeds within the 5s grace
    // without moving the clock.
    EXPECT_TRUE(co_await tasks.shutdown(clock, 5s));
    EXPECT_EQ(clock.now(), start);  // nothing was left to wait for
    int aborted = 0, done = 0;
    while (auto out = tasks.try_join_next()) (out->aborted() ? aborted : done)++;
    EXPECT_EQ(aborted, 3);
    EXPECT_EQ(done, 1);

    // A task that shrugs the cancellation off costs exactly the grace.
    tasks.spawn([](pa::TimeSource& c) -> pa::Task<int> {
      try {
        co_await pa::sleep_for(c, 1h);
      } catch (const boost::system::system_error&) {
      }
      co_await pa::asio::this_coro::reset_cancellation_state();
      co_await pa::sleep_for(c, 1h);
      co_return 1;
    }(clock));
    // shutdown reports false after the full 5s, and the task is still counted as running.
    EXPECT_FALSE(co_await tasks.shutdown(clock, 5s));
    EXPECT_EQ(clock.now() - start, 5s);
    EXPECT_EQ(tasks.running(), 1u);
  });
}

TEST(AsyncSignals, WatcherCatchesShutdownSignalsAndKeepsEarlyOnes) {
  run([]() -> pa::Task<void> {
    // Constructed before the raise, so a signal delivered before next is queued rather than lost.
    pa::SignalWatcher signals(co_await pa::asio::this_coro::executor);
    ::raise(SIGTERM);  // before anyone waits
    EXPECT_EQ(co_await signals.next(), SIGTERM);
    ::raise(SIGINT);
    EXPECT_EQ(co_await signals.next(), SIGINT);
  });
}

TEST(AsyncOffload, RunsOffTheIoThreadAndCarriesResultsAndErrors) {
  run([]() -> pa::Task<void> {
    const auto io_thread = std::this_thread::get_id();
    // The returned thread id shows the work ran on a different thread.
    auto where = co_await pa::offload([] { return std::this_thread::get_id(); });
    EXPECT_NE(where, io_thread);
    // Move-only work; named, since g++ 12 mishandles such a temporary
    // inside a co_await expression.
    auto read = [s = std::make_unique<std::string>("moved in")] { return *s; };
    const auto text = co_await pa::offload(std::move(read));
    EXPECT_EQ(text, "moved in");
    int touched = 0;
    // Work that returns nothing can also be awaited.
    co_await pa::offload([&] { touched = 1; });
    EXPECT_EQ(touched, 1);
    bool thrown = false;
    try {
      (void)co_await pa::offload([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk on fire";
    }
    EXPECT_TRUE(thrown);
  });
}

TEST(AsyncOffload, CancelledCallerIsReleasedAtOnceAndTheResultDropped) {
  // The work blocks until the test lets it go; its result says when it dies.
  struct Result {
    std::shared_ptr<std::promise<void>> dropped;
    // Only the last holder of the pointer signals, because a move empties the source.
    ~Result() {
      if (dropped) dropped->set_value();
    }
    Result(std::shared_ptr<std::promise<void>> d) : dropped(std::move(d)) {}
    Result(Result&& o) noexcept : dropped(std::move(o.dropped)) {}
    Result& operator=(Result&& o) noexcept {
      std::swap(dropped, o.dropped);
      return *this;
    }
  };
  // The test holds the gate shut until run has returned, so the work outlives the cancelled
  // caller.
  std::promise<void> release;
  auto released = release.get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto started_seen = started->get_future();
  auto dropped = std::make_shared<std::promise<void>>();
  auto dropped_seen = dropped->get_future();
  run([&]() -> pa::Task<void> {
    pa::TaskSet<void> tasks(co_await pa::asio::this_coro::executor);
    tasks.spawn([](std::shared_future<void> gate, std::shared_ptr<std::promise<void>> begun,
                   std::shared_ptr<std::promise<void>> d) -> pa::Task<void> {
      auto work = [gate, begun, d] {
        begun->set_value();
        gate.wait();
        return Result(d);
      };
      (void)co_await pa::offload(std::move(work));
      // Reaching this line would mean offload returned instead of ending with the abort.
      ADD_FAILURE() << "the caller waited for the work";
    }(released, started, dropped));
    // Yielding once lets the spawned task start and suspend in offload.
    co_await pa::asio::post(pa::asio::use_awaitable);  // the task is waiting now
    // Blocks the io thread until the worker has begun the work.
    started_seen.wait();  // and the work is running
    tasks.abort_all();
    auto out = co_await tasks.join_next();
    CO_ASSERT_TRUE(out);
    EXPECT_TRUE(out->aborted());
  });
  // Opens the gate only after the caller was released. The work's Result then has no one to take
  // it and is destroyed, which fulfils dropped.
  release.set_value();
  dropped_seen.wait();  // the work ended and nobody took its result
}

TEST(AsyncChannel, SendersOnOtherThreads) {
  run([]() -> pa::Task<void> {
    auto [tx, rx] = pa::make_bounded_channel<int>(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread owns a copy of the sender and retries while the 8-slot buffer is full.
      threads.emplace_back([tx, t]() mutable {
        for (int i = 0; i < 250; ++i) {
          while (!tx.try_send(t * 1000 + i)) std::this_thread::yield();
        }
      });
    }
    { auto mine = std::move(tx); }
    int count = 0;
    while (auto v = co_await rx.recv()) ++count;
    for (auto& th : threads) th.join();
    // 4 threads × 250 values.
    EXPECT_EQ(count, 1000);
  });
}

TEST(AsyncTimeout, RaceAgainstTheClock) {
  pa::VirtualTime clock;
  run(clock, [&]() -> pa::Task<void> {
    const auto start = clock.now();
    auto [tx, rx] = pa::make_bounded_channel<int>(1);
    // Nothing is sent, so the 5ms limit wins and the receive is cancelled.
    auto slow = co_await pa::timeout(clock, 5ms, rx.recv());
    EXPECT_FALSE(slow);  // timed out; the receive was cancelled cleanly
    EXPECT_EQ(clock.now() - start, 5ms);
    // The limit's timer is not left registered.
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_TRUE(tx.try_send(3));
    // The value is already there, so the receive wins at once.
    auto fast = co_await pa::timeout(clock, 5s, rx.recv());
    CO_ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, 3);
    // The 1ms sleep beats the 5s limit and moves the clock to 6ms.
    auto done = co_await pa::timeout(clock, 5s, pa::sleep_for(clock, 1ms));
    EXPECT_TRUE(done);
    EXPECT_EQ(clock.now() - start, 6ms);
    EXPECT_EQ(clock.sleepers(), 0u);  // the losing sleep is gone too

    // A failure of the operation comes back at once, not as the limit.
    auto failing = [](pa::TimeSource& c) -> pa::Task<int> {
      co_await pa::sleep_for(c, 1ms);
      throw std::runtime_error("broken");
    };
    bool thrown = false;
    try {
      (void)co_await pa::timeout(clock, 1h, failing(clock));
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "broken";
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(clock.now() - start, 7ms);

    // No limit at all, and a deadline already past.
    auto one_second = [](pa::TimeSource& c) -> pa::Task<int> {
      co_await pa::sleep_for(c, 1s);
      co_return 1;
    };
    // A maximal duration means no limit, so the result is the task's value, 1.
    EXPECT_EQ((co_await pa::timeout(clock, pa::Clock::duration::max(), one_second(clock))).value_or(0), 1);
    // start is already in the past, so the deadline has passed and the receive times out without a
    // value.
    EXPECT_FALSE(co_await pa::timeout_at(clock, start, rx.recv()));
  });
}

}  // namespace
