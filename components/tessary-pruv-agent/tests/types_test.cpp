/*
 * Unit tests for the shared types, with no agent or I/O involved. They check how each AgentError
 * renders and which JSON-RPC code it maps to. They check how clamp shortens text to a byte limit
 * with a truncation marker without splitting a UTF-8 sequence. They also cover the byte measures
 * used for images and history items, how truncate_history drops whole turns, and how tool results
 * and hook outputs become history items.
 */
#include <gtest/gtest.h>

#include "tessary_pruv_agent/types.hpp"

namespace {

using namespace tessary_pruv_agent::types;

// Invalid params maps to -32602, llm auth to -32001 and model not found to -32002. Every other
// kind, cancelled included, maps to -32000.
TEST(AgentTypes, ErrorsDisplayAndCode) {
  struct Case {
    AgentError error;
    const char* text;
    std::int32_t code;
  };
  const Case cases[] = {
      {AgentError::invalid_params("x"), "invalid params: x", -32602},
      {AgentError::llm("x"), "llm: x", -32000},
      {AgentError::llm_auth("x"), "llm auth: x", -32001},
      {AgentError::model_not_found("x"), "llm model not found: x", -32002},
      {AgentError::mcp("x"), "mcp: x", -32000},
      {AgentError::cancelled(), "cancelled", -32000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.code(), c.code) << c.text;
  }
}

// The marker "\n[truncated]" is 12 bytes and counts toward the limit. At 12 only the marker fits.
// At 11 not even the marker fits, so the result is empty. At 13 one 'a' fits before it.
TEST(AgentTypes, Clamp) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The euro case is 17 bytes. A limit of 16 leaves 4 bytes of text, which ends inside the euro
  // sign, so the cut moves back to "ab".
  const Case cases[] = {
      {"short", 5, "short"},
      {std::string(20, 'a'), 12, "\n[truncated]"},
      {std::string(20, 'a'), 11, ""},
      {std::string(20, 'a'), 13, "a\n[truncated]"},
      // The cut point falls inside the euro sign: cut before it.
      {"ab" + euro + "cdefghijklmn", 16, "ab\n[truncated]"},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp(c.text, c.limit), c.want) << c.limit;
  auto big = clamp(std::string(10000, 'x'), 4096);
  // A long input is clamped to exactly the limit, marker included.
  EXPECT_EQ(big.size(), 4096u);
  EXPECT_TRUE(big.ends_with("\n[truncated]"));
}

TEST(AgentTypes, MeasuresAndText) {
  ImagePart image{std::string(1048576, 'A'), "image/png"};
  // The estimate is the base64 length plus the 9 bytes of the mime type. The context-pressure
  // measure counts the same image as only 16393 bytes.
  EXPECT_EQ(estimated_bytes(image), 1048576u + 9);
  EXPECT_EQ(context_pressure_bytes(image), 16393u);
  ToolResult r{"id", {TextPart{"a"}, ImagePart{"12345678", "image/png"}, TextPart{"b"}}, false};
  // text() joins parts with line feeds and renders an image as a placeholder with its mime type
  // and base64 length.
  EXPECT_EQ(r.text(), "a\n[image: image/png, 8 base64 bytes]\nb");
  EXPECT_EQ(ToolResult{}.text(), "");
  HistoryItem call = AssistantItem{"hi", {ToolCall{"c1", "s__t", json{{"k", 1}}}}};
  // The size is 2 for "hi", 2 for "c1", 4 for "s__t" and 7 for the serialized arguments.
  EXPECT_EQ(size_with(call, estimated_bytes), 2u + 2 + 4 + 7);  // {"k":1}
}

TEST(AgentTypes, TruncateDropsWholeOldestTurns) {
  auto user = [](std::string t) { return HistoryItem{UserItem{std::move(t)}}; };
  auto tool = [](std::string t) {
    return HistoryItem{ToolItem{ToolResult{"", {TextPart{std::move(t)}}, false}}};
  };
  auto assistant = [] { return HistoryItem{AssistantItem{"", {}}}; };
  const History full = {user("a"), assistant(), tool("1234"), user("b"),
                        assistant(), tool("1234"), user("c")};
  // The empty assistants add nothing. The 11 bytes are a, 1234, b, 1234 and c.
  EXPECT_EQ(history_size(full, estimated_bytes), 11u);

  struct Case {
    std::uint64_t cap;
    std::size_t items_left;
  };
  // A cap of 11 keeps everything. A cap of 10 or 6 drops the first turn and leaves 4 items
  // totalling 6 bytes. A cap of 5 or 0 leaves only the last user item.
  const Case cases[] = {{11, 7}, {10, 4}, {6, 4}, {5, 1}, {0, 1}};
  for (const auto& c : cases) {
    History h = full;
    truncate_history(h, c.cap);
    EXPECT_EQ(h.size(), c.items_left) << c.cap;
    EXPECT_TRUE(std::holds_alternative<UserItem>(h.front()));
  }
  History one = {user(std::string(100, 'x'))};
  // A single item over the cap is kept, because at least the last turn always stays.
  truncate_history(one, 10);
  EXPECT_EQ(one.size(), 1u);
}

TEST(AgentTypes, ResultsAndHookOutputs) {
  std::vector<ToolCall> calls = {{"a", "t", json::object()}, {"b", "t", json::object()},
                                 {"c", "t", json::object()}};
  std::vector<std::optional<ToolResult>> slots(3);
  slots[0] = ToolResult{"a", {TextPart{"ok"}}, false};
  slots[2] = ToolResult{"c", {TextPart{"bad"}}, true};
  History h;
  // A slot left empty becomes a failed "missing result" item. Failed results get the Reflect text
  // as an extra part, and text() joins it after a line feed.
  append_results(h, calls, slots);
  ASSERT_EQ(h.size(), 3u);
  const std::string reflect = "\n\n[Reflect] Before retrying, identify the cause and change your approach.";
  EXPECT_EQ(std::get<ToolItem>(h[0]).result.text(), "ok");
  EXPECT_EQ(std::get<ToolItem>(h[1]).result,
            (ToolResult{"b", {TextPart{"internal error: missing result"}, TextPart{reflect}}, true}));
  EXPECT_EQ(std::get<ToolItem>(h[2]).result.text(), "bad\n" + reflect);

  History hooks;
  // Each hook output becomes an assistant pseudo call with empty arguments, followed by its
  // result. The call id is the prefix, the hook name and the server name, ending in a counter that
  // rises by one per call. The result text is a JSON object of hook, server and text.
  push_hook_outputs_as_tool_results(hooks, "_Stop", {{"s1", "keep going"}, {"s2", "x"}});
  ASSERT_EQ(hooks.size(), 4u);
  const auto& call1 = std::get<AssistantItem>(hooks[0]).tool_calls.at(0);
  const auto& call2 = std::get<AssistantItem>(hooks[2]).tool_calls.at(0);
  EXPECT_EQ(call1.name, "s1___Stop");
  EXPECT_EQ(call2.name, "s2___Stop");
  EXPECT_EQ(call1.arguments, json::object());
  ASSERT_TRUE(call1.id.starts_with("tessary_pruv_hook__Stop_s1_"));
  auto n1 = std::stoull(call1.id.substr(call1.id.rfind('_') + 1));
  auto n2 = std::stoull(call2.id.substr(call2.id.rfind('_') + 1));
  EXPECT_EQ(n2, n1 + 1);
  EXPECT_EQ(std::get<ToolItem>(hooks[1]).result,
            (ToolResult{call1.id, {TextPart{R"({"hook":"_Stop","server":"s1","text":"keep going"})"}}, false}));
}

}  // namespace
