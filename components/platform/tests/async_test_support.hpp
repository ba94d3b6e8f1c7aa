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

#include "platform/async/core.hpp"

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

template <class F>
auto run(F&& make, std::chrono::milliseconds guard = 10s) {
  asio::io_context io;
  using Awaitable = decltype(make());
  using T = typename Awaitable::value_type;
  std::exception_ptr error;
  bool finished = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, make(), [&](std::exception_ptr e) {
      error = e;
      finished = true;
    });
    io.run_for(guard);
    if (!finished) throw std::runtime_error("coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out.emplace(std::move(v));
      finished = true;
    });
    io.run_for(guard);
    if (!finished) throw std::runtime_error("coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace async_test
