#pragma once
// Runs one coroutine to completion on a private io_context, with a guard so a
// test that would hang fails instead.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/clock.hpp"

// ASSERT_* cannot be used inside a coroutine; these end it with co_return.
#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace async_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Spawns `make()` on `io` and lets `drive(finished)` run the context; returns
// the coroutine's value, rethrows what escaped it.
template <class F, class Drive>
auto run_on(asio::io_context& io, F&& make, Drive drive) {
  using Awaitable = decltype(make());
  using T = typename Awaitable::value_type;
  std::exception_ptr error;
  bool finished = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, make(), [&](std::exception_ptr e) {
      error = e;
      finished = true;
    });
    drive(finished);
    if (!finished) throw std::runtime_error("coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out.emplace(std::move(v));
      finished = true;
    });
    drive(finished);
    if (!finished) throw std::runtime_error("coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

// In real time, for coroutines that wait on real events only.
template <class F>
auto run(F&& make, std::chrono::milliseconds guard = 10s) {
  asio::io_context io;
  return run_on(io, std::forward<F>(make), [&](const bool&) { io.run_for(guard); });
}

// On virtual time: whenever nothing is ready to run, `clock` moves straight to
// the next deadline, so sleeps and time-outs cost no real time.
template <class F>
auto run(platform::async::VirtualTime& clock, F&& make) {
  asio::io_context io;
  return run_on(io, std::forward<F>(make),
                [&](const bool& finished) { clock.run_until(io, [&] { return finished; }); });
}

}  // namespace async_test
