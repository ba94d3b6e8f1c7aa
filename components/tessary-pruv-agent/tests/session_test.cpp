// Sessions, prompt turns, session control and the loop's endings, with the
// model played by a script.
#include <gtest/gtest.h>

#include "agent_harness.hpp"

namespace {

using namespace agent_test;

json request(json id, const char* method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
}

const char* kStop = R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],
                        "usage":{"prompt_tokens":100,"completion_tokens":20}})";

TEST(AgentSessions, CreationAnswersAndRefusals) {
  struct Case {
    json params;
    std::string answer;
  };
  const std::string big(524289 - 3, 'x');
  const std::vector<Case> cases = {
      {{{"cwd", "/w"}},
       R"({"id":1,"jsonrpc":"2.0","result":{"models":{"availableModels":[{"modelId":"m","name":"m"}],"currentModelId":"m"},"sessionId":"ses_ID"}})"},
      {{{"cwd", "w"}},
       R"({"error":{"code":-32602,"message":"session/new: cwd must be an absolute path"},"id":1,"jsonrpc":"2.0"})"},
      {{{"cwd", ""}},
       R"({"error":{"code":-32602,"message":"session/new: cwd must be an absolute path"},"id":1,"jsonrpc":"2.0"})"},
      {{{"cwd", "/w"}, {"mcpServers", nullptr}},
       R"({"error":{"code":-32602,"message":"session/new: invalid type: null, expected a sequence"},"id":1,"jsonrpc":"2.0"})"},
      {{{"cwd", "/w"}, {"systemPrompt", " x " + big}},
       R"j({"error":{"code":-32602,"message":"session/new: combined system prompt exceeds 512KB limit (524289 bytes)"},"id":1,"jsonrpc":"2.0"})j"},
      {{{"cwd", "/w"}, {"systemPrompt", "x" + big + "x"}},
       R"({"id":1,"jsonrpc":"2.0","result":{"models":{"availableModels":[{"modelId":"m","name":"m"}],"currentModelId":"m"},"sessionId":"ses_ID"}})"},
      {{{"cwd", "/w"}, {"mcpServers", {{{"name", "dev"}, {"command", "tessary-dev-mcp"}}}}},
       R"({"error":{"code":-32000,"message":"mcp: cannot start server `dev`: this agent does not start MCP servers yet"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    Agent agent;
    std::string got;
    agent.run([&]() -> async::Task<void> {
      agent.send(request(1, "session/new", c.params));
      got = fixed_ids(co_await agent.line());
    });
    EXPECT_EQ(got, c.answer);
    EXPECT_LE(agent.app->sessions.size(), 1u);
  }

  auto limited = test_config();
  limited.max_sessions = 1;
  Agent agent(limited);
  std::vector<std::string> got;
  agent.run([&]() -> async::Task<void> {
    agent.send(request(1, "session/new", {{"cwd", "/w"}}));
    agent.send(request(2, "session/new", {{"cwd", "/w"}}));
    got.push_back(fixed_ids(co_await agent.line()));
    got.push_back(co_await agent.line());
  });
  EXPECT_TRUE(got[0].find("ses_ID") != std::string::npos);
  EXPECT_EQ(got[1], R"({"error":{"code":-32602,"message":"session/new: max sessions reached"},"id":2,"jsonrpc":"2.0"})");
}

TEST(AgentSessions, PromptTurnLinesAndUsageAcrossRuns) {
  Agent agent;
  agent.model->steps = {answer(kStop), answer(kStop)};
  std::vector<std::string> lines;
  std::string session;
  agent.run([&]() -> async::Task<void> {
    session = co_await agent.open_session();
    agent.prompt(session, "hi", 1);
    for (int i = 0; i < 4; ++i) lines.push_back(fixed_ids(co_await agent.line()));
    agent.prompt(session, "again", 2);
    for (int i = 0; i < 4; ++i) lines.push_back(fixed_ids(co_await agent.line()));
  });
  const std::vector<std::string> want = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"_meta":{"agent":{"activeRunId":"run_ID"}},"sessionUpdate":"session_info_update"}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"content":{"text":"hello","type":"text"},"sessionUpdate":"agent_message_chunk"}}})",
      R"({"jsonrpc":"2.0","method":"session/usage","params":{"sessionId":"ses_ID","update":{"accumulatedInputTokens":100,"accumulatedOutputTokens":20,"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":120}}})",
      R"({"id":1,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"_meta":{"agent":{"activeRunId":"run_ID"}},"sessionUpdate":"session_info_update"}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"content":{"text":"hello","type":"text"},"sessionUpdate":"agent_message_chunk"}}})",
      R"({"jsonrpc":"2.0","method":"session/usage","params":{"sessionId":"ses_ID","update":{"accumulatedInputTokens":200,"accumulatedOutputTokens":40,"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":240}}})",
      R"({"id":2,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})",
  };
  EXPECT_EQ(lines, want);

  // The second request carries the whole conversation, and every run's
  // system text ends with a runtime-context block of its own.
  ASSERT_EQ(agent.model->requests.size(), 2u);
  const json& second = agent.model->requests[1];
  const std::string system = second["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("sys\n\n<!-- tessary-pruv-runtime-context:v1 -->\n")) << system;
  EXPECT_NE(system.find("Selected model: m\n"), std::string::npos);
  json rest = second["messages"];
  rest.erase(rest.begin());
  EXPECT_EQ(rest, json::parse(R"([{"content":"hi","role":"user"},{"content":"hello","role":"assistant"},
                                  {"content":"again","role":"user"}])"));
}

}  // namespace
