#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "platform/async/ndjson.hpp"
#include "async_process_internal.hpp"
#include "platform/async/process.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"
#include "platform/process.hpp"
#include "testsupport/paths.hpp"

namespace pa = platform::async;
namespace pp = platform::process;
using async_test::run;
using namespace std::chrono_literals;

namespace {

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !alive(pid);
}

pp::SpawnOptions sh(const std::string& script) {
  pp::SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  return o;
}

TEST(Process, ChosenEnvironmentAndWorkingDirectory) {
  testsupport::TempDir dir;
  auto opts = sh("echo \"$ONLY\"; echo \"${HOME:-unset}\"; pwd");
  opts.env = pp::EnvList{{"ONLY", "value with space"}, {"PATH", "/usr/bin:/bin"}};
  opts.cwd = dir.path().string();
  auto out = run([&]() -> pa::Task<std::vector<std::string>> {
    auto child = pp::Child::spawn(opts);
    EXPECT_TRUE(child);
    pa::LineReader reader(co_await pa::asio::this_coro::executor, child->take_stdout());
    std::vector<std::string> lines;
    while (auto line = co_await reader.next()) lines.push_back(*line);
    auto status = co_await pa::reap(*child);
    EXPECT_TRUE(status.success());
    co_return lines;
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "value with space");
  EXPECT_EQ(out[1], "unset");
  EXPECT_EQ(std::filesystem::canonical(out[2]), std::filesystem::canonical(dir.path()));
}

TEST(Process, SpawnFailureIsAnError) {
  pp::SpawnOptions o;
  o.program = "/nonexistent/program-that-is-not-there";
  auto child = pp::Child::spawn(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().value(), ENOENT);
}

TEST(Process, NewGroupAndKillOfTheWholeGroup) {
  // The child starts a grandchild in its own group and reports its pid.
  auto child = pp::Child::spawn(sh("sleep 1000 & echo $!; wait"));
  ASSERT_TRUE(child);
  const pid_t pid = *child->id();
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_NE(getpgid(pid), getpgrp());
  const pid_t grandchild = run([&]() -> pa::Task<pid_t> {
    pa::LineReader reader(co_await pa::asio::this_coro::executor, child->take_stdout());
    auto line = co_await reader.next();
    co_return line ? std::stoi(*line) : -1;
  });
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(alive(grandchild));
  EXPECT_FALSE(child->kill_group(SIGKILL));
  auto status = run([&]() -> pa::Task<pp::ExitStatus> { co_return co_await pa::reap(*child); });
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_FALSE(child->id());
  EXPECT_TRUE(gone_within(grandchild, 2s));
  // Once reaped, the group is not signalled again.
  EXPECT_EQ(child->kill_group(), std::error_code(ESRCH, std::system_category()));
}

TEST(Process, DroppingTheOwnerKillsTheGroupAndLeavesNoZombie) {
  pid_t pid = -1;
  pid_t grandchild = -1;
  {
    auto child = pp::Child::spawn(sh("sleep 1000 & echo $!; wait"));
    ASSERT_TRUE(child);
    pid = *child->id();
    grandchild = run([&]() -> pa::Task<pid_t> {
      pa::LineReader reader(co_await pa::asio::this_coro::executor, child->take_stdout());
      auto line = co_await reader.next();
      co_return line ? std::stoi(*line) : -1;
    });
  }
  EXPECT_TRUE(gone_within(grandchild, 2s));
  EXPECT_TRUE(gone_within(pid, 2s));
  // The dropped child (a zombie by now, if not reaped at once) is reaped by
  // the next sweep.
  pp::reap_dropped_children();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, TryWaitNeverBlocks) {
  auto child = pp::Child::spawn(sh("read x; exit 3"));
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->try_wait().has_value());
  ::close(child->take_stdin());  // end of input lets it exit
  auto status = run([&]() -> pa::Task<pp::ExitStatus> { co_return co_await pa::reap(*child); });
  EXPECT_EQ(status.code, 3);
}

TEST(Process, WaitExitGivesUpAtItsLimit) {
  auto child = pp::Child::spawn(sh("sleep 1000"));
  ASSERT_TRUE(child);
  pa::VirtualTime clock;
  auto status = run(clock, [&]() -> pa::Task<std::optional<pp::ExitStatus>> {
    co_return co_await pa::wait_exit(clock, *child, 30ms);
  });
  EXPECT_FALSE(status);
  EXPECT_EQ(clock.now() - pa::VirtualTime::kStart, 30ms);
  EXPECT_TRUE(child->id());  // still there, still ours to end
}

// Reaping, through a pidfd and through the polling fallback.
class ProcessReap : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { pa::detail::use_pidfd(GetParam()); }
  void TearDown() override { pa::detail::use_pidfd(true); }
};

TEST_P(ProcessReap, ExitCodesSignalsAndACancelledWait) {
  struct Case {
    const char* script;
    int code;
    int signal;
  };
  for (const Case& c : {Case{"exit 3", 3, 0}, Case{"exit 0", 0, 0}, Case{"kill -TERM $$", -1, SIGTERM}}) {
    auto child = pp::Child::spawn(sh(c.script));
    ASSERT_TRUE(child);
    auto status = run([&]() -> pa::Task<pp::ExitStatus> { co_return co_await pa::reap(*child); });
    EXPECT_EQ(status.code, c.code) << c.script;
    EXPECT_EQ(status.signal, c.signal) << c.script;
    EXPECT_FALSE(child->id());
  }
  // A cancelled wait leaves the child running and unreaped.
  auto child = pp::Child::spawn(sh("sleep 1000"));
  ASSERT_TRUE(child);
  pa::VirtualTime clock;
  const bool timed_out = run(clock, [&]() -> pa::Task<bool> {
    co_return !(co_await pa::timeout(clock, 1s, pa::reap(*child)));
  });
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(alive(*child->id()));
}

INSTANTIATE_TEST_SUITE_P(PidfdAndPolling, ProcessReap, ::testing::Bool());

// Ending a group: SIGTERM, a grace on the clock, SIGKILL. The clock is
// virtual and only the test moves it, so a call that returns without the
// test advancing it has not spent the grace.
pid_t first_line_pid(pp::Child& child) {
  return run([&]() -> pa::Task<pid_t> {
    pa::LineReader reader(co_await pa::asio::this_coro::executor, child.take_stdout());
    auto line = co_await reader.next();
    co_return line ? std::stoi(*line) : -1;
  });
}

TEST(ProcessGroupEnd, AQuickGroupCostsNoGrace) {
  pa::VirtualTime clock;
  auto child = pp::Child::spawn(sh("sleep 1000 & echo $!; wait"));
  ASSERT_TRUE(child);
  const pid_t member = first_line_pid(*child);
  auto end = run([&]() -> pa::Task<pa::GroupEnd> { co_return co_await pa::terminate_group(clock, *child, 5s); });
  ASSERT_TRUE(end.status);
  EXPECT_EQ(end.status->signal, SIGTERM);
  EXPECT_FALSE(end.killed);
  EXPECT_EQ(clock.now(), pa::VirtualTime::kStart);
  EXPECT_TRUE(gone_within(member, 2s));

  // A child reaped already: nothing to wait for either.
  auto done = pp::Child::spawn(sh("exit 4"));
  ASSERT_TRUE(done);
  run([&]() -> pa::Task<void> { (void)co_await pa::reap(*done); });
  auto again = run([&]() -> pa::Task<pa::GroupEnd> { co_return co_await pa::terminate_group(clock, *done, 5s); });
  EXPECT_EQ(again.status->code, 4);
  EXPECT_FALSE(again.killed);

  // No process at all: nothing to end, and nothing to reap.
  pp::Child none;
  auto nothing = run([&]() -> pa::Task<pa::GroupEnd> { co_return co_await pa::terminate_group(clock, none, 5s); });
  EXPECT_FALSE(nothing.status);
  EXPECT_THROW(run([&]() -> pa::Task<pp::ExitStatus> { co_return co_await pa::reap(none); }), std::invalid_argument);
}

// Waits (in real time, bounded by the run guard) for `ready`, then moves the
// clock past the grace.
pa::Task<pa::GroupEnd> end_with_grace_passing(pa::VirtualTime& clock, pp::Child& child,
                                              std::function<bool()> ready) {
  pa::TaskSet<pa::GroupEnd> task(co_await pa::asio::this_coro::executor);
  task.spawn(pa::terminate_group(clock, child, 5s));
  while (!(ready() && clock.sleepers() > 0)) co_await pa::sleep_for(pa::system_time(), 1ms);
  const auto before = clock.now();
  clock.advance(5s);
  auto out = co_await task.join_next();
  EXPECT_EQ(clock.now() - before, 5s);
  co_return out && out->done() ? *out->value : pa::GroupEnd{};
}

TEST(ProcessGroupEnd, AChildIgnoringSigtermIsKilledWhenTheGraceEnds) {
  pa::VirtualTime clock;
  auto child = pp::Child::spawn(sh("trap '' TERM; echo $$; while :; do sleep 1; done"));
  ASSERT_TRUE(child);
  ASSERT_GT(first_line_pid(*child), 0);  // the trap is set
  auto end = run([&]() { return end_with_grace_passing(clock, *child, [] { return true; }); });
  ASSERT_TRUE(end.status);
  EXPECT_EQ(end.status->signal, SIGKILL);
  EXPECT_TRUE(end.killed);
}

TEST(ProcessGroupEnd, AMemberOutlivingTheChildIsKilledWhenTheGraceEnds) {
  pa::VirtualTime clock;
  auto child = pp::Child::spawn(sh("sh -c \"trap '' TERM; echo \\$\\$; exec sleep 1000\" & wait"));
  ASSERT_TRUE(child);
  const pid_t member = first_line_pid(*child);
  ASSERT_GT(member, 0);
  auto end = run([&]() {
    return end_with_grace_passing(clock, *child, [&] { return child->exit_status().has_value(); });
  });
  ASSERT_TRUE(end.status);
  EXPECT_EQ(end.status->signal, SIGTERM);  // the child itself went at once
  EXPECT_TRUE(end.killed);
  EXPECT_TRUE(gone_within(member, 2s));
}

TEST(Process, WritingToAnExitedChildIsAnErrorNotASignal) {
  pp::ignore_sigpipe();
  auto child = pp::Child::spawn(sh("exit 0"));
  ASSERT_TRUE(child);
  auto ec = run([&]() -> pa::Task<std::error_code> {
    auto ex = co_await pa::asio::this_coro::executor;
    pa::LineWriter writer(ex, child->take_stdin());
    co_await pa::reap(*child);
    co_return co_await writer.write_line(std::string(1 << 16, 'x'));
  });
  EXPECT_EQ(ec, std::errc::broken_pipe);
}

TEST(Process, ReaderRaceLosesNoInput) {
  // Lines arrive slowly; each read is raced against a short limit on virtual
  // time, which runs out whenever the reader would wait, so reads are cut off
  // mid-line over and over. Whatever a time-out interrupts stays buffered.
  auto child = pp::Child::spawn(sh("for i in 1 2 3 4 5; do printf 'li'; sleep 0.01; echo \"ne$i\"; done"));
  ASSERT_TRUE(child);
  pa::VirtualTime clock;
  int cut_off = 0;
  auto lines = run(clock, [&]() -> pa::Task<std::vector<std::string>> {
    pa::LineReader reader(co_await pa::asio::this_coro::executor, child->take_stdout());
    std::vector<std::string> got;
    for (;;) {
      if (auto item = reader.try_next()) {
        if (!*item) break;
        got.push_back(**item);
        continue;
      }
      if (!co_await pa::timeout(clock, 3ms, reader.fill())) ++cut_off;
    }
    co_return got;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"line1", "line2", "line3", "line4", "line5"}));
  EXPECT_GT(cut_off, 0);
}

}  // namespace
