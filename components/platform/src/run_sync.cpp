/*
 * Runs a program to completion and returns its captured output and exit status, bounded by a byte
 * limit and a time-out. argv[0] is resolved against the PATH in the given environment, stdout (and
 * stderr when asked) goes to close-on-exec pipes, and posix_spawn starts the child with exactly
 * that environment. A poll loop reads the pipes until both reach end of file; passing the deadline
 * or the byte limit, or a read error, ends it with SIGKILL. The child is then reaped, waiting no
 * longer than the deadline unless it was killed, and Fd wrappers close any pipe end left open on
 * each return path.
 */
#include "platform/run_sync.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

class SpawnResources {
 public:
  SpawnResources() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::optional<std::string> path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return std::nullopt;
}

// Blocks until the child is reaped, retrying on EINTR; false leaves errno for the caller.
bool wait_child(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Names with a '/' are returned unchecked. The loop runs while start <= size, so a trailing ':'
// yields a final empty entry, and an empty entry means the current directory: "/usr/bin:" tries
// "/usr/bin/x" and then "x". A candidate must be a regular file that access reports as executable.
std::optional<std::string> find_in_path(std::string_view program, std::string_view path_value) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::string(program);
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string_view dir = path_value.substr(start, end - start);
    std::string candidate = dir.empty() ? std::string(program)
                                        : std::string(dir) + "/" + std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string RunSyncResult::status_text() const {
  if (exited) return "exit code " + std::to_string(exit_code);
  return "signal " + std::to_string(signal);
}

std::expected<RunSyncResult, RunSyncError> run_sync(const RunSyncOptions& options) {
  using Kind = RunSyncError::Kind;
  if (options.argv.empty()) return std::unexpected(RunSyncError{Kind::Spawn, "empty argv"});

  std::optional<std::string> program;
  if (options.argv[0].find('/') != std::string::npos) {
    program = options.argv[0];
  } else {
    // The search uses the child's PATH, or /usr/bin:/bin without one, not the caller's;
    // posix_spawn then gets the resolved path.
    program = find_in_path(options.argv[0], path_of(options.env).value_or("/usr/bin:/bin"));
  }
  if (!program) return std::unexpected(RunSyncError{Kind::Spawn, errno_text(ENOENT)});

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(RunSyncError{Kind::Spawn, errno_text(errno)});
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  Fd err_read, err_write;
  const bool capture_err = options.stderr_mode == RunSyncOptions::ErrorOutput::Capture;
  if (capture_err) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      return std::unexpected(RunSyncError{Kind::Spawn, errno_text(errno)});
    }
    err_read.fd = err_pipe[0];
    err_write.fd = err_pipe[1];
  }

  SpawnResources res;
  if (options.stdin_mode == RunSyncOptions::Input::Null) {
    ::posix_spawn_file_actions_addopen(&res.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&res.actions, out_write.fd, 1);
  switch (options.stderr_mode) {
    case RunSyncOptions::ErrorOutput::Null:
      ::posix_spawn_file_actions_addopen(&res.actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case RunSyncOptions::ErrorOutput::Capture:
      ::posix_spawn_file_actions_adddup2(&res.actions, err_write.fd, 2);
      break;
    case RunSyncOptions::ErrorOutput::Inherit:
      break;
  }
  // The child starts with default signal handling and an empty mask, whatever
  // the caller has set up for itself.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // exec resets caught signals to default but leaves ignored ones ignored, so SIGPIPE, which a
  // caller may ignore, is put back to default.
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&res.attr, &empty);
  ::posix_spawnattr_setsigdefault(&res.attr, &defaults);
  ::posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  // The spawn API takes char* arrays; the strings stay alive until posix_spawn returns.
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(options.env.size() + 1);
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &res.actions, &res.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(RunSyncError{Kind::Spawn, errno_text(rc)});
  // Closing the parent's write ends lets the reads see end of file once the child, and anything it
  // handed them to, closes its own.
  out_write.reset();
  err_write.reset();

  RunSyncResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool killed = false;
  // Sends SIGKILL at most once; killed also ends the read loop.
  auto kill_child = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
  };
  std::optional<RunSyncError> read_error;
  char buf[8192];

  while (!killed && (out_read.fd >= 0 || err_read.fd >= 0)) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_read.fd >= 0) fds[n++] = {out_read.fd, POLLIN, 0};
    if (err_read.fd >= 0) fds[n++] = {err_read.fd, POLLIN, 0};
    // Less than one millisecond left truncates to 0 and counts as timed out; the poll wait is
    // capped at 2^30 ms so the int cast cannot overflow.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill_child();
      break;
    }
    int pr = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      read_error = RunSyncError{Kind::Read, errno_text(errno)};
      kill_child();
      break;
    }
    for (nfds_t i = 0; i < n && !killed; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = fds[i].fd == out_read.fd ? out_read : err_read;
      std::string& sink = fds[i].fd == out_read.fd ? result.out : result.err;
      // Read at most one byte beyond the limit: enough to know it was passed.
      std::size_t room = options.max_output + 1 - sink.size();
      // sink never stays above max_output, so room is at least 1: with max_output 10 and 10 bytes
      // held, one more byte is read, making 11, and the check below trims back to 10, flags the
      // overflow and kills the child.
      ssize_t got = ::read(fd.fd, buf, std::min(sizeof buf, room));
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        read_error = RunSyncError{Kind::Read, errno_text(errno)};
        kill_child();
        break;
      }
      // End of file closes that descriptor; the loop ends once both are closed.
      if (got == 0) {
        fd.reset();
        continue;
      }
      sink.append(buf, static_cast<std::size_t>(got));
      if (sink.size() > options.max_output) {
        sink.resize(options.max_output);
        result.output_exceeded = true;
        kill_child();
      }
    }
  }

  // The pipes are closed; a child that lingers after closing them still gets
  // only what is left of the time-out.
  int status = 0;
  if (!killed) {
    // The child usually exits right after closing its output: poll its state
    // with a short, growing pause rather than one long sleep.
    useconds_t pause = 10;
    for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return std::unexpected(RunSyncError{Kind::Wait, errno_text(errno)});
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        kill_child();
        break;
      }
      ::usleep(pause);
      // Pauses run 10, 20, 40 µs and so on, up to 5 ms each.
      pause = std::min<useconds_t>(pause * 2, 5000);
    }
  }
  // SIGKILL cannot be caught or ignored, so after killing, a blocking wait is used.
  if (killed && !wait_child(pid, status)) {
    return std::unexpected(RunSyncError{Kind::Wait, errno_text(errno)});
  }
  // A read error is returned only after the child has been reaped.
  if (read_error) return std::unexpected(*read_error);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace platform
