/*
 * Runs one prompt turn for a session: the prompt is rendered to text and appended to history, then
 * a loop alternates model completions with tool execution until the model stops, a limit is hit or
 * a cancel arrives. Each round first folds queued steer messages into history, then either hands
 * the history off or trims it to the byte cap, and only then asks the model. The completion races
 * the cancel signal and a keepalive ticker, so a cancel ends the wait at once and the client gets
 * traffic during a long call. Token counts are summed per run with saturation.
 */
#include "tessary_pruv_agent/run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "platform/async/clock.hpp"
#include "platform/utf8.hpp"
#include "overloaded.hpp"

namespace tessary_pruv_agent::agent {
namespace {

namespace asio = boost::asio;
using types::AgentError;

constexpr std::string_view kTarget = "tessary_pruv_agent::agent";
constexpr std::string_view kLlmTarget = "tessary_pruv_agent::llm";

// Ends when the cancel signal changes or its sender is gone.
async::Task<void> cancel_signalled(async::WatchReceiver<bool> cancel) { (void)co_await cancel.changed(); }

// Never ends by itself: a keepalive every interval after the call started.
async::Task<void> keepalive(async::TimeSource& clock, std::chrono::milliseconds interval, wire::Outbox tx,
                            std::string session_id) {
  const auto start = clock.now();
  for (std::int64_t tick = 1;; ++tick) {
    // Ticks are scheduled from the fixed start rather than from each wake, so slow sends do not
    // shift the schedule; with a 10s interval the sleeps end at start+10s, +20s, +30s.
    co_await clock.sleep_until(start + tick * interval);
    log::debug(kLlmTarget, "llm keepalive tick");
    co_await wire::send(tx, wire::keepalive(session_id));
  }
}



// An unset sum counts as zero, and the addition saturates instead of wrapping.
void add_tokens(std::optional<std::uint64_t>& sum, std::uint64_t n) { sum = types::saturating_add(sum.value_or(0), n); }

}  // namespace

// Refusal and any value outside the listed cases both leave the switch and yield "refusal".
std::string_view stop_reason_text(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return "end_turn";
    case StopReason::Cancelled:
      return "cancelled";
    case StopReason::MaxTokens:
      return "max_tokens";
    case StopReason::MaxTurnRequests:
      return "max_turn_requests";
    case StopReason::Refusal:
      break;
  }
  return "refusal";
}

std::expected<std::string, AgentError> prompt_to_text(const std::vector<wire::ContentBlock>& blocks) {
  std::string text;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) text += '\n';
    const bool ok = std::visit(
        Overloaded{[&](const wire::TextBlock& b) { return text += b.text, true; },
                   [&](const wire::ResourceLinkBlock& b) { return text += fmt::format("[resource: {}]", b.uri), true; },
                   [](const wire::UnsupportedBlock&) { return false; }},
        blocks[i].block);
    if (!ok) {
      return std::unexpected(AgentError::invalid_params(
          "prompt: unsupported content block (only text and resource_link are advertised)"));
    }
  }
  return text;
}

void RunCtx::drain_steers() {
  // Empties the steer queue without waiting; each message becomes its own user item in arrival
  // order, and messages that fail to render or are blank are logged and dropped instead of failing
  // the run.
  while (auto steer = steer_rx.try_recv()) {
    auto text = prompt_to_text(*steer);
    if (!text) {
      log::warn(kTarget, "dropping unrenderable steer message: " + text.error().display());
    } else if (platform::is_blank_unicode(*text)) {
      log::debug(kTarget, "dropping empty steer message");
    } else {
      history.emplace_back(types::UserItem{std::move(*text)});
    }
  }
}

async::Task<std::optional<llm::LlmResult>> RunCtx::guarded_complete(const std::vector<types::ToolDef>& tools) {
  using namespace asio::experimental::awaitable_operators;
  // The three tasks race and the first to finish cancels the others; keepalive never ends by
  // itself, so the index is 0 for the cancel or 1 for the model's answer.
  auto outcome = co_await (cancel_signalled(cancel_rx) || llm.complete(config, system_prompt, history, tools, model) ||
                           keepalive(clock, keepalive_interval, tx, session_id));
  // The cancel is tested first: an answer that arrives together with it is
  // dropped.
  if (outcome.index() != 1 || cancelled()) co_return std::nullopt;
  co_return std::move(std::get<1>(outcome));
}

// execute_calls lives with the parallel tool stage (tool_calls.cpp).

async::Task<std::expected<StopReason, AgentError>> RunCtx::run(std::vector<wire::ContentBlock> prompt) {
  auto text = prompt_to_text(prompt);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (text->size() > kMaxPromptBytes) {
    co_return std::unexpected(AgentError::invalid_params(fmt::format("prompt: exceeds {} bytes", kMaxPromptBytes)));
  }
  // task_text is set from the first prompt only; once set, later runs leave it as is.
  if (!task_text) task_text = *text;
  history.emplace_back(types::UserItem{std::move(*text)});
  // Token sums cover this run alone, while last_prompt_tokens carries over from earlier runs.
  run_input_tokens.reset();
  run_output_tokens.reset();
  std::uint32_t rounds = 0;
  std::uint32_t stop_rejections = 0;

  for (;;) {
    // A max_rounds of zero means no limit; with max_rounds 3 the fourth pass returns
    // MaxTurnRequests before asking the model.
    if (config.max_rounds != 0 && rounds >= config.max_rounds) co_return StopReason::MaxTurnRequests;
    if (cancelled()) co_return StopReason::Cancelled;
    // Steers are drained before the handoff and truncation, so they count in the history those
    // steps measure.
    drain_steers();
    switch (co_await maybe_handoff()) {
      case handoff::Outcome::Cancelled:
        co_return StopReason::Cancelled;
      case handoff::Outcome::HandedOff:
        // Until a model answer reports its prompt tokens again, the size of
        // the new history is the measure.
        last_prompt_tokens.reset();
        last_prompt_history_bytes.reset();
        break;
      case handoff::Outcome::NotHandedOff:
        // Without a handoff the history is trimmed to max_history_bytes at user-item boundaries
        // before every model call.
        types::truncate_history(history, config.max_history_bytes);
        break;
    }
    const auto tools = round_tools();
    // The increment saturates, so the counter cannot wrap to zero and defeat the max_rounds check.
    if (rounds != UINT32_MAX) ++rounds;

    auto answer = co_await guarded_complete(tools);
    // nullopt means the cancel won or was seen alongside the answer; an inner error is a model
    // failure and ends the run with that error.
    if (!answer) co_return StopReason::Cancelled;
    if (!*answer) co_return std::unexpected(std::move(answer->error()));
    llm::LlmResponse& r = **answer;

    if (r.prompt_tokens) {
      last_prompt_tokens = r.prompt_tokens;
      // Records the history size, measured with context_pressure_bytes, that produced this prompt
      // token count.
      last_prompt_history_bytes = types::history_size(history, types::context_pressure_bytes);
      add_tokens(run_input_tokens, *r.prompt_tokens);
    }
    if (r.completion_tokens) add_tokens(run_output_tokens, *r.completion_tokens);

    if (!r.content.empty()) {
      co_await wire::send(tx, wire::message_chunk(session_id, r.content));
    }

    if (!r.tool_calls.empty()) {
      // Calls past kMaxToolCallsPerAnswer are dropped before the assistant item is recorded, so
      // history and execution see the same list.
      if (r.tool_calls.size() > kMaxToolCallsPerAnswer) {
        log::warn(kTarget, fmt::format("capping tool_calls {} -> {}", r.tool_calls.size(), kMaxToolCallsPerAnswer));
        r.tool_calls.resize(kMaxToolCallsPerAnswer);
      }
      history.emplace_back(types::AssistantItem{std::move(r.content), r.tool_calls});
      // execute_calls appends one tool result per call; false means a cancel closed the stage,
      // otherwise the loop runs again so the model reads the results.
      if (!co_await execute_calls(r.tool_calls)) co_return StopReason::Cancelled;
      continue;
    }

    // A tool_use finish with no calls is treated as a provider error, and the run ends without
    // recording the answer.
    if (r.finish == llm::FinishReason::ToolUse) {
      co_return std::unexpected(AgentError::llm("provider: stop=tool_use but zero tool_calls"));
    }
    history.emplace_back(types::AssistantItem{std::move(r.content), {}});
    if (r.finish == llm::FinishReason::MaxTokens) co_return StopReason::MaxTokens;
    if (r.finish == llm::FinishReason::Refusal) co_return StopReason::Refusal;
    // Up to stop_max_rejections times per run, "_Stop" hooks may veto the end: any output is
    // pushed into history as a tool call and result pair and another round runs; with a limit of 0
    // hooks are never called.
    if (stop_rejections < config.stop_max_rejections) {
      auto outputs = co_await registry->call_hooks("_Stop", json::object(), config.hook_timeout, config.hook_servers);
      if (!outputs.empty()) {
        ++stop_rejections;
        types::push_hook_outputs_as_tool_results(history, "_Stop", outputs);
        continue;
      }
    }
    co_return StopReason::EndTurn;
  }
}

}  // namespace tessary_pruv_agent::agent
