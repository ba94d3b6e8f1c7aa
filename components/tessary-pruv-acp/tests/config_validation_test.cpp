// Checks and corrections of the parsed options, and the summary line.
#include <filesystem>
#include <fstream>
#include <functional>

#include "config_test_support.hpp"
#include "testsupport/paths.hpp"

namespace {

using namespace config_test;

struct Built {
  std::expected<Config, ConfigError> config;
  std::vector<std::string> warnings;
};

Built build(std::vector<std::string> args, Env env = {}) {
  auto parsed = parse_keyed(std::move(args), std::move(env));
  if (auto* e = std::get_if<CliExit>(&parsed)) {
    ADD_FAILURE() << "parse failed: " << e->err;
    return {std::unexpected(ConfigError::config_file("parse failed")), {}};
  }
  LogCapture capture;
  auto config = Config::from_args(std::move(std::get<CliArgs>(parsed)));
  return {std::move(config), capture.messages()};
}

std::string refusal(const Built& b) {
  if (b.config) return "(accepted)";
  return b.config.error().display();
}

TEST(ConfigValidation, DefaultsNeedNoCorrection) {
  auto b = build({});
  ASSERT_TRUE(b.config) << refusal(b);
  const Config& c = *b.config;
  EXPECT_EQ(c.idle_timeout, 900u);
  EXPECT_EQ(c.max_turn_duration, 7200u);
  EXPECT_EQ(c.heartbeat_interval, 0u);
  EXPECT_EQ(c.turn_liveness_secs, 10u);
  EXPECT_TRUE(c.agent_args.empty());
  EXPECT_TRUE(c.ignore_self);
  EXPECT_TRUE(c.presence);
  EXPECT_TRUE(c.typing);
  EXPECT_TRUE(c.memory);
  EXPECT_FALSE(c.base_prompt);
  EXPECT_TRUE(c.agent_env.empty());
  EXPECT_EQ(c.keys.public_key().to_hex(), kPub);
  EXPECT_TRUE(b.warnings.empty());
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string refusal;  // empty: accepted
  std::vector<std::string> warnings;
  std::function<void(const Config&)> check = [](const Config&) {};
};

TEST(ConfigValidation, LimitsAndCorrections) {
  const std::string hex64 = std::string(64, 'A');
  const std::vector<Case> cases = {
      {"turn cap 0", {"--max-turn-duration", "0"},
       "config file error: idle_timeout (900s) must be less than max_turn_duration (60s)",
       {"max turn duration of 0 is invalid — using 60s minimum"}},
      {"turn cap 0 with idle 30", {"--max-turn-duration", "0", "--idle-timeout", "30"}, "",
       {"max turn duration of 0 is invalid — using 60s minimum"},
       [](const Config& c) {
         EXPECT_EQ(c.idle_timeout, 30u);
         EXPECT_EQ(c.max_turn_duration, 60u);
       }},
      {"idle equal to cap", {"--idle-timeout", "7200"},
       "config file error: idle_timeout (7200s) must be less than max_turn_duration (7200s)"},
      {"idle 0", {"--idle-timeout", "0"}, "", {"idle timeout of 0 is invalid — using 1s minimum"},
       [](const Config& c) { EXPECT_EQ(c.idle_timeout, 1u); }},
      {"cap at ceiling", {"--max-turn-duration", "604800"}, ""},
      {"relay URL with a path", {"--relay-url", "wss://relay.example/base"}, ""},
      {"relay URL with a query", {"--relay-url", "wss://relay.example/x?q=1#f"},
       "config file error: relay URL must not carry a query or fragment"},
      {"relay URL with a password", {"--relay-url", "wss://agent:secret@relay.example"},
       "config file error: relay URL must not carry a user name or password"},
      {"cap over ceiling", {"--max-turn-duration", "604801"},
       "config file error: max_turn_duration (604801s) exceeds ceiling (604800s / 7 days)"},
      {"heartbeat 9", {"--heartbeat-interval", "9"},
       "config file error: heartbeat interval must be 0 (disabled) or ≥10 seconds"},
      {"heartbeat 10", {"--heartbeat-interval", "10"}, "", {},
       [](const Config& c) { EXPECT_EQ(c.heartbeat_interval, 10u); }},
      {"heartbeat 86401", {"--heartbeat-interval", "86401"}, "",
       {"heartbeat interval exceeds 24h — capping at 86400s"},
       [](const Config& c) { EXPECT_EQ(c.heartbeat_interval, 86400u); }},
      {"liveness 4", {"--turn-liveness-secs", "4"},
       "config file error: turn liveness interval must be 0 (disabled) or ≥5 seconds"},
      {"liveness 5", {"--turn-liveness-secs", "5"}, ""},
      {"liveness 0", {"--turn-liveness-secs", "0"}, ""},
      {"liveness capped", {"--turn-liveness-secs", "90000"}, "",
       {"turn liveness interval exceeds 24h — capping at 86400s"},
       [](const Config& c) { EXPECT_EQ(c.turn_liveness_secs, 86400u); }},
      {"turn-timeout alone", {"--turn-timeout", "300"}, "",
       {"--turn-timeout / TESSARY_PRUV_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / "
        "TESSARY_PRUV_ACP_IDLE_TIMEOUT instead"},
       [](const Config& c) { EXPECT_EQ(c.idle_timeout, 300u); }},
      {"both timeouts", {"--turn-timeout", "300", "--idle-timeout", "200"}, "",
       {"--turn-timeout / TESSARY_PRUV_ACP_TURN_TIMEOUT is deprecated and ignored when --idle-timeout / "
        "TESSARY_PRUV_ACP_IDLE_TIMEOUT is also set"},
       [](const Config& c) { EXPECT_EQ(c.idle_timeout, 200u); }},
      {"allowlist normalised", {"--respond-to", "allowlist", "--respond-to-allowlist", " " + hex64 + " ," + hex64},
       "", {},
       [](const Config& c) {
         EXPECT_EQ(c.respond_to_allowlist, std::set<std::string>{std::string(64, 'a')});
         EXPECT_NE(c.summary().find(" respond_to=allowlist(1)"), std::string::npos);
       }},
      {"allowlist short entry", {"--respond-to", "allowlist", "--respond-to-allowlist", std::string(63, 'a')},
       "config file error: invalid pubkey in --respond-to-allowlist: '" + std::string(63, 'a') +
           "' (must be exactly 64 hex characters)"},
      {"allowlist empty entry", {"--respond-to", "allowlist", "--respond-to-allowlist", hex64 + ","},
       "config file error: invalid pubkey in --respond-to-allowlist: '' (must be exactly 64 hex characters)"},
      {"allowlist missing", {"--respond-to", "allowlist"},
       "config file error: --respond-to=allowlist requires --respond-to-allowlist with at least one pubkey"},
      {"allowlist ignored", {"--respond-to", "anyone", "--respond-to-allowlist", "x"}, "",
       {"--respond-to-allowlist is ignored when --respond-to is not 'allowlist'"},
       [](const Config& c) { EXPECT_TRUE(c.respond_to_allowlist.empty()); }},
      {"restriction refuses", {"--respond-to", "anyone", "--allowed-respond-to", "owner-only,allowlist"},
       "config file error: respond_to 'anyone' is not permitted on this deployment "
       "(TESSARY_PRUV_ACP_ALLOWED_RESPOND_TO=owner-only,allowlist)"},
      {"restriction case", {"--respond-to", "anyone", "--allowed-respond-to", " Anyone"},
       "config file error: respond_to 'anyone' is not permitted on this deployment "
       "(TESSARY_PRUV_ACP_ALLOWED_RESPOND_TO= Anyone)"},
      {"restriction unknown mode", {"--allowed-respond-to", "owner-only,everyone"},
       "config file error: invalid value in TESSARY_PRUV_ACP_ALLOWED_RESPOND_TO: 'everyone' (valid values: "
       "owner-only, allowlist, anyone, nobody)"},
      {"restriction permits", {"--respond-to", "nobody", "--allowed-respond-to", " nobody ,owner-only"}, "", {},
       [](const Config& c) {
         EXPECT_EQ(c.allowed_respond_to, (std::vector<std::string>{"nobody", "owner-only"}));
         EXPECT_TRUE(c.summary().ends_with(" respond_to=nobody allowed_respond_to=[nobody,owner-only]"));
       }},
      {"steer with drop", {"--dedup", "drop"},
       "config file error: --multiple-event-handling=steer (or interrupt/owner-interrupt) requires "
       "--dedup=queue. DedupMode::Drop discards events during the cancel drain window, producing "
       "incomplete merged prompts."},
      {"queue with drop", {"--dedup", "drop", "--multiple-event-handling", "queue"}, ""},
      {"config mode notices", {"--subscribe", "config", "--kinds", "9", "--channels", "x", "--no-mention-filter"},
       "",
       {"--kinds is ignored in config mode", "--channels is ignored in config mode",
        "--no-mention-filter is ignored in config mode",
        "--channels entry is not a valid UUID and will be ignored"}},
      {"blank agent command", {"--agent-command", "  "}, "config file error: agent_command must not be empty"},
      {"team instructions trimmed", {"--team-instructions", "  be kind \n"}, "", {},
       [](const Config& c) { EXPECT_EQ(c.team_instructions, "be kind"); }},
      {"blank team instructions", {"--team-instructions", "   "}, "", {},
       [](const Config& c) { EXPECT_FALSE(c.team_instructions); }},
      {"owner lowered", {"--agent-owner", " ABCdef "}, "", {},
       [](const Config& c) { EXPECT_EQ(c.agent_owner, "abcdef"); }},
      {"memory off", {"--no-memory"}, "", {}, [](const Config& c) { EXPECT_FALSE(c.memory); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = build(c.args);
    if (c.refusal.empty()) {
      ASSERT_TRUE(b.config) << refusal(b);
      c.check(*b.config);
    } else {
      EXPECT_EQ(refusal(b), c.refusal);
    }
    EXPECT_EQ(b.warnings, c.warnings);
  }
}

TEST(ConfigValidation, ChannelWarningCarriesTheEntry) {
  auto parsed = parse_keyed({"--channels", "x,0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f"});
  LogCapture capture;
  auto c = Config::from_args(std::move(std::get<CliArgs>(parsed)));
  ASSERT_TRUE(c);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].target, "tessary_pruv_acp::config");
  EXPECT_EQ(capture.records()[0].level, logging::Level::Warn);
  EXPECT_EQ(capture.records()[0].fields, " channel=x");
  EXPECT_EQ(c->channels->size(), 2u);  // kept unchanged
}

TEST(ConfigValidation, KeyIsCheckedFirstAndWiped) {
  auto parsed = parse({"--private-key", "not-a-key", "--heartbeat-interval", "9"});
  auto& args = std::get<CliArgs>(parsed);
  auto c = Config::from_args(std::move(args));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ConfigError::Kind::KeyParse);
  EXPECT_TRUE(c.error().display().starts_with("failed to parse nostr keys: "));
  EXPECT_TRUE(args.private_key.empty());

  auto good = parse_keyed({});
  auto& g = std::get<CliArgs>(good);
  ASSERT_TRUE(Config::from_args(std::move(g)));
  EXPECT_TRUE(g.private_key.empty());
}

TEST(ConfigValidation, PromptFiles) {
  testsupport::TempDir dir;
  auto write = [&](const std::string& name, std::size_t size, char fill = 'x') {
    auto path = (dir.path() / name).string();
    std::ofstream(path) << std::string(size, fill);
    return path;
  };
  const auto exact = write("exact.md", 1048576);
  const auto over = write("over.md", 1048577);
  const auto prompt = write("prompt.md", 5, 'p');

  auto b = build({"--base-prompt-file", exact});
  ASSERT_TRUE(b.config) << refusal(b);
  EXPECT_EQ(b.config->base_prompt->size(), 1048576u);

  b = build({"--base-prompt-file", over});
  EXPECT_EQ(refusal(b), "config file error: base prompt file " + over + " exceeds 1 MB limit (1048577 bytes)");

  // With the base prompt off the file is never read.
  auto parsed = parse_keyed({"--no-base-prompt"});
  auto args = std::get<CliArgs>(parsed);
  args.base_prompt_file = (dir.path() / "missing.md").string();
  auto off = Config::from_args(std::move(args));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->base_prompt);

  b = build({"--system-prompt-file", prompt, "--heartbeat-prompt-file", prompt});
  ASSERT_TRUE(b.config) << refusal(b);
  EXPECT_EQ(b.config->system_prompt, "ppppp");
  EXPECT_EQ(b.config->heartbeat_prompt, "ppppp");

  b = build({"--system-prompt-file", (dir.path() / "missing.md").string()});
  ASSERT_FALSE(b.config);
  EXPECT_EQ(b.config.error().kind(), ConfigError::Kind::Io);
  EXPECT_TRUE(b.config.error().display().starts_with("failed to read file: "));

  const auto bad = (dir.path() / "bad.md").string();
  std::ofstream(bad) << std::string("\xff\xfe");
  b = build({"--heartbeat-prompt-file", bad});
  ASSERT_FALSE(b.config);
  EXPECT_EQ(b.config.error().kind(), ConfigError::Kind::Io);
}

TEST(ConfigValidation, AgentCommandIdentityAndArguments) {
  const std::vector<std::pair<std::string, std::string>> identities = {
      {"C:\\Program Files\\Tessary\\Tessary_Pruv_Agent.EXE", "tessary-pruv-agent"},
      {"/usr/local/bin/tessary-pruv-agent/", "tessary-pruv-agent"},
      {"  tessary pruv agent  ", "tessary-pruv-agent"},
      {".exe", ""},
      {"exe", "exe"},
      {"x.exe", "x"},
      {"/", ""},
  };
  for (const auto& [in, out] : identities) EXPECT_EQ(normalize_agent_command_identity(in), out) << in;

  using T = std::vector<std::string>;
  EXPECT_EQ(normalize_agent_args("tessary-pruv-agent", T{""}), T{});
  EXPECT_EQ(normalize_agent_args("/opt/TESSARY-PRUV-AGENT", T{" ACP "}), T{});
  EXPECT_EQ(normalize_agent_args("other-agent", T{" acp", ""}), T{"acp"});
  EXPECT_EQ(normalize_agent_args("tessary-pruv-agent", T{"acp", "--x"}), (T{"acp", "--x"}));
}

TEST(ConfigValidation, SummaryLine) {
  auto b = build({});
  ASSERT_TRUE(b.config);
  EXPECT_EQ(b.config->summary(),
            "relay=ws://localhost:3000 pubkey=" + kPub +
                " agent_cmd=tessary-pruv-agent  mcp_cmd= idle_timeout=900s max_turn=7200s agents=1 "
                "heartbeat=0s subscribe=Mentions dedup=Queue meh=Steer ignore_self=true context_limit=12 "
                "max_turns_per_session=0 presence=true typing=true memory=true model=(agent default) "
                "permission_mode=bypassPermissions respond_to=owner-only");

  b = build({"--agent-command", "my-agent", "--agent-args", "a,b", "--mcp-command", "tools", "--subscribe", "all",
             "--dedup", "drop", "--multiple-event-handling", "queue", "--no-ignore-self", "--no-typing",
             "--model", "m1", "--permission-mode", "dont-ask", "--allowed-respond-to", "owner-only,anyone",
             "--agents", "3", "--heartbeat-interval", "60"});
  ASSERT_TRUE(b.config) << refusal(b);
  EXPECT_EQ(b.config->summary(),
            "relay=ws://localhost:3000 pubkey=" + kPub +
                " agent_cmd=my-agent a b mcp_cmd=tools idle_timeout=900s max_turn=7200s agents=3 "
                "heartbeat=60s subscribe=All dedup=Drop meh=Queue ignore_self=false context_limit=12 "
                "max_turns_per_session=0 presence=true typing=false memory=true model=m1 "
                "permission_mode=dontAsk respond_to=owner-only allowed_respond_to=[anyone,owner-only]");
}

TEST(ConfigValidation, ErrorForms) {
  auto io = ConfigError::io("x: No such file or directory");
  EXPECT_EQ(io.display(), "failed to read file: x: No such file or directory");
  EXPECT_EQ(io.debug(), "Io(\"x: No such file or directory\")");
  EXPECT_EQ(ConfigError::config_file("too many rules (101, max 100)").display(),
            "config file error: too many rules (101, max 100)");
  EXPECT_EQ(ConfigError::key_parse("bad").debug(), "KeyParse(\"bad\")");
}

}  // namespace
