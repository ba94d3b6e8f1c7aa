// The turn read loop's clocks and state updates, against small shell agents.
#include "acp_test_support.hpp"
#include <boost/asio/detached.hpp>

#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"

namespace {

using namespace acp_test;
using acp::AcpClient;
using acp::AcpErrorKind;
namespace pa = platform::async;
using Clock = std::chrono::steady_clock;

acp::AcpResult<AcpClient> shell_agent(const asio::any_io_executor& ex, const std::string& script,
                                      pa::TimeSource& clock = pa::system_time()) {
  acp::AcpLimits limits;
  limits.shutdown_wait = 2s;
  return AcpClient::spawn(ex, "sh", {"-c", script}, {}, limits, clock);
}

// Built outside the coroutines: g++ 12 rejects braced initialisers inside
// co_await expressions.
std::vector<std::string> blocks(const char* text) { return {text}; }

struct DeadlineCase {
  std::string name;
  std::string agent;  // runs after reading the prompt; `line` answers each line we write
  int pokes;          // lines we write to it, one before each step of time
  Clock::duration idle;
  Clock::duration hard;
  AcpErrorKind expected;
  Clock::duration reported;  // the error's duration
};

// On virtual time: time moves in steps, and before each step the agent is
// poked and its answer is seen taken, so what counts as activity is decided
// by the agent's lines alone, never by how fast the machine is.
TEST(AcpTurnLoop, DeadlinesTable) {
  const std::string silent = "sleep 5";
  const auto answering = [](const std::string& line) {
    return "while read l; do printf '%s\\n' '" + line + "'; done";
  };
  const std::vector<DeadlineCase> cases = {
      // A silent agent whose hard deadline comes first: the silence is reported.
      {"hard before idle", silent, 0, 10s, 150ms, AcpErrorKind::HardTimeout, 150ms},
      {"same instant", silent, 0, 120ms, 120ms, AcpErrorKind::HardTimeout, 120ms},
      {"silent agent", silent, 0, 100ms, 10s, AcpErrorKind::IdleTimeout, 100ms},
      // Lines that are not JSON are no activity.
      {"only garbage", answering("not json"), 10, 100ms, 10s, AcpErrorKind::IdleTimeout, 100ms},
      // Blank lines neither (each is followed by a line that shows it was read).
      {"only blank lines", "while read l; do printf '   \\nnot json\\n'; done", 10, 100ms, 10s,
       AcpErrorKind::IdleTimeout, 100ms},
      // Any valid message is activity, even one the loop ignores; the hard
      // deadline still ends the turn, with the silence since the last one.
      {"unknown notifications", answering(R"({"jsonrpc":"2.0","method":"x/y"})"), 10, 100ms, 300ms,
       AcpErrorKind::HardTimeout, 50ms},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    pa::VirtualTime clock;
    auto observer = std::make_shared<RecordingObserver>();
    auto client = shell_agent(io.get_executor(), "read prompt; " + c.agent, clock);
    ASSERT_TRUE(client) << c.name;
    client->set_observer(observer, 0);
    std::optional<acp::AcpResult<acp::StopReason>> result;
    asio::co_spawn(
        io,
        [&]() -> pa::Task<void> {
          result = co_await client->session_prompt_blocks_with_idle_timeout("s", blocks("go"), c.idle, c.hard);
        },
        asio::detached);
    for (int step = 0; !result && step < 100; ++step) {
      if (step < c.pokes) {
        asio::co_spawn(io, client->write_ndjson(json::object()), asio::detached);
        ASSERT_TRUE(run_io_until(io, [&] { return observer->agent_lines() == static_cast<std::size_t>(step) + 1; }))
            << c.name;
      }
      clock.advance(io, 50ms);
      io.poll();
    }
    ASSERT_TRUE(result) << c.name;
    ASSERT_FALSE(*result) << c.name;
    EXPECT_EQ((*result).error().kind, c.expected) << c.name << ": " << (*result).error().message();
    EXPECT_EQ((*result).error().duration, c.reported) << c.name;
    if (c.name == "silent agent")
      EXPECT_EQ((*result).error().message(), "Idle timeout \xE2\x80\x94 no agent activity for 100ms");
    // Both time-outs leave the turn open for a cancel.
    EXPECT_EQ(state(*client).in_flight_prompt_id, 0u) << c.name;
    EXPECT_TRUE(state(*client).current_hard_deadline) << c.name;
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
