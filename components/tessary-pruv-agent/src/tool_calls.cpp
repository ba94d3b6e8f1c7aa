// One round's tool calls: announced in call order, MCP calls run in parallel
// under a bound and a time-out each, one result per call appended in call
// order. A cancel closes the stage; calls still running get a bounded drain.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"
#include "tessary_pruv_agent/builtin.hpp"
#include "tessary_pruv_agent/run.hpp"

namespace tessary_pruv_agent::agent {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tessary_pruv_agent::agent";
// After a cancel closes the stage, running calls share 5 seconds in total to finish before the
// rest are aborted.
constexpr std::chrono::seconds kCancelDrain{5};

// A result, or the failure message that becomes the call's error result.
using InvokeOutcome = std::expected<types::ToolResult, std::string>;

// Per-call bundle passed by value into invoke_tool, so each spawned task holds its own inputs;
// clock is a reference and must outlive the tasks.
struct ParallelCall {
  std::string session_id;
  types::ToolCall call;
  std::chrono::seconds timeout;
  async::Semaphore permits;
  wire::Outbox tx;
  std::shared_ptr<mcp::McpRegistry> registry;
  async::WatchReceiver<bool> cancel;
  std::uint64_t text_limit;
  async::TimeSource& clock;
};

async::Task<std::pair<std::size_t, InvokeOutcome>> invoke_tool(ParallelCall p, std::size_t index) {
  // An empty permit means the semaphore was closed by a cancel; the call is then reported failed
  // as "cancelled" without running.
  auto permit = co_await p.permits.acquire();
  if (!permit) {
    co_await wire::send(p.tx, wire::tool_call_failed(p.session_id, p.call.id, "cancelled"));
    co_return std::pair{index, InvokeOutcome(std::unexpected(std::string("cancelled")))};
  }
  co_await wire::send(p.tx, wire::tool_call_in_progress(p.session_id, p.call.id));
  // Stays "cancelled" when the cancel is already set or the call ends with a Cancelled error.
  InvokeOutcome outcome = std::unexpected(std::string("cancelled"));
  if (!p.cancel.borrow()) {
    // The outer result is empty on time-out; the inner expected holds the registry's result or
    // error.
    auto r = co_await async::timeout(p.clock, p.timeout,
                                     p.registry->call(p.call.name, p.call.arguments, p.call.id,
                                                      mcp::kToolResultTotalBudget, p.text_limit, p.cancel));
    if (r && *r) {
      outcome = std::move(**r);
    } else if (r) {
      // A Cancelled error keeps the default "cancelled"; other errors become their display text.
      if (r->error().kind != types::AgentError::Kind::Cancelled) outcome = std::unexpected(r->error().display());
    } else if (!p.cancel.borrow()) {
      // On a time-out with no cancel set, the server offering the tool is killed and the model
      // gets a time-out message; a time-out during a cancel stays "cancelled".
      if (auto server = p.registry->server_of(p.call.name)) p.registry->kill_server(*server, "tool timeout");
      outcome = std::unexpected(fmt::format(
          "tool: timeout after {}s. The command took too long. Try a faster approach.", p.timeout.count()));
    }
  }
  if (outcome) {
    co_await wire::send(p.tx, wire::tool_call_completed(p.session_id, p.call.id, *outcome));
  } else {
    co_await wire::send(p.tx, wire::tool_call_failed(p.session_id, p.call.id, outcome.error()));
  }
  // The index travels with the outcome, so calls that finish out of order land in their own slot.
  co_return std::pair{index, std::move(outcome)};
}

async::Task<void> cancel_signalled(async::WatchReceiver<bool> cancel) { (void)co_await cancel.changed(); }

}  // namespace

async::Task<bool> RunCtx::execute_calls(const std::vector<types::ToolCall>& calls) {
  using namespace asio::experimental::awaitable_operators;
  // One slot per call, in call order; deferred calls fill theirs in the parallel stage.
  std::vector<std::optional<types::ToolResult>> slots(calls.size());
  std::vector<std::size_t> deferred;
  auto fill = [&](std::size_t j, InvokeOutcome outcome) {
    slots[j] = outcome ? std::move(*outcome) : types::synthetic_tool_result(calls[j].id, std::move(outcome.error()));
  };

  // Sequential pass: announce, refuse what no server offers, defer the rest.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    // A cancel mid-pass fails the deferred calls, fills every empty slot with "cancelled" and
    // records results for all calls, including ones never announced, so each call in the assistant
    // item has a result.
    if (cancelled()) {
      for (std::size_t j : deferred) co_await wire::send(tx, wire::tool_call_failed(session_id, calls[j].id, "cancelled"));
      for (std::size_t j = 0; j < calls.size(); ++j) {
        if (!slots[j]) slots[j] = types::synthetic_tool_result(calls[j].id, "cancelled");
      }
      types::append_results(history, calls, slots);
      co_return false;
    }
    co_await wire::send(tx, wire::tool_call_announced(session_id, call.id, call.name, call.arguments));
    if (builtin::is_builtin(call.name)) {
      // The agent's own tools run one at a time, before any MCP call of the
      // round; a cancel does not interrupt one that has started.
      co_await wire::send(tx, wire::tool_call_in_progress(session_id, call.id));
      auto result = co_await call_builtin(call);
      result.tool_call_id = call.id;
      co_await wire::send(tx, wire::tool_call_completed(session_id, call.id, result));
      slots[i] = std::move(result);
      continue;
    }
    // Hook tools are registered but refused here like unknown names.
    if (!registry->has(call.name) || registry->is_hook(call.name)) {
      std::string message = "unknown tool: " + call.name;
      co_await wire::send(tx, wire::tool_call_failed(session_id, call.id, message));
      slots[i] = types::synthetic_tool_result(call.id, std::move(message));
      continue;
    }
    deferred.push_back(i);
  }

  // Parallel stage.
  const auto ex = co_await asio::this_coro::executor;
  // At least one permit even when max_parallel_tools is 0, so deferred calls still run, one at a
  // time.
  async::Semaphore permits(std::max<std::uint64_t>(config.max_parallel_tools, 1));
  {
    async::TaskSet<std::pair<std::size_t, InvokeOutcome>> tasks(ex);
    for (std::size_t i : deferred) {
      tasks.spawn(invoke_tool(ParallelCall{session_id, calls[i], config.tool_timeout, permits, tx, registry, cancel_rx,
                                           config.max_tool_result_text_bytes, clock},
                              i));
    }
    auto watch = cancel_rx;
    bool closed = cancelled();
    while (!closed) {
      // Each pass waits for either a cancel change or the next finished task; an empty join means
      // every task has been joined.
      auto next = co_await (cancel_signalled(watch) || tasks.join_next());
      if (next.index() == 0) {
        closed = true;
        break;
      }
      auto& done = std::get<1>(next);
      if (!done) break;
      // A panicked or aborted task leaves its slot empty, to be filled with "cancelled" after the
      // stage.
      if (done->done()) {
        fill(done->value->first, std::move(done->value->second));
      } else {
        log::warn(kTarget, "tool task join error: " + (done->panicked() ? done->panic : std::string("aborted")));
      }
    }
    if (closed) {
      // Closing the semaphore makes calls still waiting for a permit fail at once; running calls
      // continue until the drain deadline.
      permits.close();
      const auto deadline = async::deadline_after(clock.now(), kCancelDrain);
      for (;;) {
        auto next = co_await async::timeout_at(clock, deadline, tasks.join_next());
        if (!next) {
          tasks.abort_all();
          log::warn(kTarget, "cancel drain timed out; aborting remaining tasks");
          break;
        }
        if (!*next) break;
        auto& done = **next;
        if (done.done()) {
          // Results that arrive during the drain are kept unless the slot is already filled.
          if (!slots[done.value->first]) fill(done.value->first, std::move(done.value->second));
        } else {
          log::warn(kTarget, "tool task join error (drain): " + (done.panicked() ? done.panic : std::string("aborted")));
        }
      }
    }
  }
  // Deferred calls left without a result, through abort, panic or the drain ending, are reported
  // to the client as cancelled too.
  for (std::size_t i : deferred) {
    if (slots[i]) continue;
    slots[i] = types::synthetic_tool_result(calls[i].id, "cancelled");
    co_await wire::send(tx, wire::tool_call_failed(session_id, calls[i].id, "cancelled"));
  }
  types::append_results(history, calls, slots);
  // Returns false whenever the cancel is set now, even if every call finished.
  co_return !cancelled();
}

}  // namespace tessary_pruv_agent::agent
