#pragma once
// Child processes: started with posix_spawn in a process group of their own,
// with a chosen environment and working directory and piped standard streams.
// A Child owns its process: dropping it kills the whole group with SIGKILL and
// reaps the process when it can; what cannot be reaped at once is reaped by a
// later sweep, never left as a zombie for good.
#include <sys/types.h>

#include <csignal>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/environment.hpp"

namespace platform::process {

using EnvList = std::vector<std::pair<std::string, std::string>>;

enum class Stdio { Inherit, Pipe, Null };

struct SpawnOptions {
  std::string program;  // looked up on the search path when it has no slash
  std::vector<std::string> args;  // arguments after the program name
  std::optional<EnvList> env;      // the whole environment; nullopt inherits ours
  std::optional<std::string> cwd;  // nullopt inherits ours
  Stdio stdin_mode = Stdio::Pipe;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Inherit;
  bool new_process_group = true;  // group id = the child's pid
};

struct ExitStatus {
  int code = -1;   // exit code, -1 when ended by a signal
  int signal = 0;  // terminating signal, 0 when it exited
  bool success() const { return code == 0; }
};

class Child {
 public:
  static std::expected<Child, std::error_code> spawn(const SpawnOptions& options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the group (SIGKILL) unless the process was reaped, then reaps it
  // without waiting when possible.
  ~Child();

  // The process id while the process is not reaped; nullopt after.
  std::optional<pid_t> id() const;
  bool in_own_group() const { return own_group_; }
  // The id of the child's own process group, kept after the child is reaped
  // (other members may outlive it); nullopt when it shares our group.
  std::optional<pid_t> group_id() const {
    if (!own_group_ || pid_ <= 0) return std::nullopt;
    return pid_;
  }

  // The parent's ends of the pipes; the caller takes ownership (-1 when the
  // stream was not piped or was taken already).
  int take_stdin();
  int take_stdout();
  int take_stderr();

  // Signals the whole process group (or the process alone when it shares our
  // group). Fails with ESRCH once the process was reaped.
  std::error_code kill_group(int signal = SIGKILL);
  // Signals only the process.
  std::error_code kill(int signal = SIGKILL);

  // Reaps the process if it has exited; never waits.
  std::optional<ExitStatus> try_wait();
  // The exit status once reaped.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  void close_fds();
  pid_t pid_ = -1;
  bool own_group_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// The variables of `env` as (name, value) pairs, in order.
EnvList env_list(const Environment& env);
// The same for the environment of this process.
EnvList current_environment();

// A writer to a closed pipe must get an error, not a signal that ends the
// program. Idempotent.
void ignore_sigpipe();

// Reaps children that were dropped before they could be reaped.
void reap_dropped_children();

}  // namespace platform::process
