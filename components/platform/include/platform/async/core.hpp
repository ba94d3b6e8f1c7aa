#pragma once
// Foundations of the async kit: the coroutine type, the executor alias and the
// wait queue that every primitive suspends its waiters on.
//
// A waiter is a steady_timer that never expires by itself; waking it moves its
// expiry into the past. Because a timer wait honours per-operation
// cancellation, every wait of the kit can be abandoned by a race (a time-out)
// or by aborting the task that waits: nothing here can hang a cancelled task.
//
// Primitives may be touched from any thread (their state sits behind a mutex),
// but a wake-up is delivered through the waiter's own executor, so each
// coroutine must run on a single-threaded context (the rule of this project:
// one io_context thread runs the logic).
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

namespace detail {

struct Waiter {
  explicit Waiter(const Executor& ex) : timer(ex, Clock::time_point::max()) {}
  asio::steady_timer timer;
  bool notified = false;  // guarded by the owning primitive's mutex
};
using WaiterPtr = std::shared_ptr<Waiter>;

// The waiters of one condition. Every member is called with the owner's mutex
// held.
class WaitQueue {
 public:
  WaiterPtr add(const Executor& ex) {
    auto w = std::make_shared<Waiter>(ex);
    waiters_.push_back(w);
    return w;
  }
  void remove(const WaiterPtr& w) {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }
  // Wakes every waiter; each one re-checks its condition.
  void notify_all() {
    for (auto& w : waiters_) {
      w->notified = true;
      asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(Clock::time_point::min()); });
    }
    waiters_.clear();
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<WaiterPtr> waiters_;
};

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Suspends until `attempt()` returns true. `attempt` runs with `mutex` held, so
// it may both test and act (take a value, a permit) atomically. A cancelled
// wait throws operation_aborted, as every Asio operation does.
template <class Attempt>
Task<void> wait_until(std::mutex& mutex, WaitQueue& queue, Attempt attempt) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    WaiterPtr waiter;
    {
      std::lock_guard lock(mutex);
      if (attempt()) co_return;
      waiter = queue.add(ex);
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    bool notified = false;
    {
      std::lock_guard lock(mutex);
      notified = waiter->notified;
      queue.remove(waiter);
    }
    if (!notified) throw_aborted();
  }
}

}  // namespace detail

// On the real clock (see clock.hpp).
Task<void> sleep_for(Clock::duration d);

}  // namespace platform::async
