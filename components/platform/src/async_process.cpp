#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "async_process_internal.hpp"
#include "platform/async/process.hpp"
#include "platform/async/timeout.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> pidfd_enabled{true};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (!pidfd_enabled.load(std::memory_order_relaxed)) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Where nothing signals the change, the state is polled on the real clock:
// it is a real process being watched, whatever clock the caller's limits
// run on.
constexpr Clock::duration kFirstPoll = 1ms;
constexpr Clock::duration kLongestPoll = 50ms;

Task<process::ExitStatus> poll_reap(process::Child& child) {
  auto interval = kFirstPoll;
  for (;;) {
    if (auto s = child.try_wait()) co_return *s;
    co_await sleep_for(system_time(), interval);
    interval = std::min(interval * 2, kLongestPoll);
  }
}

// True while some process of the group is alive. A zombie does not count: a
// member that outlived the child is reparented, and its new parent may be
// slow to reap it.
bool group_alive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return errno == EPERM;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool alive = false;
  char path[sizeof("/proc//stat") + sizeof(dirent::d_name)];
  char stat[512];
  while (!alive) {
    const dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    const std::size_t n = std::fread(stat, 1, sizeof stat - 1, f);
    std::fclose(f);
    const std::string_view line(stat, n);
    // "pid (comm) state ppid pgrp ..."; comm may hold anything, so parse
    // from the last parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string_view::npos || close + 2 >= line.size()) continue;
    const char state = line[close + 2];
    auto rest = line.substr(close + 3);
    // Skip ppid to reach pgrp.
    auto space = rest.find(' ', 1);
    if (space == std::string_view::npos) continue;
    rest = rest.substr(space + 1);
    pid_t pgrp = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), pgrp);
    alive = pgrp == pgid && state != 'Z' && state != 'X';
  }
  ::closedir(proc);
  return alive;
}

Task<void> group_gone(pid_t pgid) {
  auto interval = kFirstPoll;
  while (group_alive(pgid)) {
    co_await sleep_for(system_time(), interval);
    interval = std::min(interval * 2, kLongestPoll);
  }
}

}  // namespace

namespace detail {
void use_pidfd(bool on) { pidfd_enabled.store(on, std::memory_order_relaxed); }
}  // namespace detail

Task<process::ExitStatus> reap(process::Child& child) {
  if (auto s = child.try_wait()) co_return *s;
  if (!child.id()) throw std::invalid_argument("no child process to reap");
  const int fd = open_pidfd(*child.id());
  if (fd < 0) co_return co_await poll_reap(child);
  asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, fd);
  auto [ec] = co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) detail::throw_aborted();
  if (auto s = child.try_wait()) co_return *s;
  // Readable yet not reapable, or the wait failed: poll rather than spin.
  co_return co_await poll_reap(child);
}

Task<std::optional<process::ExitStatus>> wait_exit(TimeSource& clock, process::Child& child,
                                                   Clock::duration limit) {
  auto status = co_await timeout(clock, limit, reap(child));
  if (!status) co_return std::nullopt;
  co_return *status;
}

Task<std::optional<process::ExitStatus>> wait_exit(process::Child& child, Clock::duration limit) {
  return wait_exit(system_time(), child, limit);
}

Task<GroupEnd> terminate_group(TimeSource& clock, process::Child& child, Clock::duration grace) {
  GroupEnd end;
  if (!child.id() && !child.exit_status()) co_return end;  // no process was ever there
  const auto deadline = deadline_after(clock.now(), grace);
  const auto group = child.group_id();
  if (child.exit_status()) {
    end.status = child.exit_status();
    if (group && group_alive(*group)) ::kill(-*group, SIGTERM);  // members that outlived it
  } else {
    (void)child.kill_group(SIGTERM);
    auto status = co_await timeout_at(clock, deadline, reap(child));
    if (!status) {
      end.killed = true;
      (void)child.kill_group(SIGKILL);
      auto killed = co_await timeout(clock, grace, reap(child));
      if (killed) end.status = *killed;
      co_return end;
    }
    end.status = *status;
  }
  if (group && group_alive(*group)) {
    auto gone = co_await timeout_at(clock, deadline, group_gone(*group));
    if (!gone) {
      end.killed = true;
      ::kill(-*group, SIGKILL);
    }
  }
  co_return end;
}

}  // namespace platform::async
