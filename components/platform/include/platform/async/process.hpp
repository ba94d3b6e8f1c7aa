#pragma once
// Waiting for a child process without blocking the io thread: the process is
// polled with a non-blocking reap, so no process-wide SIGCHLD handler is
// needed.
#include <chrono>
#include <optional>

#include "platform/async/clock.hpp"
#include "platform/process.hpp"

namespace platform::async {

// The exit status once the child is reaped, or nullopt when `limit` passes
// first.
inline Task<std::optional<process::ExitStatus>> wait_exit(
    TimeSource& clock, process::Child& child, Clock::duration limit,
    Clock::duration poll = std::chrono::milliseconds(10)) {
  const auto deadline = deadline_after(clock.now(), limit);
  for (;;) {
    if (auto s = child.try_wait()) co_return s;
    const auto now = clock.now();
    if (now >= deadline) co_return std::nullopt;
    co_await clock.sleep_until(std::min(deadline, deadline_after(now, poll)));
  }
}

inline Task<std::optional<process::ExitStatus>> wait_exit(
    process::Child& child, Clock::duration limit,
    Clock::duration poll = std::chrono::milliseconds(10)) {
  return wait_exit(system_time(), child, limit, poll);
}

}  // namespace platform::async
