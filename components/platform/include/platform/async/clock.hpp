#pragma once
// Time for the async kit: every wait, time-out, back-off and sleep reads the
// time and sleeps through a TimeSource, so the same code runs on the steady
// clock in the programs and on VirtualTime in tests, where no test has to
// race a real timer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/core.hpp"

namespace boost::asio {
class io_context;
}

namespace platform::async {

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual Clock::time_point now() const = 0;

  // Suspends until `deadline`. A cancelled sleep throws operation_aborted, as
  // every wait of the kit does.
  Task<void> sleep_until(Clock::time_point deadline) {
    // Named first: g++ 12 miscompiles `if (!co_await ...) throw ...;`.
    const bool reached = co_await wait_until(deadline);
    if (!reached) detail::throw_aborted();
  }

  // The same wait without the exception: false when it was cancelled. Races
  // (time-outs) use it, so the loser's cancellation costs no throw.
  virtual Task<bool> wait_until(Clock::time_point deadline) = 0;
};

// The process-wide real steady clock.
TimeSource& system_time();

// `now + d`, held at the end of the clock instead of overflowing (a limit of
// duration::max() means "no limit").
inline Clock::time_point deadline_after(Clock::time_point now, Clock::duration d) {
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

inline Task<void> sleep_for(TimeSource& clock, Clock::duration d) {
  return clock.sleep_until(deadline_after(clock.now(), d));
}

// Time that moves only when a test moves it. It starts at a fixed point; a
// sleeper whose deadline is reached is woken through its own executor, in
// deadline order (sleepers with one deadline in the order they slept).
// Thread-safe like the other primitives of the kit.
class VirtualTime : public TimeSource {
 public:
  static constexpr Clock::time_point kStart = Clock::time_point(std::chrono::hours(24));

  explicit VirtualTime(Clock::time_point start = kStart) : now_(start) {}
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  Clock::time_point now() const override;
  Task<bool> wait_until(Clock::time_point deadline) override;

  // Moves time forward by `d`, waking every sleeper due by then. The woken
  // coroutines run when their executor next runs; sleeps they start then are
  // not fired by this call. Safe to call from inside a coroutine.
  void advance(Clock::duration d);

  // Moves time forward by `d` as real time would pass: between deadlines the
  // io_context runs whatever became ready, so a woken coroutine that sleeps
  // again inside the window is woken again in turn. Call it from outside the
  // io_context (a test body), never from one of its handlers.
  void advance(asio::io_context& io, Clock::duration d);

  // Runs `io` until `done()` holds, moving time straight to the next deadline
  // whenever nothing is ready to run: a test written as one coroutine that
  // sleeps on this clock behaves as it would in real time, instantly. While
  // nothing sleeps, it waits for real events (a child process, another
  // thread) for at most `real_guard`. False when `done()` never held.
  bool run_until(asio::io_context& io, const std::function<bool()>& done,
                 std::chrono::milliseconds real_guard = std::chrono::seconds(10));

  // Sleepers not woken yet, and the earliest of their deadlines.
  std::size_t sleepers() const;
  std::optional<Clock::time_point> next_deadline() const;

 private:
  // Wakes the sleepers of the earliest deadline at or before `limit` and
  // moves time to it; false when there is none.
  bool fire_next(Clock::time_point limit);

  mutable std::mutex mutex_;
  Clock::time_point now_;
  std::multimap<Clock::time_point, detail::WaiterPtr> sleepers_;
};

}  // namespace platform::async
