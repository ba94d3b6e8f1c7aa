#pragma once
// Time limits as races: the operation against a sleep on a TimeSource. The
// loser is cancelled and awaited, so when the limit wins the operation has
// stopped. An exception from the operation reaches the caller at once (it is
// not mistaken for the limit), and cancelling the caller cancels both.
#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "platform/async/clock.hpp"

namespace platform::async {

struct TimedOut {};

template <class T>
Task<std::expected<T, TimedOut>> timeout_at(TimeSource& clock, Clock::time_point deadline, Task<T> op) {
  namespace ex = asio::experimental;
  const auto executor = co_await asio::this_coro::executor;
  auto group = ex::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                       asio::co_spawn(executor, clock.wait_until(deadline), asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, clock_error, reached] = co_await group.async_wait(ex::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (op_error) std::rethrow_exception(op_error);
      co_return std::expected<void, TimedOut>{};
    }
    if (clock_error) std::rethrow_exception(clock_error);
    if (!reached) detail::throw_aborted();
    co_return std::unexpected(TimedOut{});
  } else {
    auto [order, op_error, value, clock_error, reached] =
        co_await group.async_wait(ex::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (op_error) std::rethrow_exception(op_error);
      co_return std::move(value);
    }
    if (clock_error) std::rethrow_exception(clock_error);
    if (!reached) detail::throw_aborted();
    co_return std::unexpected(TimedOut{});
  }
}

template <class T>
Task<std::expected<T, TimedOut>> timeout(TimeSource& clock, Clock::duration limit, Task<T> op) {
  return timeout_at(clock, deadline_after(clock.now(), limit), std::move(op));
}

template <class T>
Task<std::expected<T, TimedOut>> timeout_at(Clock::time_point deadline, Task<T> op) {
  return timeout_at(system_time(), deadline, std::move(op));
}

template <class T>
Task<std::expected<T, TimedOut>> timeout(Clock::duration limit, Task<T> op) {
  return timeout(system_time(), limit, std::move(op));
}

}  // namespace platform::async
