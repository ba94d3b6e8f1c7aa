#pragma once
// Multi-producer, single-consumer channels, bounded or unbounded.
//
// - The receiver sees the channel closed once every sender is gone and the
//   buffer is drained (recv() yields nullopt).
// - Senders see it closed once the receiver is gone or closed it; send() and
//   try_send() then hand the value back.
// - try_send() tells a full channel from a closed one.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/core.hpp"

namespace platform::async {

template <class T>
struct SendError {
  T value;  // the value that could not be delivered
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
  bool is_full() const { return kind == Kind::Full; }
  bool is_closed() const { return kind == Kind::Closed; }
};

enum class TryRecvError { Empty, Disconnected };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_open = true;
  WaitQueue receivers;  // the receiver waiting for a value or the close
  WaitQueue senders_waiting;  // senders waiting for room or the close

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room in a bounded channel; fails when the receiver is gone.
  Task<std::expected<void, SendError<T>>> send(T value) {
    auto& s = *state_;
    bool delivered = false;
    co_await detail::wait_until(s.mutex, s.senders_waiting, [&] {
      if (!s.receiver_open) return true;
      if (s.full()) return false;
      s.queue.push_back(std::move(value));
      delivered = true;
      s.receivers.notify_all();
      return true;
    });
    if (!delivered) co_return std::unexpected(SendError<T>{std::move(value)});
    co_return std::expected<void, SendError<T>>{};
  }

  // Never waits.
  std::expected<void, TrySendError<T>> try_send(T value) {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.receiver_open)
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    if (s.full())
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    s.queue.push_back(std::move(value));
    s.receivers.notify_all();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }
  // Values buffered and not yet received.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  bool valid() const { return static_cast<bool>(state_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->receivers.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, or nullopt once the buffer is empty and every sender is
  // gone (or the receiver closed the channel).
  Task<std::optional<T>> recv() {
    auto& s = *state_;
    std::optional<T> out;
    co_await detail::wait_until(s.mutex, s.receivers, [&] {
      if (!s.queue.empty()) {
        out.emplace(std::move(s.queue.front()));
        s.queue.pop_front();
        s.senders_waiting.notify_all();
        return true;
      }
      return s.senders == 0 || !s.receiver_open;
    });
    co_return out;
  }

  std::expected<T, TryRecvError> try_recv() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.queue.empty()) {
      T v = std::move(s.queue.front());
      s.queue.pop_front();
      s.senders_waiting.notify_all();
      return v;
    }
    if (s.senders == 0 || !s.receiver_open) return std::unexpected(TryRecvError::Disconnected);
    return std::unexpected(TryRecvError::Empty);
  }

  // Waits until recv() would not wait (a value is there or the channel is
  // closed) without taking anything: safe to race against other events.
  Task<void> wait_readable() {
    auto& s = *state_;
    co_await detail::wait_until(s.mutex, s.receivers, [&] {
      return !s.queue.empty() || s.senders == 0 || !s.receiver_open;
    });
  }

  // Refuses further sends; values already buffered can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    state_->senders_waiting.notify_all();
    state_->receivers.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  bool valid() const { return static_cast<bool>(state_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      dropped.swap(state_->queue);
      state_->senders_waiting.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 makes the channel unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace platform::async
