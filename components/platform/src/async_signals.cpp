/*
 * Wraps an asio signal_set behind a pointer to an implementation; by default it watches SIGINT and
 * SIGTERM, and next yields the number of the next signal delivered.
 */
#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "platform/async/signals.hpp"

namespace platform::async {

struct SignalWatcher::Impl {
  explicit Impl(const Executor& ex) : set(ex) {}
  asio::signal_set set;
};

SignalWatcher::SignalWatcher(const Executor& ex) : SignalWatcher(ex, {SIGINT, SIGTERM}) {}

SignalWatcher::SignalWatcher(const Executor& ex, const std::vector<int>& signals)
    : impl_(std::make_unique<Impl>(ex)) {
  for (int s : signals) impl_->set.add(s);
}

// Defined here, where Impl is complete, as unique_ptr needs for its deleter.
SignalWatcher::~SignalWatcher() = default;

Task<int> SignalWatcher::next() { co_return co_await impl_->set.async_wait(asio::use_awaitable); }

}  // namespace platform::async
