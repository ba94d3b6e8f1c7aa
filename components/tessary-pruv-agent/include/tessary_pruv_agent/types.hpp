#pragma once
// The conversation of a session and the agent's error type: history items,
// tool calls and results, their two size measures, the history's byte cap,
// and the text cutter `clamp`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace tessary_pruv_agent::types {

using platform::json;

// Kinds in the order that selects the JSON-RPC code of an answer.
struct AgentError {
  enum class Kind { InvalidParams, Llm, LlmAuth, LlmModelNotFound, Mcp, Cancelled };
  Kind kind;
  std::string text;  // empty for Cancelled

  static AgentError invalid_params(std::string t) { return {Kind::InvalidParams, std::move(t)}; }
  static AgentError llm(std::string t) { return {Kind::Llm, std::move(t)}; }
  static AgentError llm_auth(std::string t) { return {Kind::LlmAuth, std::move(t)}; }
  static AgentError model_not_found(std::string t) { return {Kind::LlmModelNotFound, std::move(t)}; }
  static AgentError mcp(std::string t) { return {Kind::Mcp, std::move(t)}; }
  static AgentError cancelled() { return {Kind::Cancelled, {}}; }

  // "invalid params: …", "llm: …", "llm auth: …", "llm model not found: …",
  // "mcp: …", "cancelled".
  std::string display() const;
  std::int32_t code() const;
  bool operator==(const AgentError&) const = default;
};

struct ToolCall {
  std::string id;    // "" when the model gave none
  std::string name;  // as the model wrote it
  json arguments;    // normally an object
  bool operator==(const ToolCall&) const = default;
};

struct ToolDef {
  std::string name;
  std::string description;
  json parameters;  // a JSON Schema
};

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};
struct ImagePart {
  std::string data;  // base64
  std::string mime_type;
  bool operator==(const ImagePart&) const = default;
};
using ToolResultContent = std::variant<TextPart, ImagePart>;

std::uint64_t estimated_bytes(const ToolResultContent& part);
// An image counts a flat 16 KiB in the context estimate, whatever its size.
std::uint64_t context_pressure_bytes(const ToolResultContent& part);
using PartMeasure = std::uint64_t (*)(const ToolResultContent&);

struct ToolResult {
  std::string tool_call_id;
  std::vector<ToolResultContent> content;
  bool is_error = false;

  // Parts joined with "\n"; an image is "[image: MIME, N base64 bytes]".
  std::string text() const;
  bool operator==(const ToolResult&) const = default;
};

struct UserItem {
  std::string text;
  bool operator==(const UserItem&) const = default;
};
struct AssistantItem {
  std::string text;
  std::vector<ToolCall> tool_calls;
  bool operator==(const AssistantItem&) const = default;
};
struct ToolItem {
  ToolResult result;
  bool operator==(const ToolItem&) const = default;
};
using HistoryItem = std::variant<UserItem, AssistantItem, ToolItem>;
using History = std::vector<HistoryItem>;

std::uint64_t size_with(const HistoryItem& item, PartMeasure measure);
std::uint64_t history_size(const History& history, PartMeasure measure);

// Drops the oldest turns (everything before the second user item) until the
// history fits the cap; the newest turn stays however large.
void truncate_history(History& history, std::uint64_t cap);

ToolResult synthetic_tool_result(std::string tool_call_id, std::string message);

// One tool item per call, in call order; an empty slot becomes an error
// result, and every error result gets a note asking the model to reflect.
void append_results(History& history, const std::vector<ToolCall>& calls,
                    std::vector<std::optional<ToolResult>>& slots);

struct HookOutput {
  std::string server;
  std::string text;
};
// Each output becomes a pseudo call "SERVER__HOOK" and its answer, so the
// model sees hook texts in the same shape as tool results.
void push_hook_outputs_as_tool_results(History& history, std::string_view hook,
                                       const std::vector<HookOutput>& outputs);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The largest index not above `n` (nor the text's size) at which a
// character of the UTF-8 text begins or the text ends.
std::size_t char_floor(std::string_view text, std::size_t n);
// The longest prefix of at most `limit` bytes that ends on a character
// boundary, without any mark.
std::string prefix_at_boundary(std::string_view text, std::size_t limit);

// At most `limit` bytes: a longer text is cut at a character boundary and
// ends with "\n[truncated]".
std::string clamp(std::string text, std::size_t limit);

}  // namespace tessary_pruv_agent::types
