/*
 * Gives the agent's core types their behaviour: error text and JSON-RPC codes, size measures for
 * tool results and history, history trimming, tool result assembly and UTF-8 aware string cutting.
 * Two part measures exist: estimated_bytes counts image data in full and drives truncation, while
 * context_pressure_bytes charges a flat amount per image and is stored beside the prompt token
 * count. append_results and push_hook_outputs_as_tool_results append tool items whose ids match
 * the calls they answer.
 */
#include "tessary_pruv_agent/types.hpp"

#include <atomic>

#include <fmt/format.h>

#include "log.hpp"
#include "overloaded.hpp"

namespace tessary_pruv_agent::types {
namespace {

constexpr std::string_view kTruncated = "\n[truncated]";
constexpr std::string_view kReflect =
    "\n\n[Reflect] Before retrying, identify the cause and change your approach.";

// Atomic and process-wide, so each hook output gets a distinct id suffix even across sessions.
std::atomic<std::uint64_t> hook_output_counter{0};

}  // namespace

std::string AgentError::display() const {
  switch (kind) {
    case Kind::InvalidParams:
      return "invalid params: " + text;
    case Kind::Llm:
      return "llm: " + text;
    case Kind::LlmAuth:
      return "llm auth: " + text;
    case Kind::LlmModelNotFound:
      return "llm model not found: " + text;
    case Kind::Mcp:
      return "mcp: " + text;
    case Kind::Cancelled:
      break;
  }
  return "cancelled";
}

std::int32_t AgentError::code() const {
  // Looked up by the numeric value of kind: the first four enumerators map to these codes and any
  // later one falls back to -32000.
  static constexpr std::int32_t kCodes[] = {-32602, -32000, -32001, -32002};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(kCodes) ? kCodes[i] : -32000;
}

std::uint64_t estimated_bytes(const ToolResultContent& part) {
  return std::visit(Overloaded{[](const TextPart& t) -> std::uint64_t { return t.text.size(); },
                               [](const ImagePart& i) -> std::uint64_t {
                                 return i.data.size() + i.mime_type.size();
                               }},
                    part);
}

std::uint64_t context_pressure_bytes(const ToolResultContent& part) {
  return std::visit(Overloaded{[](const TextPart& t) -> std::uint64_t { return t.text.size(); },
                               [](const ImagePart& i) -> std::uint64_t {
                                 // Images count as their MIME type plus a flat 16384 bytes
                                 // whatever the data length; "image/png" gives 9 + 16384 = 16393.
                                 return i.mime_type.size() + 16384;
                               }},
                    part);
}

std::string ToolResult::text() const {
  std::string out;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i) out += '\n';
    std::visit(Overloaded{[&](const TextPart& t) { out += t.text; },
                          [&](const ImagePart& img) {
                            // Images render as a placeholder with MIME type and encoded length,
                            // never the data itself.
                            out += fmt::format("[image: {}, {} base64 bytes]", img.mime_type,
                                               img.data.size());
                          }},
               content[i]);
  }
  return out;
}

std::uint64_t size_with(const HistoryItem& item, PartMeasure measure) {
  return std::visit(
      Overloaded{[](const UserItem& u) -> std::uint64_t { return u.text.size(); },
                 [](const AssistantItem& a) -> std::uint64_t {
                   std::uint64_t n = a.text.size();
                   for (const auto& call : a.tool_calls) {
                     // Tool calls count their id, name and serialised argument JSON.
                     n += call.id.size() + call.name.size() + platform::dump(call.arguments).size();
                   }
                   return n;
                 },
                 [&](const ToolItem& t) -> std::uint64_t {
                   std::uint64_t n = t.result.tool_call_id.size();
                   for (const auto& part : t.result.content) n += measure(part);
                   return n;
                 }},
      item);
}

std::uint64_t history_size(const History& history, PartMeasure measure) {
  std::uint64_t total = 0;
  for (const auto& item : history) total += size_with(item, measure);
  return total;
}

// Drops whole leading turns: each step removes items from the front up to, not including, the next
// user item, until the estimate fits. With no later user item, trimming stops even above cap, so
// the last turn is never cut. Cap 100, items U(60) A(30) U(20) A(10), total 120: the first U and A
// go, leaving 30 bytes.
void truncate_history(History& history, std::uint64_t cap) {
  std::uint64_t total = history_size(history, estimated_bytes);
  if (total <= cap) return;
  const std::size_t before = history.size();
  std::size_t drop = 0;  // items removed from the front so far
  while (total > cap) {
    // Starts one past the front, so the user item at the front is itself removable.
    std::size_t next_user = drop + 1;
    while (next_user < history.size() && !std::holds_alternative<UserItem>(history[next_user])) {
      ++next_user;
    }
    if (next_user >= history.size()) break;
    for (std::size_t i = drop; i < next_user; ++i) {
      std::uint64_t size = size_with(history[i], estimated_bytes);
      // Subtraction clamps at zero instead of wrapping.
      total = size >= total ? 0 : total - size;
    }
    drop = next_user;
  }
  if (drop == 0) return;
  history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
  log::info("tessary_pruv_agent::types", fmt::format("history truncated {} -> {} items ({} bytes)",
                                                     before, history.size(), total));
}

ToolResult synthetic_tool_result(std::string tool_call_id, std::string message) {
  return ToolResult{std::move(tool_call_id), {TextPart{std::move(message)}}, true};
}

void append_results(History& history, const std::vector<ToolCall>& calls,
                    std::vector<std::optional<ToolResult>>& slots) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::optional<ToolResult> slot;
    // Results are moved out of the slots, leaving them empty; a slots vector shorter than calls
    // yields missing results.
    if (i < slots.size()) slot.swap(slots[i]);
    const bool missing = !slot;
    ToolResult result =
        missing ? synthetic_tool_result(calls[i].id, "internal error: missing result") : std::move(*slot);
    // Error and missing results get the reflect hint appended as an extra text part.
    if (missing || result.is_error) result.content.emplace_back(TextPart{std::string(kReflect)});
    history.emplace_back(ToolItem{std::move(result)});
  }
}

void push_hook_outputs_as_tool_results(History& history, std::string_view hook,
                                       const std::vector<HookOutput>& outputs) {
  for (const auto& out : outputs) {
    const std::uint64_t n = hook_output_counter.fetch_add(1, std::memory_order_relaxed);
    std::string id = fmt::format("tessary_pruv_hook_{}_{}_{}", hook, out.server, n);
    history.emplace_back(AssistantItem{
        "", {ToolCall{id, fmt::format("{}__{}", out.server, hook), json::object()}}});
    platform::ordered_json body{{"hook", hook}, {"server", out.server}, {"text", out.text}};
    history.emplace_back(ToolItem{ToolResult{std::move(id), {TextPart{platform::dump(body)}}, false}});
  }
}

std::string lossy_utf8(std::string_view bytes) {
  // Serialising through the JSON writer replaces invalid sequences by U+FFFD.
  std::string quoted = platform::dump(json(std::string(bytes)));
  return json::parse(quoted).get<std::string>();
}

// Steps n back over UTF-8 continuation bytes (10xxxxxx) to a character start; in "aé" (61 C3 A9)
// n=2 moves to 1.
std::size_t char_floor(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string prefix_at_boundary(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, char_floor(text, limit)));
}

// Cuts to fit limit including the 12-byte "\n[truncated]" marker: limit 20 keeps 8 bytes, stepped
// back to a character start, plus the marker. Below 12 the text becomes empty, and at exactly 12
// it is the marker alone.
std::string clamp(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit < kTruncated.size() ? 0 : limit - kTruncated.size();
  if (limit > kTruncated.size()) {
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  text.resize(cut);
  if (limit >= kTruncated.size()) text += kTruncated;
  return text;
}

}  // namespace tessary_pruv_agent::types
