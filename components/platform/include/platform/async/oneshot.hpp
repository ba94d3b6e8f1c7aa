/*
 * A single-use channel built on one shared OneshotState that make_oneshot hands to both ends. The
 * sender stores the value or, on send or destruction, marks itself gone; either way it wakes any
 * receiver suspended in recv() through the shared WaitQueue. The receiver takes the value under
 * the mutex, and on destruction marks itself gone so that a later send() returns false and
 * is_closed() turns true. Each end drops its state pointer once released, so whichever end is
 * destroyed last frees the state.
 */
#pragma once
// A single-use channel: one value from one sender to one receiver. The
// receiver sees a sender dropped without sending; the sender sees a receiver
// that is gone.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/core.hpp"

namespace platform::async {

struct OneshotDropped {};  // the sender went away without a value

enum class OneshotTryRecvError { Empty, Dropped };

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitQueue waiters;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; false when the receiver is gone (the value is dropped)
  // or when this sender was used already.
  bool send(T value) {
    if (!state_) return false;
    // Moving the state out empties this sender, so a second send() returns false and the
    // destructor's release() finds nothing to do; sender_gone is set here instead.
    auto s = std::move(state_);
    std::lock_guard lock(s->mutex);
    s->sender_gone = true;
    // The value is never stored; it is destroyed with the parameter when send() returns.
    if (s->receiver_gone) return false;
    s->value.emplace(std::move(value));
    s->waiters.notify_all();
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }
  bool valid() const { return static_cast<bool>(state_); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  // Only a sender that never sent gets here with a state. The wake-up makes a suspended recv() see
  // sender_gone without a value and report OneshotDropped.
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->waiters.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Requires a receiver made by make_oneshot. A stored value wins over sender_gone, which send()
  // always sets too: after send() then the sender's destruction, recv() still returns the value.
  Task<std::expected<T, OneshotDropped>> recv() {
    auto& s = *state_;
    std::optional<T> out;
    co_await detail::wait_until(s.mutex, s.waiters, [&] {
      if (s.value) {
        out = std::move(s.value);
        // Moving out of an optional leaves it engaged; the reset makes a second recv() report
        // Dropped instead of yielding a moved-from value.
        s.value.reset();
        return true;
      }
      return s.sender_gone;
    });
    if (!out) co_return std::unexpected(OneshotDropped{});
    co_return std::move(*out);
  }

  std::expected<T, OneshotTryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    if (state_->sender_gone) return std::unexpected(OneshotTryRecvError::Dropped);
    return std::unexpected(OneshotTryRecvError::Empty);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      // The value is moved out under the lock and destroyed only when `dropped` leaves scope,
      // after the mutex is unlocked.
      dropped = std::move(state_->value);
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace platform::async
