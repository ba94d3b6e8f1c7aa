/*
 * Tests the async time sources. pa::VirtualTime moves only when the test advances it or when the
 * run helper drives it. run(clock, …) is expected to jump idle time to the next deadline. Sleepers
 * log the virtual instant they woke at, so each test can check the wake order and the times that
 * were skipped. The last test repeats sleep and timeout on the real steady clock.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async_test_support.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"

namespace pa = platform::async;
namespace asio = boost::asio;
using async_test::run;
using namespace std::chrono_literals;

namespace {

// Sleeps `naps` times for `each`, noting the virtual time of every wake-up.
pa::Task<void> napper(pa::TimeSource& clock, std::string name, int naps, pa::Clock::duration each,
                      std::vector<std::pair<std::string, pa::Clock::duration>>& log) {
  // Every test builds a fresh VirtualTime, so elapsed virtual time is measured from its fixed
  // start.
  const auto start = pa::VirtualTime::kStart;
  for (int i = 0; i < naps; ++i) {
    // Each nap is counted from the moment this coroutine actually resumes, not from the previous
    // deadline.
    co_await pa::sleep_for(clock, each);
    log.emplace_back(name, clock.now() - start);
  }
}

TEST(AsyncVirtualTime, AdvanceWithTheContextWakesChainsInDeadlineOrder) {
  asio::io_context io;
  pa::VirtualTime clock;
  std::vector<std::pair<std::string, pa::Clock::duration>> log;
  asio::co_spawn(io, napper(clock, "a", 3, 10ms, log), asio::detached);
  asio::co_spawn(io, napper(clock, "b", 1, 25ms, log), asio::detached);
  asio::co_spawn(io, napper(clock, "c", 1, 10ms, log), asio::detached);

  // 9ms is short of the earliest deadline at 10ms, so nothing wakes.
  clock.advance(io, 9ms);
  EXPECT_TRUE(log.empty());
  // The clock now reaches 35ms. Because this form runs the context between deadlines, a's later
  // naps are scheduled at 20ms and 30ms and both fall inside the window.
  clock.advance(io, 26ms);
  // a's chain runs as in real time; a and c share a deadline and wake in the
  // order they slept.
  const std::vector<std::pair<std::string, pa::Clock::duration>> want = {
      {"a", 10ms}, {"c", 10ms}, {"a", 20ms}, {"b", 25ms}, {"a", 30ms}};
  EXPECT_EQ(log, want);
  EXPECT_EQ(clock.now() - pa::VirtualTime::kStart, 35ms);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(AsyncVirtualTime, PlainAdvanceFiresOnlyWhatIsDue) {
  asio::io_context io;
  pa::VirtualTime clock;
  std::vector<std::pair<std::string, pa::Clock::duration>> log;
  asio::co_spawn(io, napper(clock, "a", 2, 10ms, log), asio::detached);
  asio::co_spawn(io, napper(clock, "b", 1, 40ms, log), asio::detached);
  // Starts both nappers so their first sleeps are registered before any time passes.
  io.poll();
  EXPECT_EQ(clock.sleepers(), 2u);
  EXPECT_EQ(clock.next_deadline(), pa::VirtualTime::kStart + 10ms);

  // Without running the context in between, a's second nap starts only when
  // it runs, counted from the time it wakes at.
  clock.advance(30ms);
  io.poll();
  ASSERT_EQ(log.size(), 1u);
  // a woke with the clock already at 30ms, so its second nap ends at 40ms, the same deadline as b.
  EXPECT_EQ(log[0].second, 30ms);
  EXPECT_EQ(clock.next_deadline(), pa::VirtualTime::kStart + 40ms);
  // Reaching 40ms fires a's second nap and b together, giving three log entries.
  clock.advance(10ms);
  io.poll();
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(AsyncVirtualTime, CancelledSleepThrowsAbortedAndLeavesNothingBehind) {
  pa::VirtualTime clock;
  run(clock, [&]() -> pa::Task<void> {
    pa::TaskSet<void> tasks(co_await pa::asio::this_coro::executor);
    tasks.spawn(pa::sleep_for(clock, 1h));
    tasks.spawn(clock.sleep_until(clock.now()));  // already due: no wait at all
    // The due sleep finishes first; the hour-long sleep is still registered.
    auto first = co_await tasks.join_next();
    CO_ASSERT_TRUE(first && first->done());
    EXPECT_EQ(clock.sleepers(), 1u);
    // Aborting must deregister the hour-long sleep and leave the virtual clock where it was.
    tasks.abort_all();
    auto second = co_await tasks.join_next();
    CO_ASSERT_TRUE(second);
    EXPECT_TRUE(second->aborted());
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(clock.now(), pa::VirtualTime::kStart);

    // The non-throwing form says false instead.
    tasks.spawn([](pa::TimeSource& c) -> pa::Task<void> { EXPECT_FALSE(co_await c.wait_until(pa::Clock::time_point::max())); }(clock));
    // Sleeping gives the spawned waiter a turn to register before it is aborted.
    co_await pa::sleep_for(clock, 1ms);
    tasks.abort_all();
    (void)co_await tasks.join_next();
    EXPECT_EQ(clock.sleepers(), 0u);
  });
}

TEST(AsyncVirtualTime, RunUntilSkipsIdleTime) {
  pa::VirtualTime clock;
  const auto waited = run(clock, [&]() -> pa::Task<pa::Clock::duration> {
    const auto start = clock.now();
    co_await pa::sleep_for(clock, 24h);
    // A maximal duration from a point past the start cannot be added without overflow. The check
    // below expects the deadline to be held at time_point::max.
    co_await pa::sleep_for(clock, pa::Clock::duration::max());  // held at the end of time
    co_return clock.now() - start;
  });
  EXPECT_EQ(pa::VirtualTime::kStart + waited, pa::Clock::time_point::max());
}

TEST(AsyncVirtualTime, ADueSleepStillGivesOthersATurn) {
  pa::VirtualTime clock;
  run(clock, [&]() -> pa::Task<void> {
    bool other_ran = false;
    // The handler is queued before the due sleep, so it runs only if the sleep yields instead of
    // returning at once.
    pa::asio::post(co_await pa::asio::this_coro::executor, [&] { other_ran = true; });
    co_await clock.sleep_until(clock.now());
    EXPECT_TRUE(other_ran);
    EXPECT_EQ(clock.now(), pa::VirtualTime::kStart);
  });
}

TEST(AsyncSystemTime, SleepsAndTimesOutOnTheSteadyClock) {
  run([]() -> pa::Task<void> {
    auto& clock = pa::system_time();
    const auto start = clock.now();
    co_await pa::sleep_for(clock, 1ms);
    EXPECT_GE(clock.now() - start, 1ms);
    auto [tx, rx] = pa::make_bounded_channel<int>(1);
    // The channel is empty, so the 1ms limit wins and the result is empty.
    EXPECT_FALSE(co_await pa::timeout(clock, 1ms, rx.recv()));
    EXPECT_TRUE(tx.try_send(1));
    // The value is already buffered, so the receive wins long before the hour is up.
    EXPECT_EQ((co_await pa::timeout(clock, 1h, rx.recv())).value(), 1);
  });
}

}  // namespace
