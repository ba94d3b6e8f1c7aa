#pragma once
// The shutdown signals as an awaitable. From construction on, SIGINT and
// SIGTERM are caught (not fatal) for as long as the watcher lives; a signal
// that arrives while nobody waits is kept for the next wait.
#include <memory>
#include <vector>

#include "platform/async/core.hpp"

namespace platform::async {

class SignalWatcher {
 public:
  explicit SignalWatcher(const Executor& ex);
  SignalWatcher(const Executor& ex, const std::vector<int>& signals);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher();

  // The number of the next signal caught. Cancellable.
  Task<int> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::async
