/*
 * Provides two time sources: a real one built on an asio steady timer, and VirtualTime, whose
 * clock moves only when a caller advances it or drives a context. VirtualTime keeps its sleepers
 * in a multimap ordered by deadline, guarded by mutex_. fire_next wakes the earliest group by
 * setting notified and cancelling each waiter's timer. The woken wait_until then reports true when
 * it was fired and false when it was cancelled some other way. advance and run_until call
 * fire_next in a loop, interleaved with polls of an io_context when one is given.
 */
#include <boost/asio/io_context.hpp>

#include "platform/async/clock.hpp"

namespace platform::async {
namespace {

class SystemTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }

  // Yields true when the timer reached the deadline, and false when the wait ended with an error
  // such as cancellation.
  Task<bool> wait_until(Clock::time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
};

}  // namespace

TimeSource& system_time() {
  // A function-local static, built once on first call and shared by every caller.
  static SystemTime clock;
  return clock;
}

Task<void> sleep_for(Clock::duration d) { return sleep_for(system_time(), d); }

Clock::time_point VirtualTime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Task<bool> VirtualTime::wait_until(Clock::time_point deadline) {
  const auto ex = co_await asio::this_coro::executor;
  detail::WaiterPtr waiter;
  std::multimap<Clock::time_point, detail::WaiterPtr>::iterator entry;
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    // A deadline at or before virtual now is due at once; for example, with now_ at 10s a deadline
    // of 10s counts as due.
    due = deadline <= now_;
    if (!due) {
      waiter = std::make_shared<detail::Waiter>(ex);
      // Equal deadlines keep their insertion order in the multimap. The iterator stays valid while
      // other entries are inserted or erased, so it can be erased after the wait.
      entry = sleepers_.emplace(deadline, waiter);
    }
  }
  if (due) {
    // Still a turn of the context, as a real timer that is due already
    // gives: a loop of due sleeps must not starve the others.
    co_await asio::post(ex, asio::use_awaitable);
    co_return true;
  }
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Taken under the same mutex that fire_next holds when it sets notified and erases, so the erase
  // below cannot race with a firing.
  std::lock_guard lock(mutex_);
  // A fired sleeper was taken out of the table by fire_next; only a cancelled
  // one is still there (and its iterator still valid).
  if (!waiter->notified) sleepers_.erase(entry);
  co_return waiter->notified;
}

// Wakes every sleeper that shares the earliest deadline, provided it is no later than limit, and
// moves virtual now up to that deadline, never back. Returns false when nothing sleeps or the
// earliest deadline is past the limit, which ends the callers' loops.
bool VirtualTime::fire_next(Clock::time_point limit) {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return false;
  const auto deadline = sleepers_.begin()->first;
  if (deadline > limit) return false;
  if (deadline > now_) now_ = deadline;
  auto end = sleepers_.upper_bound(deadline);
  for (auto it = sleepers_.begin(); it != end; ++it) {
    auto& w = it->second;
    w->notified = true;
    // The cancel is posted to the timer's own executor rather than called here, under the lock,
    // from whatever thread calls fire_next.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
  sleepers_.erase(sleepers_.begin(), end);
  return true;
}

void VirtualTime::advance(Clock::duration d) {
  const auto target = deadline_after(now(), d);
  // Fires groups in deadline order up to target; the woken coroutines run only when their context
  // is next run.
  while (fire_next(target)) {
  }
  std::lock_guard lock(mutex_);
  // The clock reaches target even with no sleepers; for example, advancing 3s from 5s gives 8s.
  if (target > now_) now_ = target;
}

void VirtualTime::advance(asio::io_context& io, Clock::duration d) {
  const auto target = deadline_after(now(), d);
  // Polling before each fire_next lets woken coroutines run and register new sleeps that may fall
  // inside the window, so chained sleeps complete in one call.
  do {
    io.restart();
    io.poll();
  } while (fire_next(target));
  {
    std::lock_guard lock(mutex_);
    if (target > now_) now_ = target;
  }
  // Runs the handlers made ready by the last firing and by the final time jump.
  io.restart();
  io.poll();
}

// Virtual time jumps to the next deadline whenever the context has nothing ready, so only waits
// for real events use up real_guard. Returns false on giving up.
bool VirtualTime::run_until(asio::io_context& io, const std::function<bool()>& done,
                            std::chrono::milliseconds real_guard) {
  const auto give_up = std::chrono::steady_clock::now() + real_guard;
  for (;;) {
    io.restart();
    io.poll();
    if (done()) return true;
    if (fire_next(Clock::time_point::max())) continue;
    // Nothing is ready and nothing sleeps: only a real event can move on.
    if (std::chrono::steady_clock::now() >= give_up) return false;
    io.restart();
    // Blocks for at most one real handler until give_up. If none ran, the context stopped and
    // done() is still false, nothing else can make progress.
    if (io.run_one_until(give_up) == 0 && io.stopped() && !done()) return false;
  }
}

std::size_t VirtualTime::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

// The first multimap entry holds the earliest deadline.
std::optional<Clock::time_point> VirtualTime::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

}  // namespace platform::async
