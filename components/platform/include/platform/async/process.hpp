#pragma once
// Waiting for a child process without blocking the io thread: the process is
// polled with a non-blocking reap, so no process-wide SIGCHLD handler is
// needed.
#include <chrono>
#include <optional>

#include "platform/async/core.hpp"
#include "platform/process.hpp"

namespace platform::async {

// The exit status once the child is reaped, or nullopt when `limit` passes
// first.
inline Task<std::optional<process::ExitStatus>> wait_exit(
    process::Child& child, Clock::duration limit,
    Clock::duration poll = std::chrono::milliseconds(10)) {
  const auto deadline = Clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto s = child.try_wait()) co_return s;
    const auto now = Clock::now();
    if (now >= deadline) co_return std::nullopt;
    timer.expires_at(std::min(deadline, now + poll));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace platform::async
