/*
 * Tests `run_sync`, which runs an argv to completion and returns its captured output and status or
 * a `RunSyncError`, along with program search and environment helpers. Options set the whole child
 * environment, whether stderr is captured, an output cap and a timeout. The result flags how the
 * run ended (`exited`, `exit_code`, `signal`, `timed_out`, `output_exceeded`) and summarises it
 * through `success()` and `status_text()`.
 */
#include "platform/run_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testsupport/paths.hpp"

namespace platform {
namespace {

RunSyncOptions sh(std::string script) {
  RunSyncOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  // The child's environment is exactly this list, so PATH is the only variable it sees unless a
  // test replaces `env`.
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

TEST(RunSync, OutputAndExitStatus) {
  auto r = run_sync(sh("printf 'a\\nb'; echo err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "a\nb");
  // By default stderr is not captured, so `err` stays empty even though the script writes to it.
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status_text(), "exit code 3");
}

TEST(RunSync, CapturesErrorStreamApart) {
  auto o = sh("echo out; echo err >&2");
  o.stderr_mode = RunSyncOptions::ErrorOutput::Capture;
  auto r = run_sync(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_TRUE(r->success());
}

TEST(RunSync, ChildGetsExactlyTheGivenEnvironmentAndNoInput) {
  // `cat` returning at once shows the child gets no input, and the missing HOME shows nothing is
  // inherited.
  auto o = sh("env | sort; cat");
  o.env = {"PATH=/usr/bin:/bin", "ONLY=this"};
  auto r = run_sync(o);
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("ONLY=this\n"), std::string::npos);
  EXPECT_EQ(r->out.find("HOME="), std::string::npos);
}

TEST(RunSync, OutputLimitKillsTheChild) {
  auto o = sh("head -c 100000 /dev/zero; exec sleep 30");
  // Of 100,000 bytes only 1000 are kept, and the child is killed instead of sleeping for 30
  // seconds.
  o.max_output = 1000;
  auto r = run_sync(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->output_exceeded);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_FALSE(r->success());

  // Output of exactly the cap is not counted as exceeding it.
  o = sh("head -c 1000 /dev/zero");
  o.max_output = 1000;
  r = run_sync(o);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->output_exceeded);
  EXPECT_TRUE(r->success());
}

TEST(RunSync, TimeoutKillsTheChild) {
  auto o = sh("exec sleep 30");
  o.timeout = std::chrono::milliseconds(50);
  auto r = run_sync(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exited);
  // A timed-out child ends by SIGKILL, reported as signal 9 and not as an exit.
  EXPECT_EQ(r->signal, 9);
  EXPECT_EQ(r->status_text(), "signal 9");

  // A child that closes its output but stays is bounded too.
  o = sh("exec >/dev/null; exec sleep 30");
  o.timeout = std::chrono::milliseconds(50);
  r = run_sync(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
}

TEST(RunSync, ProgramSearchUsesTheGivenPath) {
  testsupport::TempDir dir;
  auto o = sh("true");
  // A PATH holding only an empty directory makes "sh" unfindable, giving a Spawn error with the
  // system's message text.
  o.env = {"PATH=" + dir.path().string()};
  auto r = run_sync(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunSyncError::Kind::Spawn);
  EXPECT_EQ(r.error().message, "No such file or directory");

  auto tool = dir.path() / "tool";
  std::ofstream(tool) << "#!/bin/sh\necho found\n";
  // A file that is not executable is skipped by the search.
  EXPECT_EQ(find_in_path("tool", dir.path().string()), std::nullopt);  // not executable yet
  ::chmod(tool.c_str(), 0700);
  EXPECT_EQ(find_in_path("tool", "/nonexistent:" + dir.path().string()), tool.string());
  // A name with a slash is returned as given, with no search.
  EXPECT_EQ(find_in_path("/bin/sh", ""), "/bin/sh");
  o.argv = {"tool"};
  r = run_sync(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "found\n");
}

TEST(RunSync, EnvironmentHelpers) {
  MapEnvironment env({{"PATH", "/bin"}, {"GIT_DIR", "/r"}, {"SECRET", "s"}, {"LC_ALL", "C"}});
  // Exact names and prefixes select the variables, the result is sorted "NAME=value" text, and
  // SECRET is left out.
  EXPECT_EQ(filter_environment(env, {"PATH"}, {"GIT_", "LC_"}),
            (std::vector<std::string>{"GIT_DIR=/r", "LC_ALL=C", "PATH=/bin"}));
  EXPECT_EQ(env.get("SECRET"), "s");
  env.wipe_and_remove("SECRET");
  EXPECT_EQ(env.get("SECRET"), std::nullopt);

  ::setenv("TP_RUN_SYNC_TEST_VAR", "value", 1);
  // The process environment view reflects `setenv`, and its removal is visible to `getenv`.
  auto& proc = process_environment();
  EXPECT_EQ(proc.get("TP_RUN_SYNC_TEST_VAR"), "value");
  proc.wipe_and_remove("TP_RUN_SYNC_TEST_VAR");
  EXPECT_EQ(::getenv("TP_RUN_SYNC_TEST_VAR"), nullptr);
}

}  // namespace
}  // namespace platform
