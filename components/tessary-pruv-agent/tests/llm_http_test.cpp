// The chat-completions client against the scripted endpoint over real HTTP.
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "tessary_pruv_agent/llm.hpp"
#include "testsupport/fake_model.hpp"

namespace {

using namespace tessary_pruv_agent;
using platform::json;
using testsupport::FakeModel;

// Each call builds a new HTTP client from the fixture's config. It then sends the system prompt
// "sys" and model "m" through complete, waiting up to 60 seconds.
class IntegrationAgentLlm : public ::testing::Test {
 protected:
  llm::LlmResult call(const types::History& history = {types::UserItem{"hi"}},
                      const std::vector<types::ToolDef>& tools = {}) {
    // make_http_llm returns an expected-like result, and *client assumes it succeeded.
    auto client = llm::make_http_llm(config);
    return async_test::run([&]() { return (*client)->complete(config, "sys", history, tools, "m"); },
                           std::chrono::seconds(60));
  }
  void SetUp() override {
    config.api_key = "key";
    // The extra "//" tests that trailing slashes are dropped before "/chat/completions" is
    // appended; the request path seen is "/v1/chat/completions".
    config.base_url = model.base_url() + "//";
  }
  // The scripted endpoint: each scripted step answers one request, and every request it receives
  // is recorded.
  FakeModel model;
  config::Config config;
};

// The body goes out with keys in sorted order and "é" as raw UTF-8 bytes. max_output_tokens
// becomes max_tokens. ThinkingEffort::High becomes "reasoning_effort":"high". The key comes in a
// Bearer authorization header.
TEST_F(IntegrationAgentLlm, RequestGoesOutByteForByte) {
  model.script(json::array({json{{"json", FakeModel::reply({{"content", "ok"}}, "stop")}}}));
  config.max_output_tokens = 7;
  config.thinking_effort = config::ThinkingEffort::High;
  std::vector<types::ToolDef> tools = {{"s__t", "d", json{{"type", "object"}}}};
  auto r = call({types::UserItem{"hi é"}}, tools);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->content, "ok");
  auto seen = model.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(seen[0]["authorization"], "Bearer key");
  EXPECT_EQ(seen[0]["content_type"], "application/json");
  EXPECT_EQ(seen[0]["body"],
            R"({"max_tokens":7,"messages":[{"content":"sys","role":"system"},{"content":"hi é","role":"user"}],)"
            R"("model":"m","reasoning_effort":"high","tools":[{"function":{"description":"d","name":"s__t",)"
            R"("parameters":{"type":"object"}},"type":"function"}]})");
}

// Each step is one scripted answer. The 404 body is cut so that it takes 4,096 bytes with its
// marker: 4,084 bytes of body + "\n[truncated]" (12 bytes). One byte over 16 MiB is refused
// whatever the status.
TEST_F(IntegrationAgentLlm, AnswersAndFailures) {
  struct Case {
    json step;
    std::string error;  // "" when the answer is read
  };
  const std::string long_text(10000, 'a');
  const std::vector<Case> cases = {
      {json{{"json", FakeModel::reply({{"content", "x"}}, "length", {{"prompt_tokens", 3}})}}, ""},
      {json{{"status", 401}, {"body", "bad key"}}, "llm auth: bad key"},
      {json{{"status", 403}, {"body", "forbidden"}}, "llm auth: forbidden"},
      {json{{"status", 404}, {"body", long_text}}, "llm model not found: " + long_text.substr(0, 4084) + "\n[truncated]"},
      {json{{"status", 503}, {"body", "later"}}, "llm: http 503 Service Unavailable: later"},
      {json{{"status", 200}, {"body", "{\"choices\":"}}, "llm: invalid response JSON: "},
      {json{{"status", 200}, {"json", {{"choices", json::array()}}}}, "llm: response did not contain a choice"},
      {json{{"status", 500}, {"bytes", 16 * 1024 * 1024 + 1}}, "llm: response exceeded the maximum size"},
      {json{{"status", 200}, {"bytes", 16 * 1024 * 1024 + 1}}, "llm: response exceeded the maximum size"},
  };
  for (const auto& c : cases) {
    model.script(json::array({c.step}));
    auto r = call();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->finish, llm::FinishReason::MaxTokens);
      EXPECT_EQ(r->prompt_tokens, 3u);
      // The reply had no completion_tokens field, so the optional stays empty.
      EXPECT_FALSE(r->completion_tokens);
    } else {
      ASSERT_FALSE(r) << c.step.dump().substr(0, 80);
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display().substr(0, 200);
      // Errors whose expected text ends in ": " go on with text from the JSON reader, so only
      // their prefix is compared.
      if (!c.error.ends_with(": ")) EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// The first call uses the nested "function" shape, the second the flat one. Both arguments strings
// are parsed into JSON values.
TEST_F(IntegrationAgentLlm, ToolCallsInBothShapes) {
  model.script(json::array({json{{"json", FakeModel::reply({{"content", nullptr},
                                            {"tool_calls",
                                             {{{"id", "a"}, {"type", "function"},
                                               {"function", {{"name", "x"}, {"arguments", "{\"k\":1}"}}}},
                                              {{"id", "b"}, {"name", "y"}, {"arguments", "[1]"}}}}},
                                           "tool_calls", {{"prompt_tokens", 5}, {"completion_tokens", 2}})}}}));
  auto r = call();
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0], (types::ToolCall{"a", "x", json{{"k", 1}}}));
  EXPECT_EQ(r->tool_calls[1], (types::ToolCall{"b", "y", json::array({1})}));
  EXPECT_EQ(r->finish, llm::FinishReason::ToolUse);
  EXPECT_EQ(r->completion_tokens, 2u);
}

TEST_F(IntegrationAgentLlm, UnreachableEndpoint) {
  // closed_port gives a port that nothing listens on, so the request fails while connecting.
  config.base_url = "http://127.0.0.1:" + std::to_string(testsupport::DevRelay::closed_port());
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("llm: request: ")) << r.error().display();
}

}  // namespace

namespace {

// Unnamed namespaces in one file are the same namespace, so the fixture defined above is visible
// here. summarize sends one system and one user message with its own max_tokens of 8192, not the
// config's. The body has no tools key. The reply's empty tool_calls list does not stop the text
// from being returned.
TEST_F(IntegrationAgentLlm, SummaryIsOneUserItemWithItsOwnLimit) {
  model.script(json::array({json{{"json", FakeModel::reply({{"content", "short"}, {"tool_calls", json::array()}},
                                                          "stop", {{"prompt_tokens", 9}})}}}));
  auto client = llm::make_http_llm(config);
  auto text = async_test::run([&]() { return (*client)->summarize(config, "summarise", "the task", "m", 8192); },
                              std::chrono::seconds(60));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "short");
  EXPECT_EQ(model.requests()[0]["body"],
            R"({"max_tokens":8192,"messages":[{"content":"summarise","role":"system"},)"
            R"({"content":"the task","role":"user"}],"model":"m"})");
}

}  // namespace
