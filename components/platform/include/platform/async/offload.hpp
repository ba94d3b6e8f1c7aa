#pragma once
// Blocking work (file I/O, name resolution, image work) runs on a small
// process-wide thread pool while the calling coroutine waits without holding
// its io thread. A cancelled caller is released at once: the work, already
// running, finishes on its own and its result is dropped; work that has not
// started yet by then is skipped.
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async/core.hpp"
#include "platform/async/oneshot.hpp"

namespace platform::async {

namespace detail {
// Queues `job` on the pool.
void post_blocking(std::move_only_function<void()> job);
}  // namespace detail

// Threads in the pool.
std::size_t offload_threads();

// Call it with a named callable when it captures anything that needs
// destroying: g++ 12 destroys a lambda (or any aggregate) temporary inside a
// co_await expression twice.
template <class F>
Task<std::decay_t<std::invoke_result_t<F&>>> offload(F work) {
  using R = std::decay_t<std::invoke_result_t<F&>>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Result = std::variant<Value, std::exception_ptr>;
  auto [tx, rx] = make_oneshot<Result>();
  detail::post_blocking([work = std::move(work), tx = std::move(tx)]() mutable {
    if (tx.is_closed()) return;  // the caller gave up before the work began
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        tx.send(Result(std::in_place_index<0>));
      } else {
        tx.send(Result(std::in_place_index<0>, work()));
      }
    } catch (...) {
      tx.send(Result(std::in_place_index<1>, std::current_exception()));
    }
  });
  auto got = co_await rx.recv();
  if (!got) throw std::runtime_error("offloaded work was dropped");
  if (got->index() == 1) std::rethrow_exception(std::get<1>(*got));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*got));
}

}  // namespace platform::async
