/*
 * A counting semaphore whose copies share one SemaphoreState. acquire() suspends through
 * wait_until until the pool holds n permits or the semaphore is closed, and it takes the permits
 * under the mutex in the same step. A Permit carries its count and puts it back on destruction or
 * move-assignment, waking every waiter so each one re-checks.
 */
#pragma once
// Counting semaphore for coroutines. Copies share one pool of permits. A closed
// semaphore refuses every acquire, waiting ones included; permits already
// held stay valid.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>

#include "platform/async/core.hpp"

namespace platform::async {

enum class AcquireError { Closed, NoPermits };

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t permits = 0;
  bool closed = false;
  WaitQueue waiters;
};
}  // namespace detail

// Returns its permits to the pool when destroyed.
class Permit {
 public:
  Permit() = default;
  // Zeroing the source's count keeps a moved-from Permit from returning the same permits a second
  // time.
  Permit(Permit&& o) noexcept : state_(std::move(o.state_)), count_(o.count_) { o.count_ = 0; }
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      count_ = o.count_;
      o.count_ = 0;
    }
    return *this;
  }
  ~Permit() { release(); }
  // Keeps the permits out of the pool for good.
  void forget() {
    state_.reset();
    count_ = 0;
  }
  std::size_t count() const { return count_; }

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n) : state_(std::move(s)), count_(n) {}
  void release() {
    if (!state_ || count_ == 0) return;
    std::lock_guard lock(state_->mutex);
    state_->permits += count_;
    // Every waiter wakes and re-checks. With 3 permits free and two waiters each asking for 2, the
    // first to run takes 2 and the second sees 1 and queues again.
    state_->waiters.notify_all();
    state_.reset();
    count_ = 0;
  }
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
    state_->permits = permits;
  }

  Task<std::expected<Permit, AcquireError>> acquire(std::size_t n = 1) {
    auto& s = *state_;
    bool got = false;
    co_await detail::wait_until(s.mutex, s.waiters, [&] {
      // Closure is tested first, so a closed semaphore refuses even while enough permits are free.
      if (s.closed) return true;
      // An n above the permits ever available waits until add_permits or close(); n = 0 always
      // succeeds at once.
      if (s.permits < n) return false;
      s.permits -= n;
      got = true;
      return true;
    });
    if (!got) co_return std::unexpected(AcquireError::Closed);
    co_return Permit(state_, n);
  }

  std::expected<Permit, AcquireError> try_acquire(std::size_t n = 1) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(AcquireError::Closed);
    if (state_->permits < n) return std::unexpected(AcquireError::NoPermits);
    state_->permits -= n;
    return Permit(state_, n);
  }

  void add_permits(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    state_->permits += n;
    state_->waiters.notify_all();
  }

  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
  }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace platform::async
