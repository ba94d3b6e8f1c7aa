/*
 * Starts child processes with posix_spawnp, sending each standard stream to the parent's own, a
 * pipe or /dev/null, and returns a Child that owns the pid and the parent's ends of any pipes.
 * try_wait polls with a non-blocking waitpid and caches the status; once it is cached, id, kill
 * and kill_group no longer touch the pid, which the system may have reused. A Child destroyed
 * while its process may still run sends it SIGKILL and, if it cannot be reaped at once, queues the
 * pid in a process-wide list that spawn and try_wait retry through reap_dropped_children.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace platform::process {
namespace {

std::mutex& dropped_mutex() {
  static std::mutex m;
  return m;
}
std::vector<pid_t>& dropped_pids() {
  static std::vector<pid_t> pids;
  return pids;
}

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Both ends are close-on-exec so other children never inherit them; the copies dup2 places on 0, 1
// or 2 in the child lose that flag, so the child keeps only those.
struct Pipe {
  int read = -1;
  int write = -1;
  std::error_code open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, std::system_category()};
    read = fds[0];
    write = fds[1];
    return {};
  }
  void close_all() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

class SpawnResources {
 public:
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

std::expected<Child, std::error_code> Child::spawn(const SpawnOptions& options) {
  reap_dropped_children();

  Pipe in, out, err;
  auto cleanup = [&] {
    in.close_all();
    out.close_all();
    err.close_all();
  };
  SpawnResources r;
  // child_reads picks the end the child gets: the read end for stdin, the write end for stdout and
  // stderr. Any mode other than Pipe or Null adds no action, so the child keeps the parent's
  // descriptor.
  struct Stream {
    Stdio mode;
    Pipe* pipe;
    int target;
    bool child_reads;
  } streams[] = {{options.stdin_mode, &in, 0, true},
                 {options.stdout_mode, &out, 1, false},
                 {options.stderr_mode, &err, 2, false}};
  for (auto& s : streams) {
    if (s.mode == Stdio::Pipe) {
      if (auto ec = s.pipe->open()) {
        cleanup();
        return std::unexpected(ec);
      }
      posix_spawn_file_actions_adddup2(&r.actions, s.child_reads ? s.pipe->read : s.pipe->write,
                                       s.target);
    } else if (s.mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&r.actions, s.target, "/dev/null",
                                       s.child_reads ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&r.actions, options.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  // The child starts with no signals blocked, whatever the calling thread blocks.
  posix_spawnattr_setsigmask(&r.attr, &empty);
  // Dispositions we set (an ignored SIGPIPE above all) must not leak into
  // the child.
  sigset_t defaults;
  sigfillset(&defaults);
  // SIGKILL and SIGSTOP cannot have their disposition changed, so they are left out.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&r.attr, &defaults);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its pid, which kill_group
    // signals as -pid.
    posix_spawnattr_setpgroup(&r.attr, 0);
  }
  posix_spawnattr_setflags(&r.attr, flags);

  std::vector<std::string> argv_store;
  argv_store.reserve(options.args.size() + 1);
  argv_store.push_back(options.program);
  for (const auto& a : options.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (options.env) {
    // A given env replaces the inherited environment rather than adding to it.
    for (const auto& [name, value] : *options.env) env_store.push_back(name + "=" + value);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, options.program.c_str(), &r.actions, &r.attr, argv.data(), env_ptr);
  if (rc != 0) {
    cleanup();
    return std::unexpected(std::error_code(rc, std::system_category()));
  }

  Child child;
  child.pid_ = pid;
  child.own_group_ = options.new_process_group;
  // The parent closes the child's ends; a write end left open here would keep reads on stdout or
  // stderr from ever seeing end of file.
  if (in.read >= 0) {
    ::close(in.read);
    child.stdin_fd_ = in.write;
  }
  if (out.write >= 0) {
    ::close(out.write);
    child.stdout_fd_ = out.read;
  }
  if (err.write >= 0) {
    ::close(err.write);
    child.stderr_fd_ = err.read;
  }
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  close_fds();
  if (pid_ <= 0 || status_) return;
  // If signalling the group fails, the pid alone is tried. SIGKILL arrives asynchronously, so the
  // one non-blocking wait may still find the process running, and then the pid is left for
  // reap_dropped_children.
  if (kill_group(SIGKILL)) kill(SIGKILL);
  if (try_wait()) return;
  std::lock_guard lock(dropped_mutex());
  dropped_pids().push_back(pid_);
}

void Child::close_fds() {
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::optional<pid_t> Child::id() const {
  if (pid_ <= 0 || status_) return std::nullopt;
  return pid_;
}

// The caller now owns the descriptor and must close it; the Child sets its copy to -1.
int Child::take_stdin() { return std::exchange(stdin_fd_, -1); }
int Child::take_stdout() { return std::exchange(stdout_fd_, -1); }
int Child::take_stderr() { return std::exchange(stderr_fd_, -1); }

std::error_code Child::kill_group(int signal) {
  if (pid_ <= 0 || status_) return {ESRCH, std::system_category()};
  const pid_t target = own_group_ ? -pid_ : pid_;
  if (::kill(target, signal) != 0) return {errno, std::system_category()};
  return {};
}

std::error_code Child::kill(int signal) {
  if (pid_ <= 0 || status_) return {ESRCH, std::system_category()};
  if (::kill(pid_, signal) != 0) return {errno, std::system_category()};
  return {};
}

std::optional<ExitStatus> Child::try_wait() {
  reap_dropped_children();
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Zero means still running and leaves the status unset; ECHILD records an empty status so the
  // Child counts as finished and its destructor leaves the pid alone.
  if (r == pid_) {
    status_ = decode(raw);
  } else if (r < 0 && errno == ECHILD) {
    status_ = ExitStatus{};  // reaped elsewhere; the status is unknown
  }
  return status_;
}

// Splits at the first '=', so "A=b=c" becomes ("A", "b=c"); entries without '=' are skipped.
EnvList env_list(const Environment& env) {
  EnvList out;
  for (const auto& entry : env.entries()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

EnvList current_environment() { return env_list(process_environment()); }

// Writing to a closed pipe then fails with EPIPE instead of ending the process; spawn resets the
// disposition for children.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

void reap_dropped_children() {
  std::lock_guard lock(dropped_mutex());
  auto& pids = dropped_pids();
  std::erase_if(pids, [](pid_t pid) {
    int raw = 0;
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    // A pid leaves the list once reaped or once waitpid reports it is no longer a child; one still
    // running stays.
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

}  // namespace platform::process
