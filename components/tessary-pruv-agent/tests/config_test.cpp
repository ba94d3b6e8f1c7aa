/*
 * Checks how Config::from_env turns environment variables into settings: the defaults when only
 * the API key is set, each rejected value with its exact error text, values accepted at the edges
 * of their ranges, and the standalone parsers for hook servers and thinking effort. Every
 * environment case goes through read, which hands a map of variables to a MapEnvironment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tessary_pruv_agent/config.hpp"

namespace {

using namespace tessary_pruv_agent::config;

using Vars = std::map<std::string, std::string, std::less<>>;

// Takes the map by value, so the caller's table is untouched. emplace never overwrites, so a case
// that sets TESSARY_ROUTE_API_KEY itself keeps its own value even when with_key is true.
std::expected<Config, std::string> read(Vars vars, bool with_key = true) {
  if (with_key) vars.emplace("TESSARY_ROUTE_API_KEY", "k");
  return Config::from_env(platform::MapEnvironment(std::move(vars)));
}

// Only the key is set, so every other field shows its default. Hook servers default to none and
// thinking effort to unset.
TEST(AgentConfig, DefaultsWithOnlyTheKey) {
  auto c = read({});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->model, "tessary/auto");
  EXPECT_EQ(c->system_prompt.size(), 91u);
  EXPECT_EQ(c->base_url, kDefaultBaseUrl);
  EXPECT_EQ(c->max_line_bytes, 4194304u);
  EXPECT_EQ(c->max_sessions, UINT64_MAX);
  EXPECT_EQ(c->llm_timeout, std::chrono::seconds(240));
  EXPECT_EQ(c->hook_timeout, std::chrono::milliseconds(2500));
  EXPECT_TRUE(c->hints);
  EXPECT_FALSE(c->thinking_effort);
  EXPECT_EQ(c->hook_servers, HookServers(NoHookServers{}));
}

// Numbers are parsed strictly: surrounding spaces, a minus sign, an empty value, a bare plus and a
// decimal point all fail. 4294967296 is one past the 32-bit maximum and 18446744073709551616 one
// past the 64-bit maximum. For NO_HINTS, 256 and "true" fail while "2" passes in AcceptedValues.
// An empty SYSTEM_PROMPT still counts as set for the mutual-exclusion check. The later messages
// come from cross-field checks run after parsing.
TEST(AgentConfig, Errors) {
  struct Case {
    Vars vars;
    const char* error;
  };
  const Case cases[] = {
      {{{"TESSARY_PRUV_AGENT_MAX_ROUNDS", " 5"}}, "config: invalid TESSARY_PRUV_AGENT_MAX_ROUNDS"},
      {{{"TESSARY_PRUV_AGENT_MAX_ROUNDS", "5 "}}, "config: invalid TESSARY_PRUV_AGENT_MAX_ROUNDS"},
      {{{"TESSARY_PRUV_AGENT_MAX_ROUNDS", "-1"}}, "config: invalid TESSARY_PRUV_AGENT_MAX_ROUNDS"},
      {{{"TESSARY_PRUV_AGENT_MAX_ROUNDS", ""}}, "config: invalid TESSARY_PRUV_AGENT_MAX_ROUNDS"},
      {{{"TESSARY_PRUV_AGENT_MAX_ROUNDS", "+"}}, "config: invalid TESSARY_PRUV_AGENT_MAX_ROUNDS"},
      {{{"TESSARY_PRUV_AGENT_MAX_ROUNDS", "1.0"}}, "config: invalid TESSARY_PRUV_AGENT_MAX_ROUNDS"},
      {{{"TESSARY_PRUV_AGENT_MAX_OUTPUT_TOKENS", "4294967296"}},
       "config: invalid TESSARY_PRUV_AGENT_MAX_OUTPUT_TOKENS"},
      {{{"TESSARY_PRUV_AGENT_MAX_SESSIONS", "18446744073709551616"}},
       "config: invalid TESSARY_PRUV_AGENT_MAX_SESSIONS"},
      {{{"TESSARY_PRUV_AGENT_NO_HINTS", "256"}}, "config: invalid TESSARY_PRUV_AGENT_NO_HINTS"},
      {{{"TESSARY_PRUV_AGENT_NO_HINTS", "true"}}, "config: invalid TESSARY_PRUV_AGENT_NO_HINTS"},
      {{{"TESSARY_PRUV_AGENT_THINKING_EFFORT", " Huge\t"}}, "config: invalid thinking effort \"Huge\""},
      {{{"TESSARY_PRUV_AGENT_SYSTEM_PROMPT", ""}, {"TESSARY_PRUV_AGENT_SYSTEM_PROMPT_FILE", "/x"}},
       "config: system prompt and system prompt file are mutually exclusive"},
      {{{"TESSARY_PRUV_AGENT_SYSTEM_PROMPT_FILE", "/nonexistent/p"}},
       "config: read /nonexistent/p: No such file or directory"},
      {{{"TESSARY_PRUV_AGENT_MAX_OUTPUT_TOKENS", "200000"}}, "config: invalid output/context token limits"},
      {{{"TESSARY_PRUV_AGENT_MAX_OUTPUT_TOKENS", "0"}}, "config: invalid output/context token limits"},
      {{{"TESSARY_PRUV_AGENT_MAX_HISTORY_BYTES", "1048575"}},
       "config: max history must cover the maximum prompt"},
      {{{"TESSARY_PRUV_AGENT_MAX_LINE_BYTES", "1023"}}, "config: max line bytes must be at least 1024"},
      {{{"TESSARY_PRUV_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", "1023"}}, "config: invalid tool result text limit"},
      {{{"TESSARY_PRUV_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", "8388609"}},
       "config: invalid tool result text limit"},
      {{{"TESSARY_PRUV_AGENT_MCP_RESTART_BASE_MS", "0"}}, "config: invalid MCP limits"},
      {{{"TESSARY_PRUV_AGENT_MCP_RESTART_BASE_MS", "30001"}}, "config: invalid MCP limits"},
      {{{"TESSARY_PRUV_AGENT_MAX_PARALLEL_TOOLS", "0"}}, "config: invalid MCP limits"},
      // A value that is not UTF-8 counts as unset.
      {{{"TESSARY_ROUTE_API_KEY", "\xff"}}, "config: TESSARY_ROUTE_API_KEY required"},
      // A bad number is reported before a failing check.
      {{{"TESSARY_PRUV_AGENT_MAX_HANDOFFS", "x"}, {"TESSARY_PRUV_AGENT_MAX_LINE_BYTES", "1"}},
       "config: invalid TESSARY_PRUV_AGENT_MAX_HANDOFFS"},
  };
  // ASSERT_FALSE ends the test at the first case that parses, and its message names the error that
  // was expected.
  for (const auto& c : cases) {
    auto r = read(c.vars);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Both the missing key and a key made only of whitespace, including the ideographic space
  // U+3000, report the key as required.
  EXPECT_EQ(read({}, false).error(), "config: TESSARY_ROUTE_API_KEY required");
  EXPECT_EQ(read({{"TESSARY_ROUTE_API_KEY", " \u3000 "}}, false).error(),
            "config: TESSARY_ROUTE_API_KEY required");
}

// The blank-key check trims the value, but the kept api_key and model are not trimmed. A blank
// TESSARY_PRUV_AGENT_MODEL falls back to TESSARY_ROUTE_MODEL, and "+005" reads as 5. Empty prompt
// and base URL are kept as empty strings rather than replaced by defaults. 199999 output tokens
// and 8388608 text bytes are the largest accepted values.
TEST(AgentConfig, AcceptedValues) {
  auto c = read({{"TESSARY_ROUTE_API_KEY", " k "},
                 {"TESSARY_PRUV_AGENT_MODEL", "  "},
                 {"TESSARY_ROUTE_MODEL", " m "},
                 {"TESSARY_PRUV_AGENT_MAX_ROUNDS", "+005"},
                 {"TESSARY_PRUV_AGENT_NO_HINTS", "2"},
                 {"TESSARY_PRUV_AGENT_THINKING_EFFORT", " High "},
                 {"TESSARY_PRUV_AGENT_SYSTEM_PROMPT", ""},
                 {"TESSARY_ROUTE_BASE_URL", ""},
                 {"TESSARY_PRUV_AGENT_MAX_OUTPUT_TOKENS", "199999"},
                 {"TESSARY_PRUV_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", "8388608"},
                 {"TESSARY_PRUV_AGENT_MAX_SESSIONS", "0"}},
                false);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->api_key, " k ");
  EXPECT_EQ(c->model, " m ");
  EXPECT_EQ(c->max_rounds, 5u);
  EXPECT_FALSE(c->hints);
  EXPECT_EQ(c->thinking_effort, ThinkingEffort::High);
  EXPECT_EQ(c->system_prompt, "");
  EXPECT_EQ(c->base_url, "");
  EXPECT_EQ(c->max_sessions, 0u);

  // The file is removed before the ASSERT, so a failing assertion cannot leave it behind. Its
  // content is used byte for byte, trailing newline included.
  auto path = std::filesystem::temp_directory_path() / "agent-config-prompt.txt";
  std::ofstream(path) << "from a file\n";
  auto f = read({{"TESSARY_PRUV_AGENT_SYSTEM_PROMPT_FILE", path.string()}});
  std::filesystem::remove(path);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->system_prompt, "from a file\n");
}

// Unset, or only separators and spaces, gives no servers. A lone "*" gives all servers, but "*"
// beside other names stays a literal name. Empty entries are dropped and names trimmed, while
// order and duplicates are kept.
TEST(AgentConfig, HookServersAndThinkingEffort) {
  struct Case {
    std::optional<std::string_view> value;
    HookServers want;
  };
  const Case cases[] = {
      {std::nullopt, NoHookServers{}},
      {" , ", NoHookServers{}},
      {" * ", AllHookServers{}},
      {"*,a", std::vector<std::string>{"*", "a"}},
      {"a,,b ", std::vector<std::string>{"a", "b"}},
      {"b,a,b", std::vector<std::string>{"b", "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hook_servers(c.value), c.want) << c.value.value_or("-");

  // parse_thinking_effort returns an expected holding an optional: an empty string is a success
  // with no effort. Matching ignores case, and the error message escapes a quote inside the value.
  EXPECT_EQ(*parse_thinking_effort(""), std::nullopt);
  EXPECT_EQ(*parse_thinking_effort("none"), ThinkingEffort::None);
  EXPECT_EQ(*parse_thinking_effort("XHIGH"), ThinkingEffort::XHigh);
  EXPECT_EQ(parse_thinking_effort("a\"b").error(), R"(config: invalid thinking effort "a\"b")");
}

}  // namespace
