// The agent client against real peers: small shell agents for transport edge
// cases, and the scripted fake agent (an independent implementation of the
// protocol) for whole exchanges.
#include <stdlib.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include <boost/asio/detached.hpp>

#include "acp_test_support.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"

namespace {

using namespace acp_test;
using acp::AcpClient;
using acp::AcpErrorKind;
using acp::AcpLimits;
using acp::StopReason;
namespace pa = platform::async;
using Clock = std::chrono::steady_clock;

// A one-block prompt for cases where the outcome comes from the agent's scripted turn, not from
// what the prompt says.
std::vector<std::string> go() { return {"go"}; }

// Limits cut to a few seconds so that a hung exchange fails quickly. Single cases then tighten one
// field further, such as request to 100ms, write to 50ms, cancel_idle to 100ms or max_line to
// 1000.
AcpLimits short_limits() {
  AcpLimits l;
  l.write = 2s;
  l.request = 5s;
  l.shutdown_wait = 2s;
  l.cancel_grace = 3s;
  l.cancel_idle = 2s;
  return l;
}

// Runs the script with `sh -c`, so the script's stdin and stdout are the protocol pipes. The env
// pairs are handed to spawn as they are, and limits default to short_limits().
acp::AcpResult<AcpClient> shell_agent(const asio::any_io_executor& ex, const std::string& script,
                                      AcpLimits limits = short_limits(),
                                      std::vector<std::pair<std::string, std::string>> env = {}) {
  return AcpClient::spawn(ex, "sh", {"-c", script}, env, limits);
}

// ---------------------------------------------------------------------------
// Transport edge cases against shell agents.

TEST(AcpClientTransport, TextIdDoesNotAnswerTheRequest) {
  run([](auto ex) -> pa::Task<void> {
    auto limits = short_limits();
    limits.request = 100ms;
    // The answer's id is the string "0", while the first request gets the numeric id 0, so the
    // answer does not match. The trailing sleep keeps the agent alive, so the request ends by its
    // 100ms limit rather than by the agent exiting.
    auto client = shell_agent(ex, R"(read req; echo '{"jsonrpc":"2.0","id":"0","result":{}}'; sleep 5)", limits);
    CO_ASSERT_TRUE(client);
    auto r = co_await client->send_request("initialize", json::object());
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "Request timeout \xE2\x80\x94 agent did not respond within 100ms");
  });
}

TEST(AcpClientTransport, AgentRequestsBlankAndBrokenLinesAndIds) {
  testsupport::TempDir dir;
  // File in which the shell agent stores the one line the client sends back for the agent's own
  // request. It is read after run() returns.
  const auto answer = (dir.path() / "answer").string();
  auto observer = std::make_shared<RecordingObserver>();
  run([&](auto ex) -> pa::Task<void> {
    // Script order: read request a; emit a whitespace-only line and a lone "{"; emit an agent
    // request x/y and a notification x/note; save the client's reply; answer id 0 with neither
    // result nor error; then read request b and answer id 1.
    const std::string script =
        "read req0; printf '   \\n{\\n'; "
        "echo '{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"x/y\"}'; "
        "echo '{\"jsonrpc\":\"2.0\",\"method\":\"x/note\"}'; "
        "read a; echo \"$a\" > " + answer + "; "
        "echo '{\"jsonrpc\":\"2.0\",\"id\":0}'; "
        "read req1; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}'; sleep 5";
    auto client = shell_agent(ex, script);
    CO_ASSERT_TRUE(client);
    // The 3 passed here is the agent_index that every recorded observer event carries.
    client->set_observer(observer, 3);
    // Request a takes id 0, the same id the agent uses for its own x/y request. The client has to
    // tell them apart by the presence of "method", not by the id alone.
    auto first = co_await client->send_request("a", json::object());
    CO_ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_null());  // matching id, neither result nor error
    auto second = co_await client->send_request("b", json::object());
    CO_ASSERT_TRUE(second);
    EXPECT_EQ((*second)["ok"], true);
    // Only the client's own two requests used ids (0 and 1). Answering the agent's request
    // allocated none.
    EXPECT_EQ(next_id(*client), 2u);
  });
  // The message with the awaited id and a method was an agent request: one
  // method-not-found answer; the notification got none.
  std::ifstream in(answer);
  std::string line;
  std::getline(in, line);
  // The whole line is compared, so the key order and compact spacing of the client's serialized
  // error answer are part of what is checked. Code -32601 is the JSON-RPC method-not-found code.
  EXPECT_EQ(line, R"({"error":{"code":-32601,"message":"Method not found: x/y"},"id":0,"jsonrpc":"2.0"})");
  auto parse_errors = observer->of_kind("acp_parse_error");
  ASSERT_EQ(parse_errors.size(), 1u);
  // Only the "{" line is reported. The whitespace-only line before it raised no parse error.
  EXPECT_EQ(parse_errors[0].payload["line"], "{");
  EXPECT_EQ(parse_errors[0].agent_index, 3u);
  // Four reads: the x/y request, the x/note notification and the two responses. The blank and
  // unparsable lines are not counted as reads.
  EXPECT_EQ(observer->of_kind("acp_read").size(), 4u);
  auto writes = observer->of_kind("acp_write");
  // Three writes in order: request a (id 0), the method-not-found answer to x/y (also id 0), and
  // request b (id 1).
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].payload["id"], 0);
  EXPECT_EQ(writes[2].payload["id"], 1);
}

TEST(AcpClientTransport, WriteToAnAgentThatDoesNotReadTimesOut) {
  json big = json::object();
  // A payload of 1 << 20 = 1,048,576 bytes, too large to fit in the pipe while the agent never
  // reads. The write therefore blocks until the 50ms write limit ends it.
  big["big"] = std::string(1 << 20, 'x');
  run([&](auto ex) -> pa::Task<void> {
    auto limits = short_limits();
    limits.write = 50ms;
    auto client = shell_agent(ex, "sleep 5", limits);
    CO_ASSERT_TRUE(client);
    auto r = co_await client->write_ndjson(big);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(),
              "Write timeout \xE2\x80\x94 agent stopped reading stdin (blocked for 50ms)");
  });
}

// The variables are set on the harness's own process environment before spawning, so the agent
// inherits them. The configured pairs then name one variable that is inherited and one that is
// not.
TEST(AcpClientTransport, ConfiguredEnvironmentIsOnlyADefault) {
  ::setenv("TP_ACP_TEST_SET", "from-harness", 1);
  ::unsetenv("TP_ACP_TEST_UNSET");
  run([](auto ex) -> pa::Task<void> {
    // The agent echoes both variables back in its result. What the client passed for each one is
    // visible in the reply.
    auto client = shell_agent(
        ex, R"(read r; echo "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"a\":\"$TP_ACP_TEST_SET\",\"b\":\"$TP_ACP_TEST_UNSET\"}}"; sleep 5)",
        short_limits(), {{"TP_ACP_TEST_SET", "pair"}, {"TP_ACP_TEST_UNSET", "pair"}});
    CO_ASSERT_TRUE(client);
    auto r = co_await client->send_request("env", json::object());
    CO_ASSERT_TRUE(r);
    // The inherited value wins over the configured pair "pair". A configured pair only fills a
    // variable that the inherited environment lacks.
    EXPECT_EQ((*r)["a"], "from-harness");
    EXPECT_EQ((*r)["b"], "pair");
  });
}

TEST(AcpClientTransport, StartFailureAndExitedAgent) {
  run([](auto ex) -> pa::Task<void> {
    // A missing executable fails at spawn with an Io error, before any exchange.
    auto missing = AcpClient::spawn(ex, "/nonexistent/agent", {}, {}, short_limits());
    CO_ASSERT_TRUE(!missing);
    EXPECT_EQ(missing.error().kind, AcpErrorKind::Io);

    // The agent exits at once, so its stdout reaches end of file without any reply.
    auto client = shell_agent(ex, "exit 0");
    CO_ASSERT_TRUE(client);
    // Waits for a response to id 0 without sending anything first. The end of the agent's output
    // ends the wait with AgentExited.
    auto first_read = co_await client->read_until_response(0);
    CO_ASSERT_TRUE(!first_read);
    EXPECT_EQ(first_read.error().kind, AcpErrorKind::AgentExited);
    // The end of output can come a moment before the agent's input is closed;
    // once the process is reaped, writes fail.
    co_await client->shutdown();
    auto written = co_await client->write_ndjson(json::object());
    CO_ASSERT_TRUE(!written);
    // The streamed message is printed only when the kind differs.
    EXPECT_EQ(written.error().kind, AcpErrorKind::Io) << written.error().message();
    auto again = co_await client->read_until_response(0);
    // After shutdown, reading keeps reporting AgentExited; the exited state does not reset.
    EXPECT_EQ(again.error().kind, AcpErrorKind::AgentExited);
  });
}

TEST(AcpClientTransport, CancelWithoutInFlightPromptSendsNothing) {
  run([](auto ex) -> pa::Task<void> {
    auto client = shell_agent(ex, "sleep 5");
    CO_ASSERT_TRUE(client);
    // No prompt is in flight, so the client returns a protocol error instead of starting a cancel.
    auto r = co_await client->cancel_with_cleanup("s");
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "Protocol error: cancel_with_cleanup called with no in-flight prompt");
    co_await client->shutdown();
  });
}

// ---------------------------------------------------------------------------
// Whole exchanges against the fake agent.

class IntegrationAcpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // FakeAgent needs node. Without it every test in this fixture is skipped, not failed.
    if (!FakeAgent::available()) GTEST_SKIP() << "node is not installed";
  }
};

TEST_F(IntegrationAcpClient, InitializeWithProtocolVersionFallback) {
  struct Case {
    // A null version is left out of the initialize answer, which exercises the client's default.
    json version;  // null: left out of the answer
    std::uint32_t expected;
  };
  // {1,1} and {2,2} take the agent's version as given. {nullptr,1} shows that a missing
  // protocolVersion falls back to 1.
  for (const auto& c : std::vector<Case>{{1, 1}, {2, 2}, {nullptr, 1}}) {
    FakeAgent agent(json{{"protocolVersion", c.version}, {"agentName", "  Fake Agent "}});
    run([&](auto ex) -> pa::Task<void> {
      auto client = agent.spawn(ex, short_limits());
      CO_ASSERT_TRUE(client);
      auto result = co_await client->initialize();
      CO_ASSERT_TRUE(result);
      EXPECT_EQ(acp::protocol_version_from_initialize(*result), c.expected) << c.version;
      // "  Fake Agent " becomes "fake agent": trimmed and lowercased.
      EXPECT_EQ(acp::normalized_agent_name(*result), "fake agent");
      co_await client->shutdown();
    });
    // The fake agent records every message it received. Exactly one initialize shows the client
    // did not retry.
    auto init = agent.received("initialize");
    ASSERT_EQ(init.size(), 1u);
    // The agent's reader fills in defaults; what we sent is all there.
    const auto sent = acp::build_initialize_params();
    EXPECT_EQ(init[0]["params"]["protocolVersion"], sent["protocolVersion"]);
    EXPECT_EQ(init[0]["params"]["clientInfo"], sent["clientInfo"]);
    EXPECT_EQ(init[0]["params"]["clientCapabilities"]["_meta"], sent["clientCapabilities"]["_meta"]);
  }
}

TEST_F(IntegrationAcpClient, InitializeAndSessionFailures) {
  // Three agents with different failures share one run. Each is spawned separately and shut down
  // at the end.
  FakeAgent refusing(json{{"initializeError", json{{"code", -32000}, {"message", "authentication required"}}}});
  FakeAgent slow(json{{"initializeDelayMs", 1000}});
  FakeAgent no_session(json{{"sessionNewError", json{{"code", -32602}, {"message", "bad cwd"}}}});
  run([&](auto ex) -> pa::Task<void> {
    auto a = refusing.spawn(ex, short_limits());
    CO_ASSERT_TRUE(a);
    auto r = co_await a->initialize();
    CO_ASSERT_TRUE(!r);
    // An agent error is reported as its code and message in the fixed "Agent reported error (code
    // N): message" form.
    EXPECT_EQ(r.error().message(), "Agent reported error (code -32000): authentication required");

    auto limits = short_limits();
    // The agent delays its initialize answer by 1000ms, well past this 200ms request limit.
    limits.request = 200ms;
    auto b = slow.spawn(ex, limits);
    CO_ASSERT_TRUE(b);
    auto t = co_await b->initialize();
    CO_ASSERT_TRUE(!t);
    EXPECT_EQ(t.error().message(), "Request timeout \xE2\x80\x94 agent did not respond within 200ms");

    auto c = no_session.spawn(ex, short_limits());
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await c->initialize());
    // Arguments are cwd, MCP servers and an optional system prompt. The agent's JSON-RPC code
    // -32602 is kept on the error as it is.
    auto s = co_await c->session_new_full("/w", std::vector<acp::McpServer>(), std::nullopt);
    CO_ASSERT_TRUE(!s);
    EXPECT_EQ(s.error().code, -32602);
    co_await a->shutdown();
    co_await b->shutdown();
    co_await c->shutdown();
  });
}

TEST_F(IntegrationAcpClient, SessionSetUpCarriesSecretsToTheAgentButNotToLogsOrObservers) {
  // A fixed-length, key-shaped value that is searched for in every output the client produces.
  const std::string secret = "nsec1" + std::string(58, 'q');
  FakeAgent agent(json{{"sessionId", "sess-42"},
                       {"sessionResult", json::parse(R"({"models":{"availableModels":[{"modelId":"m1"}]}})")}});
  auto observer = std::make_shared<RecordingObserver>();
  std::ostringstream log;
  // All log output goes to this string stream at debug level, so request traffic is captured. The
  // previous default logger is restored once run() returns.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  // An McpServer given by name, command, args and env. The secret sits in the second env entry,
  // which is checked below as env[1].
  const acp::McpServer server{"tools", "/usr/bin/tools", {}, {{"TESSARY_PRUV_RELAY_URL", "ws://relay"},
                                                              {"TESSARY_PRUV_PRIVATE_KEY", secret}}};
  const std::vector<acp::McpServer> servers{server};
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    client->set_observer(observer, 0);
    CO_ASSERT_TRUE(co_await client->initialize());
    auto session = co_await client->session_new_full("/work", servers, std::nullopt);
    CO_ASSERT_TRUE(session);
    EXPECT_EQ(session->session_id, "sess-42");
    // The session result lists model m1 under models.availableModels, so a switch method can be
    // resolved from the raw result.
    EXPECT_TRUE(acp::resolve_model_switch_method(session->raw, "m1"));
    // A second session whose system prompt is set. Without one, the systemPrompt key is left out
    // altogether rather than sent as null.
    auto with_prompt = co_await client->session_new_full("/work", std::vector<acp::McpServer>(), std::string("be brief"));
    CO_ASSERT_TRUE(with_prompt);
    co_await client->shutdown();
  });
  spdlog::set_default_logger(previous);

  auto news = agent.received("session/new");
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[0]["params"]["mcpServers"][0]["env"][1]["value"], secret);  // the agent needs it
  EXPECT_FALSE(news[0]["params"].contains("systemPrompt"));
  EXPECT_EQ(news[1]["params"]["systemPrompt"], "be brief");
  // Each observer payload is serialized whole, so the secret must not appear at any depth of any
  // event.
  for (const auto& e : observer->events()) {
    EXPECT_EQ(platform::dump(e.payload).find(secret), std::string::npos) << e.kind;
  }
  // Guards the check above: writes were observed, so the absence of the secret was actually tested
  // on traffic.
  EXPECT_FALSE(observer->of_kind("acp_write").empty());
  EXPECT_NE(log.str().find("session/new"), std::string::npos);  // debug traffic was logged
  EXPECT_EQ(log.str().find(secret), std::string::npos);
}

TEST_F(IntegrationAcpClient, SecretKeysFromTheAgentStayOutOfLogsAndObservers) {
  // A line cut inside a string: the reader's error quotes the string so far.
  const std::string secret = "nsec1" + std::string(58, 'q');
  // The agent also echoes the key in its reply and in a tool call's title.
  const json chunk{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "key " + secret}}}};
  // The tool call's title embeds the key. The debug log line for a tool call prints the title
  // followed by the kind in parentheses.
  const json tool{{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "export K=" + secret}, {"kind", "execute"}};
  // One turn: a raw line cut off inside a string, a message chunk, a tool call, then end_turn. The
  // cut line does not end the turn, and the prompt still succeeds below.
  FakeAgent agent(json{{"turns", json::array({json::array({json{{"raw", R"({"note":")" + secret}},
                                                          json{{"update", chunk}}, json{{"update", tool}},
                                                          json{{"stop", "end_turn"}}})})}});
  auto observer = std::make_shared<RecordingObserver>();
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    client->set_observer(observer, 0);
    CO_ASSERT_TRUE(co_await client->initialize());
    // Arguments are session id, prompt blocks, idle limit and hard limit. No session/new is sent
    // before this prompt.
    auto r = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", go(), 5s, 10s);
    CO_ASSERT_TRUE(r);
    co_await client->shutdown();
  });
  spdlog::set_default_logger(previous);
  const auto errors = observer->of_kind("acp_parse_error");
  ASSERT_EQ(errors.size(), 1u);
  // The parse error quotes the partial line, and the key inside it is replaced by "[redacted]".
  EXPECT_NE(platform::dump(errors[0].payload["error"]).find("[redacted]"), std::string::npos);
  for (const auto& e : observer->events()) {
    EXPECT_EQ(platform::dump(e.payload).find(secret), std::string::npos) << e.kind;
  }
  EXPECT_NE(log.str().find("failed to parse line as JSON"), std::string::npos);
  // The agent text "key <secret>" shows up redacted in the debug log. Redaction therefore acts on
  // the value itself, not only on known env names.
  EXPECT_NE(log.str().find("key [redacted]"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("tool_call: export K=[redacted] (execute)"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find(secret), std::string::npos) << log.str();
}

TEST_F(IntegrationAcpClient, StreamedPromptWithUsageAcrossTurns) {
  const json chunk = json::parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})");
  const json tool = json::parse(
      R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"read","kind":"read","status":"pending"})");
  // Two turns. The first announces run-1, streams a chunk and a tool call, and reports accumulated
  // usage 100/20 tokens. The second reports accumulated 150/35 and stops with max_tokens.
  FakeAgent agent(json{
      {"turns", json::array({
                    json::array({json{{"runId", "run-1"}}, json{{"update", chunk}}, json{{"update", tool}},
                                 json{{"usage", json{{"accumulatedInputTokens", 100}, {"accumulatedOutputTokens", 20},
                                                     {"accumulatedCost", 0.1}, {"model", "m1"}}}},
                                 json{{"stop", "end_turn"}}}),
                    json::array({json{{"usage", json{{"accumulatedInputTokens", 150},
                                                     {"accumulatedOutputTokens", 35},
                                                     {"accumulatedCost", 0.25}}}},
                                 json{{"stop", "max_tokens"}}}),
                })}});
  auto observer = std::make_shared<RecordingObserver>();
  const std::vector<std::string> hello_world{"hello", "world"};
  const std::vector<std::string> again{"again"};
  // Context fields are channel, session and turn, with the last one left empty. Every event
  // recorded after set_observer_context carries them.
  const acp::ObserverContext context{std::string("chan"), std::string("sess-1"), std::string("turn-1"), std::nullopt};
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    client->set_observer(observer, 1);
    client->set_observer_context(context);
    CO_ASSERT_TRUE(co_await client->initialize());
    CO_ASSERT_TRUE(co_await client->session_new_full("/w", std::vector<acp::McpServer>(), std::nullopt));
    auto first = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", hello_world, 5s, 10s);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, StopReason::EndTurn);
    // The run id outlives the turn, but the in-flight prompt id and the hard deadline are cleared
    // when a turn ends normally.
    EXPECT_EQ(state(*client).active_run_id, "run-1");
    EXPECT_FALSE(state(*client).in_flight_prompt_id);
    EXPECT_FALSE(state(*client).current_hard_deadline);
    auto u1 = client->usage().take();
    CO_ASSERT_TRUE(u1);
    EXPECT_EQ(u1->turn_seq, 1u);
    EXPECT_EQ(u1->model, "m1");
    // The first turn has no earlier totals to subtract from, so its delta is flagged unreliable.
    EXPECT_FALSE(u1->delta_reliable);

    auto second = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", again, 5s, 10s);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(*second, StopReason::MaxTokens);
    auto u2 = client->usage().take();
    CO_ASSERT_TRUE(u2);
    EXPECT_EQ(u2->turn_seq, 2u);
    // Deltas come from the accumulated totals: 150 - 100 = 50 input and 35 - 20 = 15 output. With
    // a previous turn's totals known, they are reliable.
    EXPECT_EQ(u2->input_delta, 50u);
    EXPECT_EQ(u2->output_delta, 15u);
    EXPECT_TRUE(u2->delta_reliable);
    EXPECT_EQ(next_id(*client), 4u);  // initialize, session/new, two prompts
    co_await client->shutdown();
  });
  auto prompts = agent.received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  // The recorded params must equal what the builder produces for the same session and blocks.
  EXPECT_EQ(prompts[0]["params"], acp::build_prompt_params("sess-1", {"hello", "world"}));
  auto reads = observer->of_kind("acp_read");
  ASSERT_FALSE(reads.empty());
  // The latest read carries the context and the index 1 set earlier.
  EXPECT_EQ(reads.back().context.channel_id, "chan");
  EXPECT_EQ(reads.back().agent_index, 1u);
}

// Sends one steer request once the agent has announced its run (or at once),
// and keeps the answer.
pa::Task<void> steer_when(AcpClient* client, acp::SteerSender tx, bool wait_for_run,
                          std::optional<acp::SteerAck>* out, bool* dropped) {
  while (wait_for_run && !state(*client).active_run_id) co_await pa::sleep_for(2ms);
  // The client answers each steer through this one-shot; the test side keeps the receiver.
  auto [ack_tx, ack_rx] = pa::make_oneshot<acp::SteerAck>();
  acp::SteerRequest request;
  request.texts.push_back("also this");
  request.ack = std::move(ack_tx);
  (void)co_await tx.send(std::move(request));
  auto ack = co_await ack_rx.recv();
  // A received ack of any kind goes to out. No value at all is recorded as dropped.
  if (ack) {
    *out = *ack;
  } else {
    *dropped = true;
  }
}

// prompt starts as an AgentExited error, so if run() stops before the prompt returns, the outcome
// reads as a failure, not a success.
struct SteerOutcome {
  std::optional<acp::SteerAck> ack;
  bool dropped = false;
  acp::AcpResult<StopReason> prompt = std::unexpected(acp::AcpError::agent_exited());
  bool hard_deadline_renewed = false;
};

// Installs a steer channel of capacity 1, starts the steer sender and a deadline watcher beside
// the prompt, then runs one turn with a 5s idle limit and a 3s hard limit.
SteerOutcome run_steer(FakeAgent& agent, bool wait_for_run) {
  SteerOutcome outcome;
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->initialize());
    auto [tx, rx] = pa::make_bounded_channel<acp::SteerRequest>(1);
    client->install_steer_rx(std::move(rx));
    // The helper gets the client by pointer so it can poll the client's run id while the prompt
    // runs.
    asio::co_spawn(ex, steer_when(&*client, tx, wait_for_run, &outcome.ack, &outcome.dropped), asio::detached);
    // Watch the deadline while the turn runs.
    bool done = false;
    // Samples current_hard_deadline every 1ms until the turn ends. The first value seen is the
    // baseline.
    auto watch = [&]() -> pa::Task<void> {
      std::optional<Clock::time_point> first;
      while (!done) {
        if (auto d = state(*client).current_hard_deadline) {
          if (!first) first = d;
          // Any later deadline beyond the baseline means the client pushed the hard deadline out
          // during the turn.
          if (*d > *first) outcome.hard_deadline_renewed = true;
        }
        co_await pa::sleep_for(1ms);
      }
    };
    asio::co_spawn(ex, watch(), asio::detached);
    outcome.prompt = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", go(), 5s, 3s);
    // Stops the watcher loop. It exits on its next 1ms wake-up.
    done = true;
    // Once the turn returns, the client no longer holds the steer receiver installed for it.
    EXPECT_FALSE(state(*client).steer_rx.has_value());
    co_await client->shutdown();
  });
  return outcome;
}

TEST_F(IntegrationAcpClient, SteerAccepted) {
  // The agent announces run-7, waits for a steer, accepts it, then works another 200ms before
  // ending the turn.
  FakeAgent agent(json{{"steer", "accept"},
                       {"turns", json::array({json::array({json{{"runId", "run-7"}}, json{{"waitSteer", true}},
                                                           json{{"sleep", 200}}, json{{"stop", "end_turn"}}})})}});
  auto out = run_steer(agent, true);
  ASSERT_TRUE(out.ack);
  EXPECT_EQ(out.ack->kind, acp::SteerAck::Kind::Success);
  // An accepted steer extends the turn's hard deadline.
  EXPECT_TRUE(out.hard_deadline_renewed);
  ASSERT_TRUE(out.prompt);
  EXPECT_EQ(*out.prompt, StopReason::EndTurn);
  auto steers = agent.received("session/steer");
  ASSERT_EQ(steers.size(), 1u);
  // The steer targets the announced run and carries the helper's single text.
  EXPECT_EQ(steers[0]["params"], acp::build_steer_params("sess-1", "run-7", {"also this"}));
}

TEST_F(IntegrationAcpClient, SteerRefused) {
  // The agent refuses the steer, and the ack below shows code -32602 with a run id mismatch
  // message.
  FakeAgent agent(json{{"steer", "refuse"},
                       {"turns", json::array({json::array({json{{"runId", "run-7"}}, json{{"waitSteer", true}},
                                                           json{{"sleep", 50}}, json{{"stop", "end_turn"}}})})}});
  auto out = run_steer(agent, true);
  ASSERT_TRUE(out.ack);
  ASSERT_EQ(out.ack->kind, acp::SteerAck::Kind::Err);
  EXPECT_EQ(out.ack->error->kind, acp::SteerError::Kind::AgentError);
  EXPECT_EQ(out.ack->error->code, -32602);
  EXPECT_NE(out.ack->error->message.find("run id mismatch"), std::string::npos);
  // This refusal is not one that falls back to cancelling the turn. The prompt still ends
  // successfully.
  EXPECT_FALSE(out.ack->error->falls_back_to_cancel());
  EXPECT_TRUE(out.prompt);
}

TEST_F(IntegrationAcpClient, SteerWithoutRunIdAndSteerOutstandingAtTurnEnd) {
  FakeAgent no_run(json{{"turns", json::array({json::array({json{{"sleep", 100}}, json{{"stop", "end_turn"}}})})}});
  // The agent never announces a run, so the sender cannot wait for one and steers at once.
  auto missing = run_steer(no_run, false);
  ASSERT_TRUE(missing.ack);
  // With no run id known, the client answers ExpectedRunIdMissing itself and sends nothing to the
  // agent.
  EXPECT_EQ(acp::debug_string(*missing.ack), "Err(ExpectedRunIdMissing)");
  EXPECT_TRUE(no_run.received("session/steer").empty());

  // The agent announces run r and receives the steer but never answers it before ending the turn.
  FakeAgent silent(json{{"steer", "silent"},
                        {"turns", json::array({json::array({json{{"runId", "r"}}, json{{"waitSteer", true}},
                                                            json{{"stop", "end_turn"}}})})}});
  auto neutral = run_steer(silent, true);
  ASSERT_TRUE(neutral.ack);
  // A steer still unanswered when the prompt completes is acked as PromptCompletedNeutral rather
  // than dropped.
  EXPECT_EQ(neutral.ack->kind, acp::SteerAck::Kind::PromptCompletedNeutral);
}

TEST_F(IntegrationAcpClient, IdleTimeoutThenCancel) {
  // The turn produces nothing until the agent receives a session/cancel.
  FakeAgent agent(json{{"turns", json::array({json::array({json{{"waitCancel", true}}})})}});
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->initialize());
    auto r = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", go(), 150ms, 10s);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "Idle timeout \xE2\x80\x94 no agent activity for 150ms");
    // Id 0 went to initialize and id 1 to the prompt. The idle timeout keeps both the prompt id
    // and the hard deadline so that the cancel can finish the turn.
    EXPECT_EQ(state(*client).in_flight_prompt_id, 1u);  // kept for the cancel
    EXPECT_TRUE(state(*client).current_hard_deadline);
    // Sends session/cancel and drains the turn, returning the agent's Cancelled stop reason and
    // clearing the in-flight prompt.
    auto cancelled = co_await client->cancel_with_cleanup("sess-1");
    CO_ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, StopReason::Cancelled);
    EXPECT_FALSE(state(*client).in_flight_prompt_id);
    co_await client->shutdown();
  });
  auto cancels = agent.received("session/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  // The cancel carries only the session id.
  EXPECT_EQ(cancels[0]["params"], (json{{"sessionId", "sess-1"}}));
}

// On virtual time: the agent streams keepalives in real time, and time moves
// 50ms only once a new one was taken, so the idle limit never passes however
// slow the machine is; the hard deadline ends the turn regardless.
TEST_F(IntegrationAcpClient, HardTimeoutDespiteKeepalives) {
  // Keepalives every 10ms, 300 of them: about 3s of real time, so the turn outlasts the 300ms
  // virtual hard limit.
  FakeAgent agent(json{{"turns", json::array({json::array({json{{"keepalive", json{{"everyMs", 10}, {"count", 300}}}}})})}});
  asio::io_context io;
  pa::VirtualTime clock;
  auto observer = std::make_shared<RecordingObserver>();
  // Timers inside the client run on this virtual clock; real time does not move them.
  auto client = agent.spawn(io.get_executor(), short_limits(), clock);
  ASSERT_TRUE(client);
  client->set_observer(observer, 0);
  std::optional<acp::AcpResult<StopReason>> result;
  asio::co_spawn(
      io,
      [&]() -> pa::Task<void> {
        if (!co_await client->initialize()) co_return;
        result = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", go(), 100ms, 300ms);
      },
      asio::detached);
  // Two writes are initialize and the prompt. Only after both are out does time start being
  // advanced.
  ASSERT_TRUE(run_io_until(io, [&] { return observer->of_kind("acp_write").size() == 2u; }));  // the prompt is out
  // Each step waits for one more agent line, then moves virtual time 50ms. The 100ms idle limit is
  // never reached, and after about six steps the 300ms hard limit is. The cap of 20 steps bounds
  // the loop if the deadline never fires.
  for (int step = 0; !result && step < 20; ++step) {
    const auto seen = observer->agent_lines();
    ASSERT_TRUE(run_io_until(io, [&] { return observer->agent_lines() > seen; }));
    clock.advance(io, 50ms);
    // Runs the handlers that the clock advance made ready, including any expired timer.
    io.poll();
  }
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ((*result).error().kind, AcpErrorKind::HardTimeout);
  EXPECT_EQ((*result).error().duration, std::chrono::nanoseconds(50ms));  // the silence, not the limit
}

TEST_F(IntegrationAcpClient, CancelOfAnAgentThatKeepsSilentEndsAtTheDrainLimit) {
  // The agent never answers the prompt or the later cancel.
  FakeAgent agent(json{{"turns", json::array({json::array({json{{"hang", true}}})})}});
  run([&](auto ex) -> pa::Task<void> {
    auto limits = short_limits();
    // After the cancel is sent, silence longer than 100ms ends the drain.
    limits.cancel_idle = 100ms;
    auto client = agent.spawn(ex, limits);
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->initialize());
    auto r = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", go(), 50ms, 10s);
    EXPECT_EQ(r.error().kind, AcpErrorKind::IdleTimeout);
    auto c = co_await client->cancel_with_cleanup("sess-1");
    CO_ASSERT_TRUE(!c);
    // The cancel fails with an idle timeout naming the 100ms drain limit, not the prompt's 50ms.
    EXPECT_EQ(c.error().message(), "Idle timeout \xE2\x80\x94 no agent activity for 100ms");
  });
}

TEST_F(IntegrationAcpClient, AgentExitMidTurn) {
  const json chunk = json::parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"bye"}})");
  // The agent streams one chunk, then exits with status 3 in the middle of the turn.
  FakeAgent agent(json{{"turns", json::array({json::array({json{{"update", chunk}}, json{{"exit", 3}}})})}});
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->initialize());
    auto r = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", go(), 5s, 10s);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "Agent process exited unexpectedly");
    // The exit clears the in-flight prompt, so no cancel is left pending.
    EXPECT_FALSE(state(*client).in_flight_prompt_id);
    auto next = co_await client->send_request("session/new", json::object());
    CO_ASSERT_TRUE(!next);
    // Either kind is accepted: the write may hit the closed pipe first, or the read may see end of
    // output first.
    EXPECT_TRUE(next.error().kind == AcpErrorKind::Io || next.error().kind == AcpErrorKind::AgentExited);
    co_await client->shutdown();
    // Shutdown reaps the exited agent, so no pid is left.
    EXPECT_FALSE(client->pid());
  });
}

TEST_F(IntegrationAcpClient, ShutdownKillsTheWholeProcessGroup) {
  // The agent starts a child in its process group and writes the child's pid to a file.
  FakeAgent agent(json{{"groupChildPidFile", true}});
  int agent_pid = -1;
  int child_pid = -1;
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->initialize());
    agent_pid = client->pid().value_or(-1);
    // Blocks until the agent has written the pid file, so the child exists before shutdown.
    child_pid = wait_for_pid_file(agent.child_pid_path());
    EXPECT_TRUE(process_alive(child_pid));
    co_await client->shutdown();
    EXPECT_FALSE(client->pid());  // reaped
  });
  ASSERT_GT(agent_pid, 0);
  ASSERT_GT(child_pid, 0);
  // Polls up to 2s for each process to disappear, agent and child alike.
  EXPECT_TRUE(gone_within(agent_pid, 2s));
  EXPECT_TRUE(gone_within(child_pid, 2s));  // no orphan left in the process table
}

// Same setup as above, but relies on the client's destruction alone to end the process group.
TEST_F(IntegrationAcpClient, DroppingTheClientKillsTheWholeProcessGroup) {
  FakeAgent agent(json{{"groupChildPidFile", true}});
  int agent_pid = -1;
  int child_pid = -1;
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->initialize());
    agent_pid = client->pid().value_or(-1);
    child_pid = wait_for_pid_file(agent.child_pid_path());
  });  // the client is dropped here, without shutdown
  ASSERT_GT(child_pid, 0);
  EXPECT_TRUE(gone_within(agent_pid, 2s));
  EXPECT_TRUE(gone_within(child_pid, 2s));
}

TEST_F(IntegrationAcpClient, MethodNotFoundBothWays) {
  // During the turn the agent sends its own request for a method the client does not serve. The
  // client answers it, and the turn still ends normally.
  FakeAgent agent(json{{"turns", json::array({json::array({json{{"request", "x/unknown"}}, json{{"stop", "end_turn"}}})})}});
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->initialize());
    // This agent has no set_model handler, so the call fails with the agent's method-not-found
    // code.
    auto set = co_await client->session_set_model("sess-1", "m2");
    CO_ASSERT_TRUE(!set);
    EXPECT_EQ(set.error().kind, AcpErrorKind::AgentError);
    EXPECT_EQ(set.error().code, -32601);
    auto r = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", go(), 5s, 10s);
    CO_ASSERT_TRUE(r);
    co_await client->shutdown();
  });
  // The client's reply to x/unknown is recorded under that method's name and carries code -32601.
  auto answers = agent.received("x/unknown");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"]["code"], -32601);

  // An agent that does serve session/set_model, to show the call succeeds when the method exists.
  FakeAgent serving(json{{"setModel", true}});
  run([&](auto ex) -> pa::Task<void> {
    auto client = serving.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->initialize());
    CO_ASSERT_TRUE(co_await client->session_set_model("sess-1", "m2"));
    co_await client->shutdown();
  });
  auto sets = serving.received("session/set_model");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["params"], acp::build_set_model_params("sess-1", "m2"));
}

TEST_F(IntegrationAcpClient, PermissionRequestsAreApprovedOnce) {
  // The options are allow_always first, then reject_once and allow_once. The client must pick
  // allow_once even though allow_always comes first.
  const json options = json::parse(R"([{"kind":"allow_always","optionId":"always","name":"Always"},
    {"kind":"reject_once","optionId":"no","name":"No"},{"kind":"allow_once","optionId":"yes","name":"Yes"}])");
  FakeAgent agent(json{{"turns", json::array({json::array({json{{"permission", options}}, json{{"stop", "end_turn"}}})})}});
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->initialize());
    auto r = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", go(), 5s, 10s);
    CO_ASSERT_TRUE(r);
    // Afterwards the request is marked answered and no permission id is left pending.
    EXPECT_TRUE(state(*client).permission_answered);
    EXPECT_FALSE(state(*client).pending_permission_id);
    co_await client->shutdown();
  });
  spdlog::set_default_logger(previous);
  auto answers = agent.received("session/request_permission");
  ASSERT_EQ(answers.size(), 1u);
  // The answer selects option "yes", the allow_once entry.
  EXPECT_EQ(answers[0]["params"]["outcome"], json::parse(R"({"outcome":"selected","optionId":"yes"})"));
  // Each approval is logged with the title of the tool call it approved.
  EXPECT_NE(log.str().find("[info] auto-approving permission id=0 for tool call \"write a file\" with allow_once "
                           "optionId=yes"),
            std::string::npos)
      << log.str();
}

TEST_F(IntegrationAcpClient, PermissionRequestWithoutUsableOptionIsReportedAndEndsTheTurn) {
  // Only allow_always is offered, so neither allow_once nor reject_once is available.
  const json options = json::parse(R"([{"kind":"allow_always","optionId":"always","name":"Always"}])");
  FakeAgent agent(json{{"turns", json::array({json::array({json{{"permission", options}}, json{{"stop", "end_turn"}}})})}});
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  run([&](auto ex) -> pa::Task<void> {
    auto client = agent.spawn(ex, short_limits());
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->initialize());
    auto r = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", go(), 5s, 10s);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(),
              "Protocol error: no suitable permission option found (neither allow_once nor reject_once)");
    // Nothing was answered, and the permission id stays pending after the turn fails.
    EXPECT_FALSE(state(*client).permission_answered);
    EXPECT_TRUE(state(*client).pending_permission_id);
    co_await client->shutdown();
  });
  spdlog::set_default_logger(previous);
  EXPECT_NE(log.str().find("[warning] no allow_once option found in permission request id="), std::string::npos)
      << log.str();
  // No reply reached the agent for its permission request.
  EXPECT_TRUE(agent.received("session/request_permission").empty());
}

TEST_F(IntegrationAcpClient, OverLongLineEndsTheTurn) {
  // One line exactly at the 1000-byte limit, then one a byte over it, before end_turn.
  FakeAgent agent(json{{"turns", json::array({json::array({json{{"longLine", 1000}}, json{{"longLine", 1001}},
                                                          json{{"stop", "end_turn"}}})})}});
  auto observer = std::make_shared<RecordingObserver>();
  run([&](auto ex) -> pa::Task<void> {
    auto limits = short_limits();
    // Caps agent stdout lines at 1000 bytes for this client.
    limits.max_line = 1000;
    auto client = agent.spawn(ex, limits);
    CO_ASSERT_TRUE(client);
    client->set_observer(observer, 0);
    CO_ASSERT_TRUE(co_await client->initialize());
    auto r = co_await client->session_prompt_blocks_with_idle_timeout("sess-1", go(), 5s, 10s);
    // The 1001-byte line ends the turn with a protocol error before end_turn is reached.
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "Protocol error: agent stdout line exceeded 10MB limit");
    co_await client->shutdown();
  });
  // The line of exactly the limit was read (and skipped as not JSON).
  EXPECT_EQ(observer->of_kind("acp_parse_error").size(), 1u);
}

}  // namespace
