#pragma once
// The shutdown signal: a value-less watch whose version each request
// advances. The signal watchers and the main loop (the owner's "!shutdown")
// request; the main loop and pool wake tasks wait for a change.
#include <memory>
#include <vector>

#include "platform/async/core.hpp"
#include "platform/async/watch.hpp"

namespace tessary_pruv_acp::main_loop {

class ShutdownSignal {
 public:
  ShutdownSignal() : sender_(std::make_shared<platform::async::WatchSender<unsigned>>(0u)) {}

  // Never fails; a request with nobody waiting is seen by the next wait.
  void request() const { sender_->send(sender_->borrow() + 1); }
  platform::async::WatchReceiver<unsigned> subscribe() const { return sender_->subscribe(); }

 private:
  // Shared by every copy: requests from any holder reach every receiver.
  std::shared_ptr<platform::async::WatchSender<unsigned>> sender_;
};

// SIGINT and SIGTERM are caught from this call on (before the agents start,
// so an interrupt during a slow start stops cleanly); the first one requests
// shutdown. The watcher lives as long as the returned handle.
class SignalWatchers {
 public:
  SignalWatchers(const platform::async::Executor& ex, ShutdownSignal signal, std::vector<int> signals = {});
  SignalWatchers(const SignalWatchers&) = delete;
  SignalWatchers& operator=(const SignalWatchers&) = delete;
  ~SignalWatchers();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessary_pruv_acp::main_loop
