/*
 * Starts a detached coroutine that waits for the first watched OS signal and then requests
 * shutdown. The destructor cancels that coroutine. The watcher and its cancellation signal live in
 * a shared Impl, so the coroutine can keep them alive.
 */
#include "tessary_pruv_acp/main_loop/shutdown.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/async/signals.hpp"

namespace tessary_pruv_acp::main_loop {

namespace asio = boost::asio;

struct SignalWatchers::Impl {
  // An empty signal list falls back to SIGINT and SIGTERM.
  Impl(const platform::async::Executor& ex, const std::vector<int>& signals)
      : watcher(ex, signals.empty() ? std::vector<int>{SIGINT, SIGTERM} : signals) {}
  platform::async::SignalWatcher watcher;
  asio::cancellation_signal stop;
};

SignalWatchers::SignalWatchers(const platform::async::Executor& ex, ShutdownSignal signal, std::vector<int> signals)
    : impl_(std::make_shared<Impl>(ex, signals)) {
  // impl is taken by value, so the watcher outlives the SignalWatchers object while the coroutine
  // is suspended. Only the first signal is acted on.
  auto body = [](std::shared_ptr<Impl> impl, ShutdownSignal shutdown) -> platform::async::Task<void> {
    co_await impl->watcher.next();
    shutdown.request();
  };
  asio::co_spawn(ex, body(impl_, std::move(signal)),
                 asio::bind_cancellation_slot(impl_->stop.slot(), asio::detached));
}

// A terminal cancellation is emitted through the slot bound at spawn time.
SignalWatchers::~SignalWatchers() { impl_->stop.emit(asio::cancellation_type::terminal); }

}  // namespace tessary_pruv_acp::main_loop
