#pragma once
// A single value that one sender updates and any number of receivers observe.
// changed() waits for a value newer than the last one the receiver saw and
// fails once the sender is gone.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/core.hpp"

namespace platform::async {

struct WatchClosed {};

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitQueue waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A copy of the current value; marks it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // A copy of the current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  // Waits for an unseen value (and marks it seen); WatchClosed when the sender
  // is gone and nothing new is left.
  Task<std::expected<void, WatchClosed>> changed() {
    auto& s = *state_;
    bool fresh = false;
    co_await detail::wait_until(s.mutex, s.waiters, [&] {
      if (s.version != seen_) {
        seen_ = s.version;
        fresh = true;
        return true;
      }
      return !s.sender_alive;
    });
    if (!fresh) co_return std::unexpected(WatchClosed{});
    co_return std::expected<void, WatchClosed>{};
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.notify_all();
  }

  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.notify_all();
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace platform::async
