// The agent program driven by the ACP SDK's client over real pipes, against
// the scripted chat-completions endpoint.
#include <gtest/gtest.h>

#include "testsupport/fake_model.hpp"
#include "testsupport/paths.hpp"

namespace {

using nlohmann::json;
using testsupport::FakeModel;

// Matching is by substring on the raw text, so a needle only matches if the agent serialized the
// keys in the same order as written. Each entry must be a JSON string, or get throws.
bool has_line(const json& raw, const std::string& needle) {
  for (const auto& l : raw) {
    if (l.get<std::string>().find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(InteropAcpClient, SdkClientDrivesTheAgent) {
  FakeModel model;
  testsupport::TempDir dir;
  // The first answer calls a tool named "missing" that the agent does not offer, so the tool call
  // fails (t1[3]). The two held answers keep turns 2 and 3 running while the client script steers,
  // switches model and cancels. The held "never" answer is not needed for the asserts, since turn
  // 3 ends cancelled.
  model.script(json::array({
      json{{"json", FakeModel::reply({{"content", "looking"},
                                      {"tool_calls",
                                       {{{"id", "c1"}, {"type", "function"},
                                         {"function", {{"name", "missing"}, {"arguments", "{}"}}}}}}},
                                     "tool_calls", {{"prompt_tokens", 10}, {"completion_tokens", 2}})}},
      json{{"json", FakeModel::reply({{"content", "done"}}, "stop", {{"prompt_tokens", 20}, {"completion_tokens", 3}})}},
      json{{"hold", true}, {"json", FakeModel::reply({{"content", "second"}}, "stop")}},
      json{{"hold", true}, {"json", FakeModel::reply({{"content", "never"}}, "stop")}},
  }));
  const auto script = testsupport::source_dir() / "tests/interop/acp_agent_client.mjs";
  const auto agent = testsupport::bin_dir() / "tessary-pruv-agent";
  // env -i empties the environment so only the listed variables reach node and the agent. The 20
  // ms keepalive interval lets a keepalive appear on the raw lines checked below.
  auto r = testsupport::run_command("env -i PATH=/usr/bin:/bin TESSARY_ROUTE_API_KEY=k TESSARY_ROUTE_MODEL=m "
                                    "TESSARY_PRUV_AGENT_TEST_KEEPALIVE_MS=20 TESSARY_ROUTE_BASE_URL=" +
                                    model.base_url() + " node '" + script.string() + "' '" + agent.string() +
                                    "' " + std::to_string(model.port()) + " '" + dir.path().string() + "'");
  // On a non-zero exit, the script's output is printed to explain the failure.
  ASSERT_EQ(r.status, 0) << r.out;
  auto out = json::parse(r.out);

  EXPECT_EQ(out["initialize"]["protocolVersion"], 1);
  EXPECT_EQ(out["initialize"]["agentInfo"]["name"], "tessary-pruv-agent");
  EXPECT_EQ(out["newSession"]["models"]["currentModelId"], "m");

  // Turn 1 as the SDK delivered it.
  const json& t1 = out["turn1"];
  // The six updates are: the run's info update, the "looking" chunk, the tool call, its failed
  // update, the "done" chunk, and the stop entry the client script appends.
  ASSERT_EQ(t1.size(), 6u) << t1.dump();
  EXPECT_EQ(t1[0]["sessionUpdate"], "session_info_update");
  EXPECT_EQ(t1[1], json::parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"looking"}})"));
  EXPECT_EQ(t1[2]["sessionUpdate"], "tool_call");
  EXPECT_EQ(t1[2]["toolCallId"], "c1");
  EXPECT_EQ(t1[3]["status"], "failed");
  EXPECT_EQ(t1[4]["content"]["text"], "done");
  EXPECT_EQ(t1[5]["stop"], "end_turn");

  EXPECT_TRUE(out["steer"]["messageId"].get<std::string>().starts_with("steer_"));
  EXPECT_TRUE(out["steer"]["runId"].get<std::string>().starts_with("run_"));
  EXPECT_EQ(out["setModel"], json::parse(R"({"modelId":"other","sessionId":")" +
                                         out["newSession"]["sessionId"].get<std::string>() + R"("})"));
  EXPECT_EQ(out["turn2"]["stopReason"], "end_turn");
  EXPECT_EQ(out["turn3"]["stopReason"], "cancelled");
  // -32601 is JSON-RPC's "method not found" code, returned for a request the agent does not serve.
  EXPECT_EQ(out["unserved"]["code"], -32601);
  EXPECT_EQ(out["exit"], 0);

  // Members outside the SDK's schema, on the raw lines.
  const json& raw = out["raw"];
  EXPECT_TRUE(has_line(raw, R"("method":"session/usage","params":{"sessionId":")"));
  // 30 is the prompt tokens of both first-turn calls (10+20), and 5 is their completion tokens
  // (2+3). used is their sum, as computed in wire::usage.
  EXPECT_TRUE(has_line(raw, R"("accumulatedInputTokens":30,"accumulatedOutputTokens":5,"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":35)"));
  EXPECT_TRUE(has_line(raw, R"("update":{"sessionUpdate":"keepalive"})"));
  EXPECT_TRUE(has_line(raw, R"("_meta":{"agent":{"queuedSteer":{"messageId":")"));
  EXPECT_TRUE(has_line(raw, R"("_meta":{"agent":{"activeRunId":"run_)"));

  // The second turn's model call ends with its prompt (a steer waits for a
  // next round, which this turn did not have).
  auto requests = model.requests();
  // Turn 1 made two model calls, so requests[2] is turn 2's first and only call.
  ASSERT_GE(requests.size(), 3u);
  auto second = json::parse(requests[2]["body"].get<std::string>())["messages"];
  EXPECT_EQ(second.back(), json::parse(R"({"content":"second","role":"user"})"));
}

}  // namespace
