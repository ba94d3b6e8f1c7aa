#pragma once
// Fan-out channel with a fixed number of slots. Every receiver sees every value
// sent after it subscribed; a receiver that falls more than `capacity` values
// behind loses the oldest ones and is told how many on its next receive.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/core.hpp"

namespace platform::async {

struct BroadcastRecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind;
  std::uint64_t lagged = 0;  // values lost, for Lagged
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> ring;          // values with sequence numbers [first_seq, next_seq)
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitQueue waiters;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  Task<std::expected<T, BroadcastRecvError>> recv() {
    auto& s = *state_;
    std::optional<std::expected<T, BroadcastRecvError>> out;
    co_await detail::wait_until(s.mutex, s.waiters, [&] {
      auto r = take_locked();
      if (!r && r.error().kind == BroadcastRecvError::Kind::Empty) return false;
      out.emplace(std::move(r));
      return true;
    });
    co_return std::move(*out);
  }

  // Never waits; Empty when nothing new is there.
  std::expected<T, BroadcastRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {}

  std::expected<T, BroadcastRecvError> take_locked() {
    auto& s = *state_;
    if (next_ < s.first_seq) {
      const auto lost = s.first_seq - next_;
      next_ = s.first_seq;
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, lost});
    }
    if (next_ < s.next_seq) {
      T v = s.ring[static_cast<std::size_t>(next_ - s.first_seq)];
      ++next_;
      return v;
    }
    if (s.senders == 0) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
    return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Empty});
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.notify_all();
  }

  // Returns the number of receivers the value reached (0: it was discarded).
  std::size_t send(T value) {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.receivers == 0) return 0;
    s.ring.push_back(std::move(value));
    ++s.next_seq;
    if (s.ring.size() > s.capacity) {
      s.ring.pop_front();
      ++s.first_seq;
    }
    s.waiters.notify_all();
    return s.receivers;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace platform::async
