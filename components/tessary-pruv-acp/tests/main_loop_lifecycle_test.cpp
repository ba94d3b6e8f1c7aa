// The lazy pool's lifecycle and the shutdown signal with its watchers.
#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tessary_pruv_acp/main_loop/pool_lifecycle.hpp"
#include "tessary_pruv_acp/main_loop/shutdown.hpp"

namespace {

namespace ml = tessary_pruv_acp::main_loop;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

TEST(MainLoopPoolLifecycle, BackoffDoublesToTheCap) {
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> table = {
      {0, 5s}, {1, 5s}, {2, 10s}, {3, 20s}, {4, 40s}, {5, 80s}, {6, 160s}, {7, 300s}, {8, 300s}, {64, 300s},
      {4294967295u, 300s}};
  for (auto [attempt, wait] : table) EXPECT_EQ(ml::wake_backoff(attempt), wait) << attempt;
}

TEST(MainLoopPoolLifecycle, WakeFailRetryAndReady) {
  ml::PoolLifecycle<std::string> life;
  const Instant t0{};
  EXPECT_EQ(life.begin_wake(t0), 1u);
  EXPECT_EQ(life.begin_wake(t0), std::nullopt);  // one wake at a time
  EXPECT_TRUE(life.complete_wake(1, std::unexpected(std::string("no agent")), t0));
  EXPECT_EQ(life.retry_at(), t0 + 5s);
  EXPECT_EQ(life.begin_wake(t0 + 2s), std::nullopt);  // a second event before the retry starts nothing
  EXPECT_EQ(life.begin_wake(t0 + 5s), 2u);

  // A stale result is refused and leaves the wake running.
  auto stale = life.complete_wake(1, std::string("old pool"), t0 + 6s);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "wake result attempt did not match Waking attempt");
  EXPECT_EQ(life.waking_attempt(), 2u);

  EXPECT_TRUE(life.complete_wake(2, std::unexpected(std::string("again")), t0 + 6s));
  EXPECT_EQ(life.retry_at(), t0 + 16s);  // the second failure waits 10 s
  EXPECT_EQ(life.begin_wake(t0 + 16s), 3u);
  EXPECT_TRUE(life.complete_wake(3, std::string("pool"), t0 + 17s));
  EXPECT_EQ(life.begin_wake(t0 + 17s), std::nullopt);  // a pool waits to be taken
  EXPECT_EQ(life.take_ready(), "pool");
  EXPECT_TRUE(life.idle());

  auto late = life.complete_wake(3, std::string("late"), t0 + 18s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "wake completed while lifecycle was not Waking");
}

TEST(MainLoopShutdown, AnyHolderReachesEveryReceiver) {
  ml::ShutdownSignal signal;
  auto rx = signal.subscribe();
  EXPECT_FALSE(rx.has_changed());
  ml::ShutdownSignal copy = signal;
  copy.request();
  EXPECT_TRUE(rx.has_changed());
  auto later = signal.subscribe();  // a receiver made after the request waits for the next one
  EXPECT_FALSE(later.has_changed());
}

TEST(MainLoopShutdown, SignalRequestsShutdown) {
  boost::asio::io_context io;
  ml::ShutdownSignal signal;
  auto rx = signal.subscribe();
  {
    // SIGUSR1 stands in for SIGTERM so a stray delivery cannot end the test run.
    ml::SignalWatchers watchers(io.get_executor(), signal, {SIGUSR1});
    bool changed = false;
    boost::asio::co_spawn(io, [&]() -> platform::async::Task<void> {
      auto r = co_await rx.changed();
      changed = r.has_value();
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.poll();
    ::raise(SIGUSR1);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!changed && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
    EXPECT_TRUE(changed);
  }
  io.poll();  // the watcher's task ends with the handle
}

}  // namespace
