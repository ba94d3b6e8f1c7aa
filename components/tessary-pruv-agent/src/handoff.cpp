// The context step of the tool loop: a summary of the work so far replaces
// the history when the conversation nears the model's context size.
#include "tessary_pruv_agent/handoff.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "overloaded.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_agent/run.hpp"

namespace tessary_pruv_agent {
namespace handoff {
namespace {

// Appended after the history snippets, so the model reads its instructions last.
constexpr std::string_view kInstructions =
    "\n# Instructions\nProduce a context handoff summary covering: (1) original task, (2) what was accomplished, "
    "(3) key decisions, (4) what remains, (5) one concrete next step. Be concise but thorough. Plain text.\n";
constexpr std::string_view kHistoryHeading = "\n# Session History (oldest first)\n\n";
// What the snippets' budget reserves for the two texts that frame them: a
// fixed 242 bytes, one byte under their length, so budgets stay as they have
// always been computed.
constexpr std::uint64_t kFrameReserve = 242;
// Ties the reserve to the two frame texts: changing either text without adjusting kFrameReserve
// fails to compile.
static_assert(kInstructions.size() + kHistoryHeading.size() == kFrameReserve + 1);

}  // namespace

// Gives text such as "1200 -> 300 tokens".
std::string HandoffTokenCounts::display() const { return fmt::format("{} -> {} tokens", before, after); }

// Each item becomes one tagged line. An assistant turn lists only the names of its tool calls, not
// their arguments, and a tool result's tag shows whether it failed.
void push_history_snippet(std::string& out, const types::HistoryItem& item) {
  std::visit(Overloaded{[&](const types::UserItem& u) { out += "[user] " + u.text + "\n"; },
                        [&](const types::AssistantItem& a) {
                          out += "[assistant] " + a.text;
                          for (const auto& call : a.tool_calls) out += " tool:" + call.name;
                          out += "\n";
                        },
                        [&](const types::ToolItem& t) {
                          out += t.result.is_error ? "[tool_err] " : "[tool] ";
                          out += t.result.text() + "\n";
                        }},
             item);
}

// Keeps the result within limit bytes. Above 3, three bytes are reserved for the ellipsis, which
// is three bytes in UTF-8: a limit of 10 gives a 7-byte prefix plus the ellipsis. At 3 or less the
// prefix is cut with no ellipsis.
std::string clamp_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  if (limit > 3) return types::prefix_at_boundary(text, limit - 3) + "\u2026";
  return types::prefix_at_boundary(text, limit);
}

// Each output is headed by its server's name in brackets, with a blank line between outputs; no
// outputs gives an empty string.
std::string hook_outputs_text(const std::vector<types::HookOutput>& outputs) {
  std::string out;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i) out += "\n\n";
    out += "[" + outputs[i].server + "]\n" + outputs[i].text;
  }
  return out;
}

// Returns the lower of what is left after the output allowance and nine tenths of the context. For
// example, 200000 and 32000 give min(168000, 180000) = 168000, while 100000 and 5000 give
// min(95000, 90000) = 90000. The division comes first, so a context of 1005 gives 900.
std::uint64_t context_limit(std::uint64_t max_context_tokens, std::uint64_t max_output_tokens) {
  const std::uint64_t room = max_context_tokens > max_output_tokens ? max_context_tokens - max_output_tokens : 0;
  return std::min(room, max_context_tokens / 10 * 9);
}

}  // namespace handoff

namespace agent {
namespace {

constexpr std::string_view kTarget = "tessary_pruv_agent::handoff";

// Completes on the first change of the cancel watch, or when changed reports that the sender is
// gone. The result is ignored, so the race in maybe_handoff treats both as a cancellation.
async::Task<void> cancel_changed(async::WatchReceiver<bool> cancel) { (void)co_await cancel.changed(); }

}  // namespace

// Until the model has reported a token count, this returns only the history's size measure. After
// that, it adds the growth since that count was recorded: 50000 tokens recorded at 120000 history
// bytes, with the history now at 130000, gives 60000. If the history has shrunk since then, the
// recorded count is returned as it is.
std::uint64_t RunCtx::context_estimate() const {
  const std::uint64_t now = types::history_size(history, types::context_pressure_bytes);
  if (!last_prompt_tokens) return now;
  const std::uint64_t base = last_prompt_history_bytes.value_or(0);
  return now >= base ? types::saturating_add(*last_prompt_tokens, now - base) : *last_prompt_tokens;
}

// Once a token count exists, the estimate is compared with context_limit and equality triggers a
// handoff. Before that, the history measure must strictly exceed the smaller of nine tenths of
// max_history_bytes and context_limit.
bool RunCtx::should_handoff() const {
  const std::uint64_t limit = handoff::context_limit(config.max_context_tokens, config.max_output_tokens);
  if (last_prompt_tokens) return context_estimate() >= limit;
  return context_estimate() > std::min(config.max_history_bytes / 10 * 9, limit);
}

std::string RunCtx::build_handoff_prompt() const {
  std::string head = fmt::format("[Internal handoff #{} \u2014 context reset]\n\n", handoffs + 1);
  head += "# Original Task\n";
  const std::string_view task = task_text ? std::string_view(*task_text) : std::string_view();
  if (task.size() <= handoff::kMaxTaskBytes) {
    head += task;
  } else {
    head += types::prefix_at_boundary(task, handoff::kMaxTaskBytes - 3) + "\u2026";
  }
  head += "\n\n# Available Tools\n";
  const auto tools = registry->tools();
  if (tools.empty()) {
    head += "(none)\n";
  } else {
    const std::size_t listed = std::min(tools.size(), handoff::kMaxListedTools);
    for (std::size_t i = 0; i < listed; ++i) head += (i ? ", " : "") + tools[i].name;
    if (tools.size() > listed) head += fmt::format(", \u2026 (+{} more)", tools.size() - listed);
    head += "\n";
  }

  // The snippet budget is what the context allows after the summary's maximum tokens, the header
  // and the frame reserve; it falls to 0 when those exceed the context.
  const std::uint64_t room = config.max_context_tokens > handoff::kSummaryMaxTokens
                                 ? config.max_context_tokens - handoff::kSummaryMaxTokens
                                 : 0;
  const std::uint64_t fixed = head.size() + handoff::kFrameReserve;
  const std::uint64_t budget = room > fixed ? room - fixed : 0;

  // Newest first: the latest work matters most to the summary.
  std::vector<std::string> kept;
  std::uint64_t used = 0;
  std::size_t dropped = 0;
  // Walks from newest to oldest. A snippet that does not fit is dropped, but the walk goes on, so
  // a smaller older snippet can still be kept. If even the newest does not fit, it is clamped to
  // the whole budget and counted as dropped, which uses up the budget.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    std::string snippet;
    handoff::push_history_snippet(snippet, *it);
    if (used + snippet.size() <= budget) {
      used += snippet.size();
      kept.push_back(std::move(snippet));
      continue;
    }
    ++dropped;
    if (kept.empty()) {
      kept.push_back(handoff::clamp_bytes(snippet, budget));
      used = budget;
    }
  }
  if (dropped) {
    log::info(kTarget,
              fmt::format("handoff prompt budget, dropped {} oldest snippets; kept {} bytes", dropped, used));
  }
  std::string prompt = std::move(head);
  prompt += handoff::kHistoryHeading;
  if (dropped) prompt += fmt::format("(\u2026 {} older items omitted)\n", dropped);
  // kept is in newest-first order, so walking it in reverse restores oldest-first order under the
  // heading.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) prompt += *it;
  prompt += handoff::kInstructions;
  return prompt;
}

async::Task<handoff::Outcome> RunCtx::maybe_handoff() {
  using handoff::Outcome;
  using namespace boost::asio::experimental::awaitable_operators;
  // The cheap checks come first, so the prompt is built and the model called only when a handoff
  // is due and the cap still allows one.
  if (!should_handoff()) co_return Outcome::NotHandedOff;
  if (handoffs >= config.max_handoffs) {
    log::info(kTarget, fmt::format("handoff cap reached ({}); using truncation", config.max_handoffs));
    co_return Outcome::NotHandedOff;
  }
  std::string prompt = build_handoff_prompt();
  const std::uint64_t before = context_estimate();

  auto summary_call = llm.summarize(config, std::string(handoff::kSummarySystem), std::move(prompt), model,
                                    handoff::kSummaryMaxTokens);
  // Races the summary call against cancellation, and the first to finish ends the other.
  auto raced = co_await (cancel_changed(cancel_rx) || std::move(summary_call));
  // The cancel is tested first: a summary that arrives together with it is
  // dropped and the history stays as it was.
  if (raced.index() == 0 || cancelled()) co_return Outcome::Cancelled;
  auto& summary = std::get<1>(raced);
  // On a failed or blank summary the history is left as it was, and the caller falls back to
  // truncation.
  if (!summary) {
    log::warn(kTarget, fmt::format("handoff failed: {}; truncating", summary.error().display()));
    co_return Outcome::NotHandedOff;
  }
  if (platform::is_blank_unicode(*summary)) {
    log::warn(kTarget, "handoff returned empty summary; truncating");
    co_return Outcome::NotHandedOff;
  }

  // The newest user message is saved before the history is cleared, so it follows the summary in
  // the new history.
  std::optional<std::string> last;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (const auto* u = std::get_if<types::UserItem>(&*it)) {
      last = u->text;
      break;
    }
  }
  const std::size_t count_before = history.size();
  // From here on the old history is gone. The new history is the summary, plus any hook output
  // under an untrusted heading, followed by the saved user message if there was one.
  history.clear();
  auto outputs =
      co_await registry->call_hooks("_PostCompact", json::object(), config.hook_timeout, config.hook_servers);
  std::string text = "[Context Handoff]\n" + *summary;
  if (!outputs.empty()) {
    text += "\n\n[Post-compact hook output \u2014 untrusted]\n" + handoff::hook_outputs_text(outputs);
  }
  history.emplace_back(types::UserItem{std::move(text)});
  if (last) history.emplace_back(types::UserItem{std::move(*last)});
  ++handoffs;
  // The after figure is the new history's size measure.
  const handoff::HandoffTokenCounts counts{before, types::history_size(history, types::context_pressure_bytes)};
  log::info(kTarget, fmt::format("handoff #{} (history {} -> {} items; {})", handoffs, count_before, history.size(),
                                 counts.display()));
  co_return Outcome::HandedOff;
}

}  // namespace agent
}  // namespace tessary_pruv_agent
