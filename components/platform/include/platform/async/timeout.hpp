#pragma once
// Time limits as races: the operation against a timer. The loser is
// cancelled and awaited, so when the limit wins the operation has stopped.
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/core.hpp"

namespace platform::async {

struct TimedOut {};

template <class T>
Task<std::expected<T, TimedOut>> timeout_at(Clock::time_point deadline, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(result));
  }
}

template <class T>
Task<std::expected<T, TimedOut>> timeout(Clock::duration limit, Task<T> op) {
  return timeout_at(Clock::now() + limit, std::move(op));
}

}  // namespace platform::async
