/*
 * Checks the agent client's request builders and response parsers by comparing their output with
 * exact expected values. It covers the JSON built for initialize, session/new, prompts, steers and
 * permission answers. It also covers how stop reasons, agent errors, permission options, model
 * catalogs, protocol versions and agent names are read, and how secrets are redacted before
 * logging. It fixes the wording of error messages, the formatted durations, the steer
 * acknowledgement texts and the cancel fallback rule. Table-driven tests stream the failing row's
 * input with the mismatch, so one bad row can be told apart from the rest.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary_pruv_acp/acp/error.hpp"
#include "tessary_pruv_acp/acp/requests.hpp"
#include "tessary_pruv_acp/acp/steer.hpp"

using namespace tessary_pruv_acp::acp;
using namespace std::chrono_literals;
using platform::json;

namespace {

// Output is compared as one dumped string, so every expected text here lists keys alphabetically
// at each level. Adding, dropping or renaming any field fails the comparison.
TEST(AcpRequests, InitializeParamsAreFixed) {
  EXPECT_EQ(platform::dump(build_initialize_params()),
            R"({"clientCapabilities":{"_meta":{"agent":{"customNotifications":true},"terminal-auth":true},)"
            R"("auth":{"terminal":true}},"clientInfo":{"name":"tessary-pruv-acp","version":"0.1.0"},)"
            R"("protocolVersion":2})");
}

TEST(AcpRequests, SessionNewParams) {
  // A server with no args and no env still dumps both as empty arrays rather than leaving them
  // out.
  McpServer bare{"tools", "/bin/tools", {}, {}};
  EXPECT_EQ(platform::dump(build_session_new_params("/w", {bare}, std::nullopt)),
            R"({"cwd":"/w","mcpServers":[{"args":[],"command":"/bin/tools","env":[],"name":"tools"}]})");
  // systemPrompt appears only when the optional holds a value; with std::nullopt above the key is
  // absent altogether.
  EXPECT_EQ(platform::dump(build_session_new_params("/w", {}, std::string("sys"))),
            R"({"cwd":"/w","mcpServers":[],"systemPrompt":"sys"})");
}

TEST(AcpRequests, PromptSteerAndPermissionAnswers) {
  // Each text block becomes its own element of type text, in the order given.
  EXPECT_EQ(platform::dump(build_prompt_params("s", {"a", "b"})),
            R"({"prompt":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"sessionId":"s"})");
  EXPECT_EQ(platform::dump(build_steer_params("s", "run-1", {"more"})),
            R"({"expectedRunId":"run-1","prompt":[{"text":"more","type":"text"}],"sessionId":"s"})");
  // Permission answers are complete JSON-RPC response envelopes, and the request id passes through
  // as given, whether a number (4) or a string ("p").
  EXPECT_EQ(platform::dump(permission_response_selected(json(4), "yes")),
            R"({"id":4,"jsonrpc":"2.0","result":{"outcome":{"optionId":"yes","outcome":"selected"}}})");
  EXPECT_EQ(platform::dump(permission_response_cancelled(json("p"))),
            R"({"id":"p","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
}

// Matching is case-insensitive but not trimmed: "END_TURN" and "Max_Tokens" map to lowercase wire
// names, while a leading space, an unknown word or an empty string gives a protocol error quoting
// the received text. A non-string value, a missing key and a null result all give the separate
// "missing stopReason" error.
TEST(AcpRequests, StopReasons) {
  struct Case {
    json result;
    std::string expected;  // wire text or error text
  };
  const std::vector<Case> cases = {
      {json{{"stopReason", "end_turn"}}, "end_turn"},
      {json{{"stopReason", "END_TURN"}}, "end_turn"},
      {json{{"stopReason", "Max_Tokens"}}, "max_tokens"},
      {json{{"stopReason", "max_turn_requests"}}, "max_turn_requests"},
      {json{{"stopReason", "refusal"}}, "refusal"},
      {json{{"stopReason", "cancelled"}}, "cancelled"},
      {json{{"stopReason", " end_turn"}}, "Protocol error: unknown stopReason: \" end_turn\""},
      {json{{"stopReason", "paused"}}, "Protocol error: unknown stopReason: \"paused\""},
      {json{{"stopReason", ""}}, "Protocol error: unknown stopReason: \"\""},
      {json{{"stopReason", "a\tb\xC2\x85\x01"}}, "Protocol error: unknown stopReason: \"a\\tb\\u{85}\\u{1}\""},
      {json{{"stopReason", 3}}, "Protocol error: session/prompt response missing stopReason"},
      {json::object(), "Protocol error: session/prompt response missing stopReason"},
      {json(nullptr), "Protocol error: session/prompt response missing stopReason"},
  };
  for (const auto& c : cases) {
    auto r = parse_stop_reason(c.result);
    // to_wire turns the parsed value back into its lowercase wire name, so success rows and error
    // rows share one expected column.
    EXPECT_EQ(r ? std::string(to_wire(*r)) : r.error().message(), c.expected) << c.result;
  }
}

// The kind is always AgentError. The code is kept only when it is an integer that fits int64; "x",
// 1.5 and 18446744073709551615 all fall back to -32000. The detail is the message when it is a
// string, otherwise the whole error JSON dumped. The two fallbacks are independent:
// {"code":1.5,"message":"m"} keeps "m" but gets -32000.
TEST(AcpRequests, AgentErrors) {
  struct Case {
    std::string error;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"code":-32601,"message":"Method not found"})", -32601, "Method not found"},
      {R"({"code":"x"})", -32000, R"({"code":"x"})"},
      {R"({"code":1.5,"message":"m"})", -32000, "m"},
      {R"({"code":18446744073709551615,"message":"m"})", -32000, "m"},
      {R"({"message":7})", -32000, R"({"message":7})"},
      {R"("plain")", -32000, R"("plain")"},
  };
  for (const auto& c : cases) {
    auto e = agent_error_from_json(json::parse(c.error));
    EXPECT_EQ(e.kind, AcpErrorKind::AgentError);
    EXPECT_EQ(e.code, c.code) << c.error;
    EXPECT_EQ(e.detail, c.message) << c.error;
  }
  // message() wraps code and detail as "Agent reported error (code N): detail".
  EXPECT_EQ(agent_error_from_json(json::parse(R"({"code":-32601,"message":"nope"})")).message(),
            "Agent reported error (code -32601): nope");
}

// allow_once wins over reject_once whatever the order; in the first row reject_once comes first,
// yet "yes" is chosen. allow_always and reject_always are never chosen. A reject_once without an
// optionId yields "reject", but an allow_once whose optionId is not a string is an error. An
// options field that is absent or not an array is its own error.
TEST(AcpRequests, PermissionOptionChoice) {
  struct Case {
    std::string params;
    std::string expected;  // option id or error text
  };
  const std::vector<Case> cases = {
      {R"({"options":[{"kind":"allow_always","optionId":"always"},{"kind":"reject_once","optionId":"no"},)"
       R"({"kind":"allow_once","optionId":"yes"}]})",
       "yes"},
      {R"({"options":[{"kind":"reject_once"}]})", "reject"},
      {R"({"options":[{"kind":"reject_always","optionId":"never"},{"kind":"reject_once","optionId":"no"}]})", "no"},
      {R"({"options":[]})",
       "Protocol error: no suitable permission option found (neither allow_once nor reject_once)"},
      {R"({"options":[{"kind":"allow_always","optionId":"a"}]})",
       "Protocol error: no suitable permission option found (neither allow_once nor reject_once)"},
      {R"({"options":[{"kind":"allow_once","optionId":5}]})", "Protocol error: allow_once option missing optionId"},
      {R"({"options":{}})", "Protocol error: permission request missing options"},
      {R"({})", "Protocol error: permission request missing options"},
  };
  for (const auto& c : cases) {
    auto r = choose_permission_option(json::parse(c.params));
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.params;
  }
}

TEST(AcpRequests, ModelCatalogAndSwitchMethod) {
  // Both configOptions entries offer m1, but only the second has category model, so only that one
  // may count.
  const json both = json::parse(R"({
    "configOptions":[{"category":"other","configId":"x","options":[{"value":"m1"}]},
                     {"category":"model","configId":"model","options":[{"value":"m1"},{"value":"m2"}]}],
    "models":{"availableModels":[{"modelId":"m1"},{"modelId":"m3"}]}})");
  // m1 is reachable both through the model config option and through availableModels; the config
  // option route wins and carries its configId.
  auto m1 = resolve_model_switch_method(both, "m1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->kind, ModelSwitchMethod::Kind::ConfigOption);
  EXPECT_EQ(m1->config_id, "model");
  // m3 is listed only in availableModels, so it is switched through SetModel; the lookup is
  // case-sensitive, so M1 resolves to nothing.
  auto m3 = resolve_model_switch_method(both, "m3");
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->kind, ModelSwitchMethod::Kind::SetModel);
  EXPECT_FALSE(resolve_model_switch_method(both, "M1"));

  const json no_config_id = json::parse(R"({
    "configOptions":[{"category":"model","options":[{"value":"m1"}]}],
    "models":{"availableModels":[{"modelId":"m1"}]}})");
  // A model config option without a configId cannot be used, so the same model falls back to
  // SetModel through availableModels.
  auto fallback = resolve_model_switch_method(no_config_id, "m1");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->kind, ModelSwitchMethod::Kind::SetModel);

  auto options = extract_model_config_options(both);
  ASSERT_EQ(options.size(), 1u);
  // A model counts if either source lists it: m2 only through the config options, m3 only through
  // the model state. Without a model state, m3 is not found.
  EXPECT_TRUE(model_in_catalog(options, extract_model_state(both), "m2"));
  EXPECT_TRUE(model_in_catalog({}, extract_model_state(both), "m3"));
  EXPECT_FALSE(model_in_catalog(options, std::nullopt, "m3"));
  // A configOptions value that is not an array gives an empty list, and a response without models
  // gives no state, rather than an error.
  EXPECT_TRUE(extract_model_config_options(json::parse(R"({"configOptions":5})")).empty());
  EXPECT_FALSE(extract_model_state(json::object()));
}

TEST(AcpRequests, ProtocolVersionFallbackAndAgentName) {
  // Anything other than a non-negative integer falls back to version 1. 4294967298 is 2^32 + 2,
  // and the expected 2 is its low 32 bits, so an oversized value is narrowed rather than rejected.
  const std::vector<std::pair<std::string, std::uint32_t>> versions = {
      {R"({"protocolVersion":2})", 2},      {R"({"protocolVersion":1})", 1},
      {R"({})", 1},                         {R"({"protocolVersion":-1})", 1},
      {R"({"protocolVersion":1.5})", 1},    {R"({"protocolVersion":"2"})", 1},
      {R"({"protocolVersion":4294967298})", 2},
  };
  for (const auto& [text, v] : versions) EXPECT_EQ(protocol_version_from_initialize(json::parse(text)), v) << text;

  // Names are trimmed and lowercased. Once agentInfo is present, serverInfo is not consulted, even
  // if agentInfo has no name, which gives "unknown". A name of only spaces trims to an empty
  // string and stays empty.
  const std::vector<std::pair<std::string, std::string>> names = {
      {R"({"agentInfo":{"name":"  Tessary-Pruv-Agent "}})", "tessary-pruv-agent"},
      {R"({"serverInfo":{"name":"Server"}})", "server"},
      {R"({"agentInfo":{},"serverInfo":{"name":"Server"}})", "unknown"},
      {R"({"agentInfo":{"name":"   "}})", ""},
      {R"({})", "unknown"},
  };
  for (const auto& [text, name] : names) EXPECT_EQ(normalized_agent_name(json::parse(text)), name) << text;
}

TEST(AcpRequests, SecretsAreRedactedForLogsAndObservers) {
  const json message = json::parse(R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":{
    "cwd":"/w","mcpServers":[{"name":"tools","command":"t","args":[],"env":[
      {"name":"TESSARY_PRUV_RELAY_URL","value":"ws://relay"},
      {"name":"TESSARY_PRUV_PRIVATE_KEY","value":"nsec1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"},
      {"name":"SOME_API_TOKEN","value":"abc"}]}],
    "systemPrompt":"my key is nsec1zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
    "note":"and in capitals NSEC1ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"}})");
  // redact_secrets returns a redacted copy. The dump must hold no secret prefix in either case and
  // no API token value, while the non-secret relay URL survives and the private key entry reads
  // "[redacted]".
  const json clean = redact_secrets(message);
  const std::string text = platform::dump(clean);
  EXPECT_EQ(text.find("nsec1"), std::string::npos) << text;
  EXPECT_EQ(text.find("NSEC1"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
  EXPECT_NE(text.find("ws://relay"), std::string::npos);
  EXPECT_EQ(clean["params"]["mcpServers"][0]["env"][1]["value"], "[redacted]");
  // The original is untouched: the agent still gets the real values.
  EXPECT_EQ(message["params"]["mcpServers"][0]["env"][2]["value"], "abc");
}

TEST(AcpErrors, TextsAndDurations) {
  // The largest unit that reads well is chosen, with fractional digits only as needed: 912500ms
  // prints as 912.5s, 1500us as 1.5ms, and 1000000001ns keeps all nine digits as 1.000000001s.
  // Zero prints as 0ns.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> durations = {
      {30s, "30s"},        {912500ms, "912.5s"}, {1ns, "1ns"},     {0ns, "0ns"},
      {250ms, "250ms"},    {1500us, "1.5ms"},    {10us, "10\xC2\xB5s"},
      {1000000001ns, "1.000000001s"},
  };
  for (const auto& [d, text] : durations) EXPECT_EQ(format_duration(d), text);

  EXPECT_EQ(AcpError::io("broken").message(), "IO error: broken");
  EXPECT_EQ(AcpError::agent_exited().message(), "Agent process exited unexpectedly");
  EXPECT_EQ(AcpError::timed(AcpErrorKind::IdleTimeout, 30s).message(),
            "Idle timeout \xE2\x80\x94 no agent activity for 30s");
  // For HardTimeout the duration is named the silence, which the turn loop measures from the last
  // activity rather than from the turn's start.
  EXPECT_EQ(AcpError::timed(AcpErrorKind::HardTimeout, 912500ms).message(),
            "Hard turn timeout exceeded (silence 912.5s)");
  EXPECT_EQ(AcpError::timed(AcpErrorKind::CancelTimeout, 30s).message(),
            "Agent did not stop within 30s after cancellation");
  EXPECT_EQ(AcpError::timed(AcpErrorKind::RequestTimeout, 60s).message(),
            "Request timeout \xE2\x80\x94 agent did not respond within 60s");
  EXPECT_EQ(AcpError::timed(AcpErrorKind::WriteTimeout, 30s).message(),
            "Write timeout \xE2\x80\x94 agent stopped reading stdin (blocked for 30s)");
  EXPECT_EQ(AcpError::protocol("x").message(), "Protocol error: x");
}

TEST(AcpSteer, AcknowledgementsAndFallback) {
  // Acknowledgements print in a fixed enum-style form, with error details quoted and their inner
  // quotes escaped.
  EXPECT_EQ(debug_string(SteerAck::success()), "Success");
  EXPECT_EQ(debug_string(SteerAck::neutral()), "PromptCompletedNeutral");
  EXPECT_EQ(debug_string(SteerAck::err({SteerError::Kind::ExpectedRunIdMissing, 0, {}})), "Err(ExpectedRunIdMissing)");
  EXPECT_EQ(debug_string(SteerAck::err({SteerError::Kind::Transport, 0, "IO error: x"})),
            "Err(Transport(\"IO error: x\"))");
  const SteerError not_found{SteerError::Kind::AgentError, -32601, R"({"code":-32601})"};
  EXPECT_EQ(debug_string(SteerAck::err(not_found)),
            R"(Err(AgentError { code: -32601, message: "{\"code\":-32601}" }))");
  // Cancel is the fallback for method-not-found (-32601), for any transport failure and for a
  // missing run id; another agent code such as -32602 does not fall back.
  EXPECT_TRUE(not_found.falls_back_to_cancel());
  EXPECT_FALSE((SteerError{SteerError::Kind::AgentError, -32602, "{}"}.falls_back_to_cancel()));
  EXPECT_TRUE((SteerError{SteerError::Kind::Transport, 0, "x"}.falls_back_to_cancel()));
  EXPECT_TRUE((SteerError{SteerError::Kind::ExpectedRunIdMissing, 0, {}}.falls_back_to_cancel()));
}

}  // namespace
