// The turn read loop's clocks and state updates, against small shell agents.
#include "acp_test_support.hpp"
#include "platform/async/core.hpp"

namespace {

using namespace acp_test;
using acp::AcpClient;
using acp::AcpErrorKind;
namespace pa = platform::async;
using Clock = std::chrono::steady_clock;

acp::AcpResult<AcpClient> shell_agent(const asio::any_io_executor& ex, const std::string& script) {
  acp::AcpLimits limits;
  limits.shutdown_wait = 2s;
  return AcpClient::spawn(ex, "sh", {"-c", script}, {}, limits);
}

// Built outside the coroutines: g++ 12 rejects braced initialisers inside
// co_await expressions.
std::vector<std::string> blocks(const char* text) { return {text}; }

struct DeadlineCase {
  std::string name;
  std::string agent;  // runs after reading the prompt
  Clock::duration idle;
  Clock::duration hard;
  AcpErrorKind expected;
};

TEST(AcpTurnLoop, DeadlinesTable) {
  const std::vector<DeadlineCase> cases = {
      // A silent agent whose hard deadline comes first: the silence is reported.
      {"hard before idle", "sleep 5", 10s, 150ms, AcpErrorKind::HardTimeout},
      {"same instant", "sleep 5", 120ms, 120ms, AcpErrorKind::HardTimeout},
      {"silent agent", "sleep 5", 100ms, 10s, AcpErrorKind::IdleTimeout},
      // Lines that are not JSON are no activity.
      {"only garbage", "while true; do echo 'not json'; sleep 0.01; done", 100ms, 10s, AcpErrorKind::IdleTimeout},
      // Blank lines neither.
      {"only blank lines", "while true; do echo '   '; sleep 0.01; done", 100ms, 10s, AcpErrorKind::IdleTimeout},
      // Any valid message is activity, even one the loop ignores.
      {"unknown notifications", "while true; do echo '{\"jsonrpc\":\"2.0\",\"method\":\"x/y\"}'; sleep 0.01; done",
       100ms, 300ms, AcpErrorKind::HardTimeout},
  };
  for (const auto& c : cases) {
    run([&](auto ex) -> pa::Task<void> {
      auto client = shell_agent(ex, "read prompt; " + c.agent);
      CO_ASSERT_TRUE(client);
      const auto start = Clock::now();
      auto r = co_await client->session_prompt_blocks_with_idle_timeout("s", blocks("go"), c.idle,
                                                                        c.hard);
      const auto took = Clock::now() - start;
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().kind, c.expected) << c.name << ": " << r.error().message();
      EXPECT_LT(took, 3s) << c.name;
      if (c.name == "hard before idle") {
        // The silence since the loop started, close to the hard limit.
        EXPECT_GE(r.error().duration, std::chrono::nanoseconds(100ms));
        EXPECT_LT(r.error().duration, std::chrono::nanoseconds(1s));
      }
      if (c.name == "silent agent") {
        EXPECT_EQ(r.error().message(), "Idle timeout \xE2\x80\x94 no agent activity for 100ms");
      }
      if (c.name == "unknown notifications") {
        EXPECT_LT(r.error().duration, std::chrono::nanoseconds(100ms));
      }
      // Both time-outs leave the turn open for a cancel.
      EXPECT_EQ(state(*client).in_flight_prompt_id, 0u);
      EXPECT_TRUE(state(*client).current_hard_deadline);
    });
  }
}

TEST(AcpTurnLoop, ErrorResponseAndUnknownStopReason) {
  run([](auto ex) -> pa::Task<void> {
    auto client = shell_agent(
        ex, R"(read p; echo '{"jsonrpc":"2.0","id":0,"error":{"code":-32000,"message":"model overloaded"}}'; )"
            R"(read q; echo '{"jsonrpc":"2.0","id":1,"result":{"stopReason":"paused"}}'; sleep 5)");
    CO_ASSERT_TRUE(client);
    auto first = co_await client->session_prompt_blocks_with_idle_timeout("s", blocks("a"), 5s, 5s);
    CO_ASSERT_TRUE(!first);
    EXPECT_EQ(first.error().message(), "Agent reported error (code -32000): model overloaded");
    EXPECT_FALSE(state(*client).in_flight_prompt_id);
    auto second = co_await client->session_prompt_blocks_with_idle_timeout("s", blocks("b"), 5s, 5s);
    CO_ASSERT_TRUE(!second);
    EXPECT_EQ(second.error().message(), "Protocol error: unknown stopReason: \"paused\"");
  });
}

TEST(AcpTurnLoop, SessionUpdatesAndUsageReports) {
  run([](auto ex) -> pa::Task<void> {
    auto client = shell_agent(ex, "sleep 5");
    CO_ASSERT_TRUE(client);
    auto update = [](const std::string& body) {
      return json::parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)" + body +
                         "}}");
    };
    EXPECT_TRUE(client->handle_session_update(update(R"({"sessionUpdate":"tool_call","title":"t"})")));
    EXPECT_FALSE(client->handle_session_update(update(R"({"sessionUpdate":"tool_call_update"})")));
    EXPECT_FALSE(client->handle_session_update(json::parse(R"({"method":"session/update"})")));

    const auto run_id = [](const std::string& meta) {
      return R"({"sessionUpdate":"session_info_update")" + meta + "}";
    };
    client->handle_session_update(update(run_id(R"(,"_meta":{"agent":{"activeRunId":"r1"}})")));
    EXPECT_EQ(state(*client).active_run_id, "r1");
    client->handle_session_update(update(run_id("")));  // no _meta: unchanged
    client->handle_session_update(update(run_id(R"(,"_meta":{"agent":{"activeRunId":5}})")));  // other type
    EXPECT_EQ(state(*client).active_run_id, "r1");
    client->handle_session_update(update(run_id(R"(,"_meta":{"agent":{"activeRunId":null}})")));
    EXPECT_FALSE(state(*client).active_run_id);

    // Usage reports: malformed ones are dropped, other variants ignored.
    client->usage().begin_turn("s");
    client->handle_agent_usage_update(json::parse(R"({"method":"session/usage"})"));
    client->handle_agent_usage_update(json::parse(
        R"({"method":"session/usage","params":{"sessionId":"s","update":{"sessionUpdate":"usage_update"}}})"));
    client->handle_agent_usage_update(
        json::parse(R"({"method":"session/usage","params":{"sessionId":"s","update":{"sessionUpdate":"other"}}})"));
    EXPECT_FALSE(client->usage().take());
    client->usage().begin_turn("s");
    client->handle_agent_usage_update(json::parse(
        R"({"method":"session/usage","params":{"sessionId":"s","update":{"sessionUpdate":"usage_update",)"
        R"("accumulatedInputTokens":7,"accumulatedOutputTokens":2}}})"));
    auto usage = client->usage().take();
    CO_ASSERT_TRUE(usage);
    EXPECT_EQ(usage->cumulative_input, 7u);
  });
}

}  // namespace
