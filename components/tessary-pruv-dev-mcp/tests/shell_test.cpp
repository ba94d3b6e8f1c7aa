/*
 * Tests shell::run, which runs a command as a process group and answers either a protocol error or
 * a JSON report. The report gives exit code, outputs, truncation, artifact paths, notes, timed_out
 * and duration. The fixture installs a Shim and builds a SharedState with PATH limited to
 * /usr/bin:/bin. run waits on real time, while run_virtual drives a VirtualTime that jumps only to
 * one chosen deadline, so time limits and reader waits end without real waiting. Separate tests
 * call plan, exit_code and render_report directly.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <string>

#include "../../platform/tests/async_test_support.hpp"
#include "platform/async/clock.hpp"
#include "test_env.hpp"
#include "testsupport/paths.hpp"
#include "testsupport/program_runner.hpp"
#include "tessary_pruv_dev_mcp/shell.hpp"

namespace tessary_pruv_dev_mcp {
namespace {
namespace fs = std::filesystem;

// Ended: gone, or a zombie its new parent has not reaped yet.
bool gone_or_zombie(pid_t pid) {
  // The third field of /proc/<pid>/stat is the process state, and an unreadable file means the
  // process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  if (!(stat >> id >> comm >> state)) return true;
  return state == "Z";
}

class Shell : public ::testing::Test {
 protected:
  Shell() {
    platform::MapEnvironment env = env_of(Vars{{"PATH", "/usr/bin:/bin"}});
    state = *SharedState::create(dir.path(), *Shim::install(env, [](std::string_view) {}, "/bin/true"),
                                 env_of(Vars{{"PATH", "/usr/bin:/bin"}}));
  }

  // The answer, with the report parsed when there is one.
  struct Run {
    Answer answer;
    json report;
  };
  // finish parses the report only for answers that are not protocol errors and not flagged
  // isError.
  Run run(ShellParams params, platform::async::TimeSource& clock = platform::async::system_time()) {
    platform::async::WatchSender<bool> cancel(false);
    auto receiver = cancel.subscribe();
    return finish(async_test::run([&] { return shell::run(*state, std::move(params), receiver, clock); }));
  }
  // On virtual time that jumps only to a deadline exactly `jump` ahead (the
  // wait under test), while the command runs in real time and every other
  // wait ends only by its real event.
  Run run_virtual(ShellParams params, std::chrono::milliseconds jump,
                  std::function<bool()> ready = [] { return true; }) {
    platform::async::VirtualTime clock;
    platform::async::WatchSender<bool> cancel(false);
    auto receiver = cancel.subscribe();
    boost::asio::io_context io;
    return finish(async_test::run_on(
        io, [&] { return shell::run(*state, std::move(params), receiver, clock); },
        [&](const bool& finished) {
          // At most 2000 rounds of 5 ms, about ten seconds real time. Time advances only when the
          // nearest deadline is exactly jump away and ready() holds.
          for (int i = 0; i < 2000 && !finished; ++i) {
            io.run_for(std::chrono::milliseconds(5));
            if (auto d = clock.next_deadline(); d && *d - clock.now() == jump && ready()) clock.advance(io, jump);
          }
        }));
  }
  static Run finish(Answer a) {
    Run r{std::move(a), {}};
    if (r.answer && !(*r.answer)["isError"].get<bool>())
      r.report = json::parse((*r.answer)["content"][0]["text"].get<std::string>());
    return r;
  }
  std::string file(const std::string& name) { return (dir.path() / name).string(); }
  // Returns 0 when the file is missing, empty or not yet written.
  pid_t pid_in(const std::string& name) {
    std::ifstream in(file(name));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  testsupport::TempDir dir;
  std::shared_ptr<SharedState> state;
};

TEST_F(Shell, ExitCodesOutputsAndEnvironment) {
  struct Case {
    std::string command;
    int exit_code;
    std::string stdout_text;
  };
  // Death by signal reports -1, and the byte 0xff becomes U+FFFD in stdout. With no workdir, the
  // command runs in the canonical session directory.
  for (const auto& c : {Case{"exit 3", 3, ""}, Case{"kill -9 $$", -1, ""}, Case{"printf 'a\\xffb'", 0, "a\ufffdb"},
                        Case{"echo \"$PWD\"", 0, fs::canonical(dir.path()).string() + "\n"}}) {
    auto r = run({c.command});
    ASSERT_TRUE(r.answer) << c.command;
    EXPECT_EQ(r.report["exit_code"], c.exit_code) << c.command;
    EXPECT_EQ(r.report["stdout"], c.stdout_text) << c.command;
    EXPECT_EQ(r.report["stderr"], "");
    EXPECT_EQ(r.report["timed_out"], false);
    EXPECT_EQ(r.report["notes"], json::array());
    EXPECT_EQ(r.report["stdout_artifact"], nullptr);
  }
  // The shim comes first on PATH.
  auto env = run({"echo \"$PATH\""});
  // The shim directory is prepended to the configured PATH.
  EXPECT_EQ(env.report["stdout"], state->shim().dir().string() + ":/usr/bin:/bin\n");
}

TEST_F(Shell, RefusalsBeforeAnythingStarts) {
  testsupport::write_file(dir.path() / "f", "");
  struct Case {
    ShellParams params;
    std::string message;
  };
  // ShellParams is filled as command, workdir and timeout in milliseconds. A workdir that is a
  // file or missing is refused, as is a command over 1'000'000 bytes.
  for (const auto& c : std::vector<Case>{
           {{"true", file("f")}, "workdir does not exist or is not a directory: " + file("f")},
           {{"true", file("none")}, "workdir does not exist or is not a directory: " + file("none")},
           {{std::string(1'000'001, ' ')}, "command exceeds 1000000 byte limit"},
       }) {
    auto r = run(c.params);
    ASSERT_FALSE(r.answer);
    EXPECT_EQ(r.answer.error(), (ToolError{-32602, c.message}));
  }
  // 999'999 spaces plus "#" makes exactly 1'000'000 bytes, which is accepted.
  EXPECT_TRUE(run({std::string(999'999, ' ') + "#"}).answer);  // exactly the limit
}

TEST_F(Shell, TimeLimitEndsTheGroupOnVirtualTime) {
  // The limit passes once the command runs (its pid is written).
  auto r = run_virtual({"echo $$ > " + file("pid") + "; exec sleep 600", std::nullopt, 1000},
                       std::chrono::milliseconds(1000), [&] { return pid_in("pid") > 0; });
  ASSERT_GT(pid_in("pid"), 0);
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(r.report["timed_out"], true);
  EXPECT_EQ(r.report["exit_code"], 124);
  // The limit, then SIGTERM; the grace ends with the group, not after 200 ms.
  EXPECT_EQ(r.report["duration_ms"], 1000);
  EXPECT_TRUE(gone_or_zombie(pid_in("pid")));

  // A zero limit times out at once on real time. A 900000 ms request is clamped to kMaxTimeout.
  auto zero = run({"sleep 600", std::nullopt, 0});
  EXPECT_EQ(zero.report["exit_code"], 124);
  EXPECT_EQ(shell::plan({"x", std::nullopt, 900000}, dir.path())->timeout, shell::kMaxTimeout);
}

TEST_F(Shell, LeftoverProcessesDieWithTheGroup) {
  auto r = run({"sleep 600 & echo $! > " + file("bg")});
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(r.report["exit_code"], 0);
  // The answer comes only after the group is gone (the sleep may linger as a
  // zombie until its new parent reaps it, so reap-or-gone is checked).
  EXPECT_TRUE(gone_or_zombie(pid_in("bg")));
}

TEST_F(Shell, CancelledCallAnswersCancelledAndKillsTheGroup) {
  platform::async::WatchSender<bool> cancel(false);
  auto receiver = cancel.subscribe();
  boost::asio::io_context io;
  std::optional<Answer> answer;
  // With no clock passed, run uses its default. The loop waits until the command has written its
  // pid before cancelling.
  boost::asio::co_spawn(io, shell::run(*state, {"echo $$ > " + file("pid") + "; exec sleep 600"}, receiver),
                        [&](std::exception_ptr, Answer a) { answer = std::move(a); });
  // Cancel once the command is running.
  while (!fs::exists(file("pid")) || pid_in("pid") == 0) io.run_for(std::chrono::milliseconds(10));
  cancel.send(true);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, text_result("cancelled", true));
  EXPECT_TRUE(gone_or_zombie(pid_in("pid")));
}

TEST_F(Shell, LargeOutputGoesToNumberedArtifacts) {
  // The small run takes artifact number 000001, so the big one is 000002; numbering is kept per
  // session across calls.
  auto small = run({"true"});
  auto big = run({"head -c 60000 /dev/zero | tr '\\0' x; head -c 70000 /dev/zero >&2"});
  ASSERT_TRUE(big.answer);
  const auto artifacts = state->session_dir() / "artifacts";
  EXPECT_EQ(big.report["stdout_artifact"], (artifacts / "000002.stdout.txt").string());
  EXPECT_EQ(big.report["stderr_artifact"], (artifacts / "000002.stderr.txt").string());
  EXPECT_EQ(big.report["stdout_truncated"], true);
  // 60000 "x" bytes with no newline count as 0 lines, and only the last 8192 bytes are shown
  // inline. The stderr artifact keeps all 70000 bytes.
  EXPECT_TRUE(big.report["stdout"].get<std::string>().starts_with(
      "[truncated: showing last 8192 bytes; 60000 bytes captured / 0 lines / 60000 bytes total; captured output"));
  EXPECT_EQ(fs::file_size(artifacts / "000002.stderr.txt"), 70000u);
}

TEST_F(Shell, ReaderThatNeverEndsIsGivenUpOnVirtualTime) {
  // A process that leaves the group keeps the output pipe open.
  // The command ends once the process has left its group.
  auto r = run_virtual({"setsid sh -c 'exec sleep 600' & while [ \"$(ps -o pgid= -p $!)\" -eq $$ ]; do sleep 0.01; "
                        "done; echo $! > " + file("pid")},
                       shell::kReaderWait);
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(r.report["stdout"], "");
  EXPECT_EQ(r.report["notes"], json::array({"stdout reader did not complete", "stderr reader did not complete"}));
  // The detached sleep is outside the killed group, so it is killed here.
  if (pid_t pid = pid_in("pid"); pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tessary_pruv_dev_mcp

namespace tessary_pruv_dev_mcp {
namespace {

TEST(ShellDecisions, ExitCodesAndReportText) {
  struct Case {
    std::optional<shell::WaitStatus> status;
    bool timed_out;
    int code;
  };
  // A normal exit keeps its code, even when timed out (0 stays 0). A signal or missing status
  // gives -1, or 124 when timed out.
  for (const auto& c : {Case{shell::WaitStatus{false, 3}, false, 3}, Case{shell::WaitStatus{true, -1}, false, -1},
                        Case{shell::WaitStatus{true, -1}, true, 124}, Case{std::nullopt, false, -1},
                        Case{std::nullopt, true, 124}, Case{shell::WaitStatus{false, 0}, true, 0}})
    EXPECT_EQ(shell::exit_code(c.status, c.timed_out), c.code);

  shell::Report report{.duration_ms = 12,
                       .exit_code = 1,
                       .notes = {"n"},
                       .out = {"o\n", true, "/a/000001.stdout.txt"},
                       .err = {"", false, std::nullopt},
                       .timed_out = false};
  // Keys are sorted with two-space indenting. Each stream adds its text, its truncated flag and an
  // artifact that is null when absent.
  EXPECT_EQ(shell::render_report(report),
            "{\n  \"duration_ms\": 12,\n  \"exit_code\": 1,\n  \"notes\": [\n    \"n\"\n  ],\n  \"stderr\": \"\",\n"
            "  \"stderr_artifact\": null,\n  \"stderr_truncated\": false,\n  \"stdout\": \"o\\n\",\n"
            "  \"stdout_artifact\": \"/a/000001.stdout.txt\",\n  \"stdout_truncated\": true,\n  \"timed_out\": false\n}");
}

}  // namespace
}  // namespace tessary_pruv_dev_mcp
