// The harness's ACP client drives the agent program through a turn against
// the scripted chat-completions endpoint.
#include <gtest/gtest.h>

#include <fstream>

#include "async_test_support.hpp"
#include "tessary_pruv_acp/acp/client.hpp"
#include "testsupport/fake_model.hpp"
#include "testsupport/paths.hpp"

namespace {

using nlohmann::json;
using testsupport::FakeModel;
namespace acp = tessary_pruv_acp::acp;

// Spawns the built agent binary as a child process. Its environment points the agent at the
// scripted endpoint, and the ACP client then runs one session through initialize, session creation
// and a prompt.
TEST(IntegrationHarnessClient, TurnThroughTheHarnessClient) {
  FakeModel model;
  model.script(json::array({json{{"json", FakeModel::reply({{"content", "hi there"}}, "stop",
                                                          {{"prompt_tokens", 50}, {"completion_tokens", 5}})}}}));
  const std::string agent = (testsupport::bin_dir() / "tessary-pruv-agent").string();
  std::optional<acp::TurnUsage> usage;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TESSARY_ROUTE_API_KEY", "k"}, {"TESSARY_ROUTE_MODEL", "m"}, {"TESSARY_ROUTE_BASE_URL", model.base_url()}};
  const std::vector<std::string> blocks = {"hello"};
  async_test::run(
      [&]() -> platform::async::Task<void> {
        // CO_ASSERT_TRUE stands in for ASSERT_TRUE, whose plain return cannot be used inside a
        // coroutine.
        const auto ex = co_await boost::asio::this_coro::executor;
        auto client = acp::AcpClient::spawn(ex, agent, {}, env);
        CO_ASSERT_TRUE(client);
        auto init = co_await client->initialize();
        CO_ASSERT_TRUE(init);
        EXPECT_EQ((*init)["agentInfo"]["name"], "tessary-pruv-agent");
        // "/tmp" is the working directory, with no MCP servers, and "be brief" is the session's
        // system prompt.
        auto session = co_await client->session_new_full("/tmp", {}, std::string("be brief"));
        CO_ASSERT_TRUE(session);
        auto stop = co_await client->session_prompt_blocks_with_idle_timeout(
            session->session_id, blocks, std::chrono::seconds(30), std::chrono::seconds(60));
        CO_ASSERT_TRUE(stop);
        EXPECT_EQ(*stop, acp::StopReason::EndTurn);
        // The usage is taken inside the coroutine, before shutdown, and checked once run returns.
        // The token counts come from the scripted reply's usage, and the model name from
        // TESSARY_ROUTE_MODEL.
        usage = client->usage().take();
        co_await client->shutdown();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->cumulative_input, 50u);
  EXPECT_EQ(usage->cumulative_output, 5u);
  EXPECT_EQ(usage->model, "m");
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto messages = json::parse(requests[0]["body"].get<std::string>())["messages"];
  // The session prompt comes first in the system message, followed by the runtime context block.
  EXPECT_TRUE(messages[0]["content"].get<std::string>().starts_with("be brief\n\n<!-- tessary-pruv-runtime-context:v1 -->"));
  EXPECT_EQ(messages[1]["role"], "user");
}

// One prompt turn in which the model runs a shell command and edits the file
// it wrote, through the developer tool server as the session's MCP server.
TEST(IntegrationHarnessClient, ShellAndEditThroughTheToolServer) {
  FakeModel model;
  // Builds a reply with one tool call. Its arguments are sent as a JSON string, as the
  // chat-completions format requires.
  auto call = [](const char* id, const char* name, const json& args) {
    json c = {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
    return json{{"json", FakeModel::reply({{"content", ""}, {"tool_calls", {c}}}, "tool_calls")}};
  };
  // The tool names carry the server name "dev" given below as a prefix. The shell command writes
  // note.txt relative to the session directory, and the edit then rewrites it.
  model.script(json::array({call("c1", "dev__shell", {{"command", "printf 'hello world' > note.txt && echo ran"}}),
                            call("c2", "dev__str_replace",
                                 {{"path", "note.txt"}, {"old_str", "hello"}, {"new_str", "goodbye"}}),
                            json{{"json", FakeModel::reply({{"content", "done"}}, "stop")}}}));
  // The temporary directory is the session's working directory, so the relative note.txt lands
  // inside it.
  testsupport::TempDir work;
  const std::string agent = (testsupport::bin_dir() / "tessary-pruv-agent").string();
  const std::vector<std::pair<std::string, std::string>> env = {
      {"TESSARY_ROUTE_API_KEY", "k"}, {"TESSARY_ROUTE_MODEL", "m"}, {"TESSARY_ROUTE_BASE_URL", model.base_url()},
      {"TESSARY_PRUV_AGENT_NO_HINTS", "1"}};
  const std::vector<acp::McpServer> servers = {
      {"dev", (testsupport::bin_dir() / "tessary-dev-mcp").string(), {}, {}}};
  const std::vector<std::string> blocks = {"write a note, then change it"};
  std::optional<acp::StopReason> stop;
  async_test::run(
      [&]() -> platform::async::Task<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        auto client = acp::AcpClient::spawn(ex, agent, {}, env);
        CO_ASSERT_TRUE(client);
        CO_ASSERT_TRUE(co_await client->initialize());
        auto session = co_await client->session_new_full(work.path().string(), servers, std::nullopt);
        CO_ASSERT_TRUE(session);
        auto r = co_await client->session_prompt_blocks_with_idle_timeout(
            session->session_id, blocks, std::chrono::seconds(30), std::chrono::seconds(60));
        CO_ASSERT_TRUE(r);
        stop = *r;
        co_await client->shutdown();
      },
      std::chrono::seconds(90));
  EXPECT_EQ(stop, acp::StopReason::EndTurn);
  std::ifstream note(work.path() / "note.txt");
  // The file holds the edited text, which shows that both tool calls ran in order in the same
  // directory.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "goodbye world");
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The second request ends with the shell's result, which carries the echoed "ran". The third
  // ends with the result for c2.
  auto messages = json::parse(requests[1]["body"].get<std::string>())["messages"];
  EXPECT_EQ(messages.back()["role"], "tool");
  EXPECT_NE(messages.back().dump().find("ran"), std::string::npos) << messages.back();
  messages = json::parse(requests[2]["body"].get<std::string>())["messages"];
  EXPECT_EQ(messages.back()["tool_call_id"], "c2");
}

}  // namespace
