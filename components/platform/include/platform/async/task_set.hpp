#pragma once
// A set of spawned tasks whose outcomes are joined one at a time, in the order
// they finish. A task can be aborted (it is cancelled at its current wait);
// an exception that escapes a task is reported as a panic outcome, never
// rethrown into the owner. shutdown() aborts every task and waits, for a
// grace, until they have all ended.
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"
#include "platform/async/timeout.hpp"

namespace platform::async {

using TaskId = std::uint64_t;

template <class T>
struct TaskOutcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  enum class Kind { Done, Aborted, Panic };
  TaskId id = 0;
  Kind kind = Kind::Done;
  std::optional<Value> value;  // Done only
  std::string panic;           // Panic only: what the escaped exception said

  bool done() const { return kind == Kind::Done; }
  bool aborted() const { return kind == Kind::Aborted; }
  bool panicked() const { return kind == Kind::Panic; }
};

template <class T>
class TaskSet {
  using Value = typename TaskOutcome<T>::Value;

  struct Entry {
    asio::cancellation_signal signal;
    bool abort_requested = false;
  };
  struct State {
    std::mutex mutex;
    std::map<TaskId, std::shared_ptr<Entry>> running;
    std::deque<TaskOutcome<T>> finished;
    detail::WaitQueue waiters;
    TaskId next_id = 1;
  };

 public:
  explicit TaskSet(Executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Aborts whatever still runs; outcomes are discarded.
  ~TaskSet() { abort_all(); }

  TaskId spawn(Task<T> task) {
    auto entry = std::make_shared<Entry>();
    TaskId id;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->next_id++;
      state_->running.emplace(id, entry);
    }
    std::weak_ptr<State> weak = state_;
    asio::co_spawn(ex_, wrap(std::move(task)),
                   asio::bind_cancellation_slot(
                       entry->signal.slot(),
                       [weak, id, entry](std::exception_ptr error, Value value) {
                         auto state = weak.lock();
                         if (!state) return;
                         TaskOutcome<T> out;
                         out.id = id;
                         if (!error) {
                           out.kind = TaskOutcome<T>::Kind::Done;
                           out.value.emplace(std::move(value));
                         } else if (entry->abort_requested) {
                           out.kind = TaskOutcome<T>::Kind::Aborted;
                         } else {
                           out.kind = TaskOutcome<T>::Kind::Panic;
                           out.panic = describe(error);
                         }
                         std::lock_guard lock(state->mutex);
                         state->running.erase(id);
                         state->finished.push_back(std::move(out));
                         state->waiters.notify_all();
                       }));
    return id;
  }

  // Requests cancellation of one task; false when it is not running.
  bool abort(TaskId id) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->running.find(id);
      if (it == state_->running.end()) return false;
      entry = it->second;
    }
    cancel(entry);
    return true;
  }

  void abort_all() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& [id, e] : state_->running) entries.push_back(e);
    }
    for (auto& e : entries) cancel(e);
  }

  // Aborts every running task and waits until all have ended, for at most
  // `grace` on `clock`. True when none is left running; the outcomes stay
  // there to be joined (a panic can still be reported).
  Task<bool> shutdown(TimeSource& clock, Clock::duration grace) {
    abort_all();
    auto& s = *state_;
    auto ended = co_await timeout(
        clock, grace, detail::wait_until(s.mutex, s.waiters, [&s] { return s.running.empty(); }));
    co_return ended.has_value();
  }

  // Running tasks plus finished ones not joined yet.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }
  std::size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
  }

  // The next finished task's outcome, waiting when none has finished yet;
  // nullopt when the set is empty.
  Task<std::optional<TaskOutcome<T>>> join_next() {
    auto& s = *state_;
    std::optional<TaskOutcome<T>> out;
    co_await detail::wait_until(s.mutex, s.waiters, [&] {
      if (!s.finished.empty()) {
        out.emplace(std::move(s.finished.front()));
        s.finished.pop_front();
        return true;
      }
      return s.running.empty();
    });
    co_return out;
  }

  // The next finished outcome without waiting.
  std::optional<TaskOutcome<T>> try_join_next() {
    std::lock_guard lock(state_->mutex);
    if (state_->finished.empty()) return std::nullopt;
    auto out = std::move(state_->finished.front());
    state_->finished.pop_front();
    return out;
  }

 private:
  static Task<Value> wrap(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(task);
    }
  }

  static std::string describe(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return "unknown exception";
    }
  }

  void cancel(const std::shared_ptr<Entry>& entry) {
    entry->abort_requested = true;
    // Emitted on the task's executor: the signal is not thread-safe.
    asio::post(ex_, [entry] { entry->signal.emit(asio::cancellation_type::all); });
  }

  Executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::async
