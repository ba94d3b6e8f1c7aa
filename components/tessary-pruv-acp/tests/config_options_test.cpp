// The option table: precedence, list splitting, flags, numbers, enumerations,
// conflicts and the help views.
#include <functional>

#include "config_test_support.hpp"

namespace {

using namespace config_test;

// Records a failure when parsing exited, then returns a shared empty CliArgs so check functions
// can still run instead of crashing.
const CliArgs& ok(const std::variant<CliArgs, CliExit>& r) {
  if (const auto* e = std::get_if<CliExit>(&r)) ADD_FAILURE() << "parse failed: " << e->err;
  static CliArgs empty;
  return std::holds_alternative<CliArgs>(r) ? std::get<CliArgs>(r) : empty;
}

// Without the key in the environment the parse stops with status 2, naming the missing option and
// showing the usage line.
TEST(ConfigOptions, NothingGivenFailsOnlyForTheMissingKey) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  const auto& e = std::get<CliExit>(r);
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("--private-key <PRIVATE_KEY>"), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("Usage: tessary-acp [OPTIONS]"), std::string::npos) << e.err;
}

// parse_keyed supplies only the key, so every other field here must be its default.
TEST(ConfigOptions, KeyFromEnvironmentLeavesEveryDefault) {
  auto r = parse_keyed({});
  const CliArgs& a = ok(r);
  EXPECT_EQ(a.private_key, kKey);
  EXPECT_EQ(a.relay_url, "ws://localhost:3000");
  EXPECT_FALSE(a.agent_owner);
  EXPECT_EQ(a.agent_command, "tessary-pruv-agent");
  // The default agent arguments are a list holding one empty string, not an empty list.
  EXPECT_EQ(a.agent_args, std::vector<std::string>{""});
  EXPECT_EQ(a.mcp_command, "");
  EXPECT_FALSE(a.idle_timeout);
  EXPECT_EQ(a.max_turn_duration, 7200u);
  EXPECT_FALSE(a.turn_timeout);
  EXPECT_EQ(a.agents, 1u);
  EXPECT_EQ(a.heartbeat_interval, 0u);
  EXPECT_EQ(a.turn_liveness_secs, 10u);
  EXPECT_EQ(a.subscribe, SubscribeMode::Mentions);
  EXPECT_FALSE(a.kinds);
  EXPECT_FALSE(a.channels);
  EXPECT_EQ(a.config, "./tessary-pruv-acp.toml");
  EXPECT_EQ(a.dedup, DedupMode::Queue);
  EXPECT_EQ(a.multiple_event_handling, MultipleEventHandling::Steer);
  EXPECT_EQ(a.context_message_limit, 12u);
  EXPECT_EQ(a.max_turns_per_session, 0u);
  // memory defaults to true while no_memory is false; the two fields are independent and do not
  // mirror each other.
  EXPECT_TRUE(a.memory);
  EXPECT_FALSE(a.no_memory);
  EXPECT_FALSE(a.no_presence);
  EXPECT_EQ(a.permission_mode, PermissionMode::BypassPermissions);
  EXPECT_EQ(a.respond_to, RespondTo::OwnerOnly);
  EXPECT_FALSE(a.respond_to_allowlist);
  EXPECT_FALSE(a.allowed_respond_to);
  EXPECT_FALSE(a.relay_observer);
  EXPECT_FALSE(a.lazy_pool);
}

// The env entries apply to this one case only, and the check runs only when error is empty.
struct Case {
  std::string name;
  std::vector<std::string> args;
  Env env;
  // Empty: the parse must succeed (and `check` holds). Otherwise a text the
  // usage error must contain.
  std::string error;
  std::function<void(const CliArgs&)> check = [](const CliArgs&) {};
};

// One table covers ranges, number formats, list splitting, attachment of values that start with a
// hyphen, repeat rules, flags read from the environment, aliases and conflicts. Every failing row
// must exit with status 2 and an error text that contains the expected substring.
TEST(ConfigOptions, ValueRules) {
  using V = std::vector<std::uint32_t>;
  using T = std::vector<std::string>;
  // Some edges: agents may be 1 to 32, and the context limit from the environment may be 0 but not
  // 101. Seconds must be decimal and fit in u64, and kinds must fit in u32. An empty piece in a
  // number list is an error, but in a text list it is kept. The command line replaces an
  // environment list, and repeated list options append. A flag from the environment takes only
  // "true" or "false", and an empty environment value counts as unset.
  const std::vector<Case> cases = {
      {"agents 0", {"--agents", "0"}, {}, "invalid value '0' for '--agents <AGENTS>'"},
      {"agents 33", {"--agents", "33"}, {}, "--agents <AGENTS>"},
      {"agents 32", {"--agents", "32"}, {}, "", [](const CliArgs& a) { EXPECT_EQ(a.agents, 32u); }},
      {"context limit 101 from env", {}, {{"TESSARY_PRUV_ACP_CONTEXT_MESSAGE_LIMIT", "101"}},
       "--context-message-limit <CONTEXT_MESSAGE_LIMIT>"},
      {"context limit 0 from env", {}, {{"TESSARY_PRUV_ACP_CONTEXT_MESSAGE_LIMIT", "0"}}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.context_message_limit, 0u); }},
      {"seconds not negative", {"--idle-timeout", "-5"}, {}, "--idle-timeout <IDLE_TIMEOUT>"},
      {"seconds decimal only", {"--idle-timeout=0x10"}, {}, "invalid value '0x10'"},
      {"seconds up to u64 max", {"--heartbeat-interval=18446744073709551615"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.heartbeat_interval, 18446744073709551615ull); }},
      {"seconds beyond u64", {"--heartbeat-interval=18446744073709551616"}, {}, "invalid value"},
      {"hyphen value as separate word", {"--agent-args", "-x"}, {}, "must be attached with '='"},
      {"hyphen value attached", {"--agent-args=-x"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.agent_args, T{"-x"}); }},
      {"hyphen value from env", {}, {{"TESSARY_PRUV_ACP_SYSTEM_PROMPT", "-be brief"}}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.system_prompt, "-be brief"); }},
      {"kinds from env split", {}, {{"TESSARY_PRUV_ACP_KINDS", "9,40007"}}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.kinds, (V{9, 40007})); }},
      {"command line replaces env", {"--kinds", "1"}, {{"TESSARY_PRUV_ACP_KINDS", "9,40007"}}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.kinds, (V{1})); }},
      {"occurrences append", {"--kinds", "9", "--kinds", "40007,1"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.kinds, (V{9, 40007, 1})); }},
      {"empty number piece", {"--kinds", "9,,1"}, {}, "invalid value '' for '--kinds <KINDS>'"},
      {"kind beyond u32", {"--kinds=4294967296"}, {}, "--kinds <KINDS>"},
      {"empty text pieces stay", {"--channels", "a,,b"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.channels, (T{"a", "", "b"})); }},
      {"list given twice", {"--channels", "a", "--channels", "b"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.channels, (T{"a", "b"})); }},
      {"single option twice", {"--relay-url", "a", "--relay-url", "b"}, {}, "cannot be used multiple times"},
      {"flag twice", {"--no-typing", "--no-typing"}, {}, "'--no-typing' cannot be used multiple times"},
      {"flag with value", {"--no-typing=false"}, {}, "the flag takes no value"},
      {"permission alias", {"--permission-mode", "acceptEdits"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.permission_mode, PermissionMode::AcceptEdits); }},
      {"permission name", {"--permission-mode", "accept-edits"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.permission_mode, PermissionMode::AcceptEdits); }},
      {"permission case counts", {"--permission-mode", "AcceptEdits"}, {},
       "[possible values: default, accept-edits, bypass-permissions, dont-ask, plan]"},
      {"non-UTF-8 value shown lossy", {"--subscribe", "a\xff"}, {}, "invalid value 'a\xEF\xBF\xBD' for '--subscribe"},
      {"respond-to case counts", {"--respond-to", "Owner-Only"}, {}, "invalid value 'Owner-Only'"},
      {"flag env 1", {}, {{"TESSARY_PRUV_ACP_NO_PRESENCE", "1"}},
       "invalid value '1' for '--no-presence' from TESSARY_PRUV_ACP_NO_PRESENCE"},
      {"flag env true", {}, {{"TESSARY_PRUV_ACP_NO_PRESENCE", "true"}}, "",
       [](const CliArgs& a) { EXPECT_TRUE(a.no_presence); }},
      {"flag env false", {}, {{"TESSARY_PRUV_ACP_NO_PRESENCE", "false"}}, "",
       [](const CliArgs& a) { EXPECT_FALSE(a.no_presence); }},
      {"memory off from env", {}, {{"TESSARY_PRUV_ACP_MEMORY", "false"}}, "",
       [](const CliArgs& a) { EXPECT_FALSE(a.memory); }},
      {"prompt pair", {"--system-prompt", "a", "--system-prompt-file", "b"}, {},
       "'--system-prompt <SYSTEM_PROMPT>' cannot be used with '--system-prompt-file <SYSTEM_PROMPT_FILE>'"},
      {"conflict through env", {"--heartbeat-prompt-file", "f"}, {{"TESSARY_PRUV_ACP_HEARTBEAT_PROMPT", "hi"}},
       "cannot be used with"},
      {"base prompt pair", {"--no-base-prompt", "--base-prompt-file", "f"}, {}, "cannot be used with"},
      {"base prompt pair reversed", {"--base-prompt-file", "f", "--no-base-prompt"}, {}, "cannot be used with"},
      {"no-memory alone", {"--no-memory"}, {}, "",
       [](const CliArgs& a) {
         // --no-memory on its own sets no_memory and leaves memory at its default of true. Only an
         // explicit memory value, as in the next case, conflicts.
         EXPECT_TRUE(a.no_memory);
         EXPECT_TRUE(a.memory);
       }},
      {"memory env with no-memory", {"--no-memory"}, {{"TESSARY_PRUV_ACP_MEMORY", "true"}}, "cannot be used with"},
      {"dedup drop alone", {"--dedup", "drop"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.dedup, DedupMode::Drop); }},
      {"turn-timeout alone", {"--turn-timeout", "300"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.turn_timeout, 300u); }},
      {"idle-timeout alone", {"--idle-timeout", "300"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.idle_timeout, 300u); }},
      {"empty env is unset", {}, {{"TESSARY_PRUV_RELAY_URL", ""}}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.relay_url, "ws://localhost:3000"); }},
      {"value with equals", {"--system-prompt=a=b"}, {}, "",
       [](const CliArgs& a) { EXPECT_EQ(a.system_prompt, "a=b"); }},
      {"positional", {"stray"}, {}, "takes no positional arguments"},
      {"missing value", {"--model"}, {}, "a value is required for '--model <MODEL>'"},
      {"unknown option", {"--nope"}, {}, "unexpected argument '--nope'"},
  };
  // SCOPED_TRACE tags any failure with the case name, since the table shares a single test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_keyed(c.args, c.env);
    if (c.error.empty()) {
      c.check(ok(r));
    } else {
      ASSERT_TRUE(std::holds_alternative<CliExit>(r));
      const auto& e = std::get<CliExit>(r);
      EXPECT_EQ(e.status, 2);
      EXPECT_NE(e.err.find(c.error), std::string::npos) << e.err;
    }
  }
}

// The no-memory conflict is checked only against values that were given, so the default for memory
// never triggers it.
TEST(ConfigOptions, KeyFromCommandLineAndConflictsIgnoreDefaults) {
  auto r = parse({"--private-key", kKey, "--no-memory"});
  const CliArgs& a = ok(r);
  EXPECT_EQ(a.private_key, kKey);
}

// An unknown option written with "=value" is reported by its name alone; the value never appears,
// so a mistyped secret is not echoed back.
TEST(ConfigOptions, UnknownOptionValueIsNeverEchoed) {
  auto r = parse_keyed({"--private-kye=nsec1secretvalue"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  const auto& e = std::get<CliExit>(r);
  EXPECT_NE(e.err.find("--private-kye"), std::string::npos);
  EXPECT_EQ(e.err.find("secretvalue"), std::string::npos) << e.err;
}

// -h prints the short view with each option's environment variable, default and possible values.
// Hidden options such as --turn-timeout and aliases such as acceptEdits stay out of it. --help
// adds the long descriptions and the per-value explanations.
TEST(ConfigOptions, HelpViews) {
  auto short_view = parse({"-h"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(short_view));
  const auto& s = std::get<CliExit>(short_view);
  EXPECT_EQ(s.status, 0);
  EXPECT_TRUE(s.out.starts_with("ACP harness that bridges Tessary-Pruv events to AI agents\n"));
  EXPECT_NE(s.out.find("--agent-owner <AGENT_OWNER>"), std::string::npos);
  EXPECT_NE(s.out.find("[env: TESSARY_PRUV_ACP_AGENT_OWNER]"), std::string::npos);
  EXPECT_NE(s.out.find("[default: ws://localhost:3000]"), std::string::npos);
  EXPECT_NE(s.out.find("Enable NIP-AE agent core memory injection [env"), std::string::npos);
  EXPECT_NE(s.out.find("[possible values: default, accept-edits, bypass-permissions, dont-ask, plan]"),
            std::string::npos);
  EXPECT_EQ(s.out.find("--turn-timeout"), std::string::npos);
  EXPECT_EQ(s.out.find("acceptEdits"), std::string::npos);  // aliases are never listed

  auto long_view = parse({"--help"});
  const auto& l = std::get<CliExit>(long_view);
  EXPECT_EQ(l.status, 0);
  EXPECT_NE(l.out.find("Memory injection is on by default. When enabled"), std::string::npos);
  EXPECT_NE(l.out.find("- queue: Queue new events while a turn is in-flight."), std::string::npos);
  EXPECT_NE(l.out.find("- plan: Planning-only mode (no tool execution)"), std::string::npos);
  EXPECT_NE(l.out.find("[possible values: owner-only, allowlist, anyone, nobody]"), std::string::npos);
  EXPECT_EQ(l.out.find("--turn-timeout"), std::string::npos);
}

// Help exits with 0 before the key, conflicts or environment values are checked, and it never
// prints a value taken from the environment.
TEST(ConfigOptions, HelpNeverShowsEnvironmentValuesAndSkipsChecks) {
  // Help wins over a missing key, a conflict and a bad environment value.
  auto r = parse({"--help", "--system-prompt", "a", "--system-prompt-file", "b"},
                 {{"TESSARY_PRUV_PRIVATE_KEY", "nsec1verysecret"},
                  {"TESSARY_PRUV_ACP_NO_TYPING", "maybe"},
                  {"TESSARY_PRUV_ACP_MODEL", "model-in-env"}});
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  const auto& e = std::get<CliExit>(r);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out.find("verysecret"), std::string::npos);
  EXPECT_EQ(e.out.find("model-in-env"), std::string::npos);
}

// summary_form gives the variant's name, while text_form gives the value's text, which is
// camelCase for permission modes (dontAsk) but hyphenated for respond-to. The parse functions
// match case exactly, so "Mentions" is refused.
TEST(ConfigOptions, EnumerationTexts) {
  EXPECT_EQ(summary_form(SubscribeMode::Config), "Config");
  EXPECT_EQ(summary_form(DedupMode::Drop), "Drop");
  EXPECT_EQ(summary_form(MultipleEventHandling::OwnerInterrupt), "OwnerInterrupt");
  EXPECT_EQ(text_form(PermissionMode::DontAsk), "dontAsk");
  EXPECT_EQ(text_form(PermissionMode::Default), "default");
  EXPECT_EQ(text_form(RespondTo::OwnerOnly), "owner-only");
  EXPECT_EQ(parse_permission_mode("plan"), PermissionMode::Plan);
  EXPECT_EQ(parse_multiple_event_handling("owner-interrupt"), MultipleEventHandling::OwnerInterrupt);
  EXPECT_FALSE(parse_subscribe_mode("Mentions"));
}

}  // namespace
