/*
 * Covers the chat-completions pieces that need no network. request_body turns a config, a system
 * prompt, a history and tool definitions into the JSON body. chat_url derives the endpoint from a
 * base URL. parse_response maps an answer's first choice to content, tool calls, a finish reason
 * and token counts. interpret_answer first checks the status and body size, then hands a
 * successful body to the parser. Each test feeds literal inputs and compares exact outputs or
 * error texts.
 */
#include <gtest/gtest.h>

#include "tessary_pruv_agent/llm.hpp"

namespace {

using namespace tessary_pruv_agent;
using namespace tessary_pruv_agent::types;
using llm::FinishReason;
using platform::json;

// Tool call arguments go out as a JSON string. A tool result with an image becomes a content array
// with a data: URL built from the MIME type and the base64 data. Keys are sorted.
TEST(AgentLlm, RequestBodyGolden) {
  config::Config c;
  c.max_output_tokens = 100;
  History h = {
      UserItem{"hi"},
      AssistantItem{"", {ToolCall{"c1", "s__read", json{{"path", "a b"}}}}},
      ToolItem{ToolResult{"c1", {TextPart{"x"}, ImagePart{"QUJD", "image/png"}}, false}},
      AssistantItem{"done", {}},
  };
  std::vector<ToolDef> tools = {{"s__read", "Reads.", json{{"type", "object"}}}};
  EXPECT_EQ(
      platform::dump(llm::request_body(c, "sys", h, tools, "m")),
      R"({"max_tokens":100,"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"},)"
      R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a b\"}","name":"s__read"},"id":"c1","type":"function"}]},)"
      R"({"content":[{"text":"x","type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"tool","tool_call_id":"c1"},)"
      R"({"content":"done","role":"assistant"}],"model":"m",)"
      R"("tools":[{"function":{"description":"Reads.","name":"s__read","parameters":{"type":"object"}},"type":"function"}]})");

  // ThinkingEffort::None is sent as "none" rather than left out. The default effort used above
  // adds no reasoning_effort key. An empty history still gives the system message, and an empty
  // tool list leaves out the tools key.
  c.thinking_effort = config::ThinkingEffort::None;
  EXPECT_EQ(platform::dump(llm::request_body(c, "", {}, {}, "m")),
            R"({"max_tokens":100,"messages":[{"content":"","role":"system"}],"model":"m","reasoning_effort":"none"})");
}

// Any number of trailing slashes is dropped before the path is appended.
TEST(AgentLlm, ChatUrl) {
  EXPECT_EQ(llm::chat_url("http://h/v1//"), "http://h/v1/chat/completions");
  EXPECT_EQ(llm::chat_url("http://h/v1"), "http://h/v1/chat/completions");
}

// "stop" and "end_turn" both mean EndTurn. Matching is case-sensitive, so "STOP" is Other. A
// string reason decides even when tool calls are present. With a reason that is not a string, a
// reply with calls gives ToolUse. A content array joins the string "text" fields of its parts and
// skips the rest. Content or tool_calls of the wrong type count as empty.
TEST(AgentLlm, ParseResponse) {
  struct Case {
    const char* answer;
    const char* content;
    std::size_t calls;
    FinishReason finish;
  };
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}]})", "a", 0, FinishReason::EndTurn},
      {R"({"choices":[{"message":{"content":"a"},"finish_reason":"end_turn"}]})", "a", 0, FinishReason::EndTurn},
      {R"({"choices":[{"message":{"content":null},"finish_reason":"length"}]})", "", 0, FinishReason::MaxTokens},
      {R"({"choices":[{"message":{},"finish_reason":"content_filter"}]})", "", 0, FinishReason::Refusal},
      {R"({"choices":[{"message":{},"finish_reason":"tool_calls"}]})", "", 0, FinishReason::ToolUse},
      {R"({"choices":[{"message":{},"finish_reason":"STOP"}]})", "", 0, FinishReason::Other},
      {R"({"choices":[{"message":{}}]})", "", 0, FinishReason::Other},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"1","function":{"name":"t","arguments":"{}"}}]},"finish_reason":"stop"}]})",
       "", 1, FinishReason::EndTurn},
      {R"({"choices":[{"message":{"tool_calls":[{"name":"t"}]},"finish_reason":7}]})", "", 1, FinishReason::ToolUse},
      {R"({"choices":[{"message":{"content":[{"text":"a"},{"type":"x"},{"text":"b"},{"text":1}]}}]})", "ab", 0,
       FinishReason::Other},
      {R"({"choices":[{"message":{"content":5,"tool_calls":{}}}]})", "", 0, FinishReason::Other},
  };
  for (const auto& c : cases) {
    auto r = llm::parse_response(json::parse(c.answer));
    ASSERT_TRUE(r) << c.answer;
    EXPECT_EQ(r->content, c.content) << c.answer;
    EXPECT_EQ(r->tool_calls.size(), c.calls) << c.answer;
    EXPECT_EQ(r->finish, c.finish) << c.answer;
  }

  // A missing, empty or non-array "choices" means no choice. A choice without "message" is a
  // separate error.
  const char* errors[][2] = {
      {R"({})", "llm: response did not contain a choice"},
      {R"({"choices":[]})", "llm: response did not contain a choice"},
      {R"({"choices":{}})", "llm: response did not contain a choice"},
      {R"({"choices":[{"finish_reason":"stop"}]})", "llm: response did not contain a message"},
  };
  for (auto& e : errors) EXPECT_EQ(llm::parse_response(json::parse(e[0])).error().display(), e[1]);
}

// An id or name that is not a string becomes "". Arguments that are not valid JSON become {}.
// Arguments given as an object instead of a string also give {}. A token count must be a
// non-negative integer: 12.0, -1 and "3" all leave the count empty.
TEST(AgentLlm, ToolCallShapesAndUsage) {
  auto r = llm::parse_response(json::parse(R"({"choices":[{"message":{"tool_calls":[
      {"id":"a","type":"function","function":{"name":"x","arguments":"{\"k\":1}"}},
      {"id":"b","name":"flat","arguments":"[1,2]"},
      {"function":{"name":"y","arguments":"not json"}},
      {"id":5,"function":{"name":3}},
      {"id":"c","function":{"name":"z","arguments":{"k":2}}}]}}],
      "usage":{"prompt_tokens":12.0,"completion_tokens":7}})"));
  ASSERT_TRUE(r);
  std::vector<ToolCall> want = {{"a", "x", json{{"k", 1}}},
                                {"b", "flat", json::parse("[1,2]")},
                                {"", "y", json::object()},
                                {"", "", json::object()},
                                {"c", "z", json::object()}};
  EXPECT_EQ(r->tool_calls, want);
  EXPECT_FALSE(r->prompt_tokens);
  EXPECT_EQ(r->completion_tokens, 7u);
  auto neg = llm::parse_response(json::parse(
      R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":-1,"completion_tokens":"3"}})"));
  EXPECT_FALSE(neg->prompt_tokens);
  EXPECT_FALSE(neg->completion_tokens);
}

// 401 and 403 are auth errors and 404 means no model. Other statuses show their code and reason
// phrase, with "<unknown status code>" when there is none. Invalid UTF-8 in a body is replaced by
// U+FFFD, encoded as EF BF BD. The size check comes before the status, so a body over
// kMaxResponseBytes gives the size error even with 500.
TEST(AgentLlm, StatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {401, "bad key", "llm auth: bad key"},
      {403, "no", "llm auth: no"},
      {404, "no model", "llm model not found: no model"},
      {503, "busy", "llm: http 503 Service Unavailable: busy"},
      {599, "", "llm: http 599 <unknown status code>: "},
      {500, "\xff", "llm: http 500 Internal Server Error: \xef\xbf\xbd"},
      {500, std::string(llm::kMaxResponseBytes + 1, 'x'), "llm: response exceeded the maximum size"},
      {200, "{not json", ""},  // the reader's description follows the prefix
  };
  for (const auto& c : cases) {
    auto r = llm::interpret_answer(c.status, c.body);
    ASSERT_FALSE(r) << c.status;
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().display().starts_with("llm: invalid response JSON: ")) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  auto long404 = llm::interpret_answer(404, std::string(10000, 'a'));
  // The body part of a long 404 is cut to 4,096 bytes, marker included.
  EXPECT_EQ(long404.error().text.size(), 4096u);
  EXPECT_TRUE(long404.error().text.ends_with("\n[truncated]"));
  // A 200 whose body has a choice with a message returns a success value.
  EXPECT_TRUE(llm::interpret_answer(200, std::string(R"({"choices":[{"message":{}}]})")));
}

}  // namespace
