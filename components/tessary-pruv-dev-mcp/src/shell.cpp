/*
 * Runs one shell command for a tool call and turns its outcome into a JSON text report. `plan`
 * checks the parameters; `run` then starts the configured shell in a new process group with
 * standard input closed and both output pipes read by a `Reader` each. The wait for the child is
 * raced against the cancel signal under the call's timeout. Afterwards the whole group is
 * terminated, both captures are collected and passed to `finalize_stream` under one run number,
 * and `render_report` writes the result. A `KillGroup` holds the group from spawn to the end, so a
 * coroutine destroyed midway still kills the command's processes.
 */
#include "tessary_pruv_dev_mcp/shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "platform/async/oneshot.hpp"
#include "platform/async/process.hpp"
#include "platform/async/timeout.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace tessary_pruv_dev_mcp::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::async::Task;
using platform::async::TimeSource;
using namespace std::chrono_literals;

// Upper bound of one read from a pipe; each chunk is fed to the capture as soon as it arrives.
constexpr std::size_t kReadChunk = 16384;

// Holds the child's process group; releasing it while armed kills the group,
// so an abandoned call leaves no process of its command behind.
class KillGroup {
 public:
  explicit KillGroup(pid_t pgid) : pgid_(pgid) {}
  KillGroup(const KillGroup&) = delete;
  KillGroup& operator=(const KillGroup&) = delete;
  // A negative pid makes `kill` signal every process in the group; after `disarm` the id is 0 and
  // nothing is sent.
  ~KillGroup() {
    if (pgid_ > 0) ::kill(-pgid_, SIGKILL);
  }
  void disarm() { pgid_ = 0; }

 private:
  pid_t pgid_;
};

// Reads one pipe to its end into a capture, then hands the capture over.
struct Reader {
  // Shared with the read coroutine, so `stop` can close the descriptor the coroutine is reading
  // from, and the stream outlives the `Reader` if needed.
  std::shared_ptr<asio::posix::stream_descriptor> stream;
  platform::async::OneshotReceiver<Capture> done;

  static Reader start(const asio::any_io_executor& ex, int fd) {
    auto stream = std::make_shared<asio::posix::stream_descriptor>(ex);
    auto [tx, rx] = platform::async::make_oneshot<Capture>();
    // A negative descriptor leaves the stream unopened: the loop never runs and an empty capture
    // is sent at once.
    if (fd >= 0) stream->assign(fd);
    asio::co_spawn(
        ex,
        [stream, tx = std::move(tx)]() mutable -> Task<void> {
          Capture capture;
          std::vector<char> chunk(kReadChunk);
          while (stream->is_open()) {
            auto [ec, n] = co_await stream->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (n > 0) capture.feed(std::string_view(chunk.data(), n));
            if (ec) break;  // the end, or an error: the capture ends here
          }
          // Reached on every way out of the loop, so `collect` always gets an answer unless the
          // coroutine itself never ends.
          tx.send(std::move(capture));
        },
        asio::detached);
    return Reader{std::move(stream), std::move(rx)};
  }

  // Closing aborts a pending read with an error, which ends the read loop; a second close is
  // harmless because the error is discarded.
  void stop() {
    boost::system::error_code ignored;
    stream->close(ignored);
  }

  // The capture, or nothing when the reader did not finish within the wait.
  Task<std::optional<Capture>> collect(TimeSource& clock) {
    auto r = co_await platform::async::timeout(clock, kReaderWait, done.recv());
    // `r` is empty when the wait ran out; `*r` is empty when the receive gave no value.
    if (!r || !*r) {
      stop();
      co_return std::nullopt;
    }
    co_return std::move(**r);
  }
};

// Completes when the flag turns true or when its sender is gone; in `run`'s race both cases count
// as a cancel.
Task<void> cancelled(CancelSignal& cancel) {
  while (!cancel.borrow()) {
    auto changed = co_await cancel.changed();
    if (!changed) co_return;  // nobody waits for the answer any more
  }
}

// Starts from this process's environment and overrides by name: the first matching entry is
// replaced in place, otherwise a pair is appended. `PATH` puts the shim directory first, and the
// shim's git settings follow.
platform::process::EnvList child_environment(const SharedState& state) {
  auto env = platform::process::current_environment();
  auto set = [&env](const std::string& name, const std::string& value) {
    for (auto& [k, v] : env)
      if (k == name) {
        v = value;
        return;
      }
    env.emplace_back(name, value);
  };
  set("PATH", state.shim().path());
  for (const auto& [k, v] : state.shim().git_env()) set(k, v);
  return env;
}

// Any nonzero signal marks the status as signaled; `code` is passed through either way.
std::optional<WaitStatus> to_wait_status(const std::optional<platform::process::ExitStatus>& s) {
  if (!s) return std::nullopt;
  return WaitStatus{.signaled = s->signal != 0, .code = s->code};
}

// The artifact member is JSON null when the stream needed none.
json stream_members(const FinalizedStream& s) { return s.artifact ? json(*s.artifact) : json(nullptr); }

}  // namespace

// The timeout is clamped, not rejected: with a maximum of 600000 ms, a request of 900000 gives
// 600000, and no value gives `kDefaultTimeout`.
std::expected<Plan, ToolError> plan(const ShellParams& params, const fs::path& server_workdir) {
  if (params.command.size() > kMaxCommandBytes)
    return std::unexpected(ToolError{kInvalidParams, fmt::format("command exceeds {} byte limit", kMaxCommandBytes)});
  Plan p;
  p.timeout = params.timeout_ms ? std::chrono::milliseconds(std::min<std::uint64_t>(
                                      *params.timeout_ms, static_cast<std::uint64_t>(kMaxTimeout.count())))
                                : kDefaultTimeout;
  p.workdir = params.workdir ? fs::path(*params.workdir) : server_workdir;
  std::error_code ec;
  // With an error code passed, a path that cannot be examined reads as "not a directory" rather
  // than throwing.
  if (!fs::is_directory(p.workdir, ec))
    return std::unexpected(
        ToolError{kInvalidParams, fmt::format("workdir does not exist or is not a directory: {}", p.workdir.string())});
  return p;
}

// A normal exit returns its own code; a run that timed out gives 124, and a signal death or a
// missing status without a timeout gives -1.
int exit_code(const std::optional<WaitStatus>& status, bool timed_out) {
  if (status && !status->signaled) return status->code;
  return timed_out ? 124 : -1;
}

// The plain `json` type keeps object keys sorted by name, so the report's members always appear in
// the order listed here.
std::string render_report(const Report& r) {
  json report = {
      {"duration_ms", r.duration_ms},
      {"exit_code", r.exit_code},
      {"notes", r.notes},
      {"stderr", r.err.text},
      {"stderr_artifact", stream_members(r.err)},
      {"stderr_truncated", r.err.truncated},
      {"stdout", r.out.text},
      {"stdout_artifact", stream_members(r.out)},
      {"stdout_truncated", r.out.truncated},
      {"timed_out", r.timed_out},
  };
  return platform::dump_pretty(report);
}

Task<Answer> run(SharedState& state, ShellParams params, CancelSignal& cancel, TimeSource& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto checked = plan(params, state.workdir());
  if (!checked) co_return std::unexpected(checked.error());

  platform::process::SpawnOptions options{
      .program = state.shell().path,
      .args = {shell_flag(state.shell().path), std::move(params.command)},
      .env = child_environment(state),
      .cwd = checked->workdir.string(),
      .stdin_mode = platform::process::Stdio::Null,
      .stdout_mode = platform::process::Stdio::Pipe,
      .stderr_mode = platform::process::Stdio::Pipe,
      .new_process_group = true,
  };
  const auto started = clock.now();
  auto spawned = platform::process::Child::spawn(options);
  if (!spawned) co_return text_result("failed to spawn shell: " + spawned.error().message(), true);
  platform::process::Child child = std::move(*spawned);
  // Armed right after the spawn, so every later `co_return`, or the destruction of this coroutine,
  // kills the group unless it is disarmed first.
  KillGroup guard(*child.id());
  const auto ex = co_await asio::this_coro::executor;
  // Both pipes are drained while the child runs; a command that writes more than a pipe buffer
  // holds would otherwise block and never exit.
  Reader out = Reader::start(ex, child.take_stdout());
  Reader err = Reader::start(ex, child.take_stderr());
  std::vector<std::string> notes;

  // Cancellation is checked before the child, so a call cancelled while its
  // command ends is still answered as cancelled.
  auto waited = co_await platform::async::timeout(clock, checked->timeout,
                                                   cancelled(cancel) || platform::async::reap(child));
  // Index 0 of the race is the cancel branch; the flag is read again so a cancel that arrived just
  // as the child ended or timed out still wins.
  const bool was_cancelled = (waited && waited->index() == 0) || cancel.borrow();
  if (was_cancelled) {
    (void)child.kill_group(SIGKILL);
    // If the reap does not finish within `kCancelReap`, the guard stays armed and kills the group
    // again when this coroutine ends.
    auto reaped = co_await platform::async::wait_exit(clock, child, kCancelReap);
    if (reaped)
      guard.disarm();
    else
      platform::log::debug("tessary_pruv_dev_mcp::shell", "cancel: child reap timed out; guard will kill on drop");
    // The readers are closed rather than collected, because a cancelled call reports no output.
    out.stop();
    err.stop();
    co_return text_result("cancelled", true);
  }

  // An empty result from `timeout` means neither branch finished in time.
  const bool timed_out = !waited.has_value();
  std::optional<platform::process::ExitStatus> status;
  if (!timed_out) status = std::get<1>(*waited);
  // SIGTERM to the group, SIGKILL after the grace; the grace ends as soon as
  // the group is gone, so a quick command costs no wait.
  auto ended = co_await platform::async::terminate_group(clock, child, kKillGrace);
  // After a timeout the main child may still be unreaped; it gets further waits and one direct
  // SIGKILL, and each failure is recorded as a note, not an error.
  if (timed_out && !ended.status) {
    if (!co_await platform::async::wait_exit(clock, child, kReapAfterKill)) {
      if (auto e = child.kill(SIGKILL)) notes.push_back("force-kill failed: " + e.message());
      if (!co_await platform::async::wait_exit(clock, child, kPostKillWait))
        notes.push_back("post-kill wait: the process was not reaped");
    }
  }
  if (timed_out) status.reset();  // a run that timed out reports 124 whatever its status

  // Collected only after the group is gone, so the pipes reach their end once no writer is left.
  auto out_capture = co_await out.collect(clock);
  if (!out_capture) notes.push_back("stdout reader did not complete");
  auto err_capture = co_await err.collect(clock);
  if (!err_capture) notes.push_back("stderr reader did not complete");

  Report report;
  report.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  report.exit_code = exit_code(to_wait_status(status), timed_out);
  report.timed_out = timed_out;
  // One number for both streams, so the stdout and stderr artifacts of a run can be matched.
  const std::uint64_t number = state.next_run();
  report.out = finalize_stream(state, number, "stdout", out_capture.value_or(Capture{}), notes);
  report.err = finalize_stream(state, number, "stderr", err_capture.value_or(Capture{}), notes);
  report.notes = std::move(notes);
  // The group has already been terminated above, so dropping the guard must not signal a process
  // group id that may have been reused.
  guard.disarm();
  co_return text_result(render_report(report));
}

}  // namespace tessary_pruv_dev_mcp::shell
