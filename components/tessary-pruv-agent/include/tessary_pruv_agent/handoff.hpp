#pragma once
// Context handoff: when the conversation comes close to the model's context
// size, the model summarises the work so far and the history is replaced by
// that summary and the newest user message. The run's side of it lives on
// `agent::RunCtx` (should_handoff, maybe_handoff, build_handoff_prompt);
// these are its text pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_agent/types.hpp"

namespace tessary_pruv_agent::handoff {

inline constexpr std::string_view kSummarySystem =
    "You are generating a context handoff summary for the next turn of an autonomous agent. Be concise but "
    "thorough. Cover: what the original task was, what you accomplished, key decisions made, what remains, and one "
    "concrete next step. Output plain text only \u2014 no tool calls, no JSON. Stay under 8192 tokens.";
inline constexpr std::uint32_t kSummaryMaxTokens = 8192;
// The task text quoted in a handoff prompt, and how many tool names it lists.
inline constexpr std::size_t kMaxTaskBytes = 16384;
inline constexpr std::size_t kMaxListedTools = 20;

enum class Outcome { HandedOff, NotHandedOff, Cancelled };

struct HandoffTokenCounts {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  // "{before} -> {after} tokens"
  std::string display() const;
};

// The item's one-line rendering: "[user] …", "[assistant] … tool:NAME…",
// "[tool] …" or "[tool_err] …", each ending in a line feed.
void push_history_snippet(std::string& out, const types::HistoryItem& item);
// At most `limit` bytes; a longer text is cut on a character boundary and
// ends with "…" when the limit leaves room for it.
std::string clamp_bytes(std::string_view text, std::size_t limit);
// "[server]\ntext" per output, joined with a blank line.
std::string hook_outputs_text(const std::vector<types::HookOutput>& outputs);

// The limit a context estimate is held against.
std::uint64_t context_limit(std::uint64_t max_context_tokens, std::uint64_t max_output_tokens);

}  // namespace tessary_pruv_agent::handoff
