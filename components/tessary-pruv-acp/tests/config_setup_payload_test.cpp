// The setup requirement payload: reading, instruction lines, nudge bodies.
#include "config_test_support.hpp"
#include "tessary_pruv_acp/config/setup_payload.hpp"

namespace {

using namespace config_test;
using Surface = RequirementPayload::Surface;

SetupPayload read(const std::string& json) {
  auto p = SetupPayload::from_raw_env_value(json);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return p ? *p : SetupPayload{};
}

TEST(ConfigSetupPayload, Environment) {
  platform::MapEnvironment env;
  auto absent = SetupPayload::from_env(env);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  env.set("TESSARY_PRUV_ACP_SETUP_PAYLOAD", "");
  EXPECT_FALSE(*SetupPayload::from_env(env));

  env.set("TESSARY_PRUV_ACP_SETUP_PAYLOAD", "\xff\xfe");
  auto not_utf8 = SetupPayload::from_env(env);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "malformed TESSARY_PRUV_ACP_SETUP_PAYLOAD: not valid UTF-8");

  env.set("TESSARY_PRUV_ACP_SETUP_PAYLOAD", "   ");
  auto blank = SetupPayload::from_env(env);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().starts_with("malformed TESSARY_PRUV_ACP_SETUP_PAYLOAD: ")) << blank.error();
  EXPECT_NE(blank.error().find("line 1"), std::string::npos) << blank.error();

  env.set("TESSARY_PRUV_ACP_SETUP_PAYLOAD", R"({"agent_name":"Scout","agent_pubkey":"k","requirements":[]})");
  auto present = SetupPayload::from_env(env);
  ASSERT_TRUE(present && *present);
  EXPECT_EQ((*present)->agent_name, "Scout");
}

TEST(ConfigSetupPayload, EmptyRequirementsNudge) {
  auto p = read(R"({"requirements":[],"agent_pubkey":"not a key","agent_name":"Scout","extra":1})");
  EXPECT_EQ(p.nudge_body(),
            "**Scout** needs configuration before it can respond. Open Edit Agent to configure it.\n\n"
            "```tessary-pruv:config-nudge\n"
            R"({"agent_name":"Scout","agent_pubkey":"not a key","requirements":[]})"
            "\n```");
}

TEST(ConfigSetupPayload, InstructionsAndFooters) {
  auto p = read(R"({"agent_name":"Scout","agent_pubkey":"k","requirements":[{"key":"OPENAI_API_KEY","surface":"env_key","x":true}]})");
  EXPECT_EQ(p.nudge_body(),
            "**Scout** needs configuration before it can respond:\n"
            "- set `OPENAI_API_KEY` in Edit Agent → Environment variables\n\n"
            "Open Edit Agent in the Tessary-Pruv app to set these.\n\n"
            "```tessary-pruv:config-nudge\n"
            R"({"agent_name":"Scout","agent_pubkey":"k","requirements":[{"surface":"env_key","key":"OPENAI_API_KEY"}]})"
            "\n```");

  const std::string invalid =
      R"({"surface":"cli_config_invalid","probe_args":["codex","--version"],"setup_copy":"unused","diagnostic":"bad key"})";
  const std::string env_key = R"({"surface":"env_key","key":"K"})";
  const std::string git = R"({"surface":"git_bash"})";
  auto footer = [&](const std::string& reqs) {
    auto body = read(R"({"agent_name":"A","agent_pubkey":"k","requirements":[)" + reqs + "]}").nudge_body();
    auto end = body.find("\n\n```");
    auto start = body.rfind("\n\n", end - 1);
    return body.substr(start + 2, end - start - 2);
  };
  EXPECT_EQ(footer(invalid + "," + git + "," + invalid),
            "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart the agent.");
  EXPECT_EQ(footer(invalid + "," + invalid), "Fix the config file(s) and restart the agent.");
  EXPECT_EQ(footer(invalid + "," + env_key),
            "Open Edit Agent in the Tessary-Pruv app for the Tessary-Pruv-managed fields; fix the external CLI "
            "config files manually and restart the agent.");

  const std::vector<std::pair<std::string, std::string>> lines = {
      {R"({"surface":"normalized_field","field":"model"})", "set the **model** field in Edit Agent dropdowns"},
      {R"({"surface":"cli_login","probe_args":[],"setup_copy":"s","availability":"cli_missing"})",
       "install the agent CLI (open Agent runtimes in Settings to diagnose)"},
      {R"({"surface":"cli_login","probe_args":["claude"],"setup_copy":"Run `claude login`, whatever","availability":"available"})",
       "Run `claude login`, whatever"},
      {R"({"surface":"cli_login","probe_args":["codex"],"setup_copy":"s","availability":"adapter_missing"})",
       "install the codex ACP adapter (open Agent runtimes in Settings to diagnose)"},
      {R"({"surface":"cli_login","probe_args":["codex"],"setup_copy":"s","availability":"adapter_outdated"})",
       "reinstall the codex ACP adapter — the installed version is outdated (open Agent runtimes in Settings to "
       "diagnose)"},
      {R"({"surface":"cli_login","probe_args":["codex"],"setup_copy":"s","availability":"not_installed"})",
       "install codex (open Agent runtimes in Settings to diagnose)"},
      {invalid, "~/.codex/config.toml is invalid: bad key — fix the config and restart the agent"},
      {R"({"surface":"cli_config_invalid","probe_args":[],"setup_copy":"s","diagnostic":"d"})",
       "~/.the CLI/config.toml is invalid: d — fix the config and restart the agent"},
      {git, "install Git for Windows (open Agent runtimes in Settings to diagnose)"},
      {R"(["env_key","K2"])", "set `K2` in Edit Agent → Environment variables"},
  };
  for (const auto& [req, line] : lines) {
    SCOPED_TRACE(req);
    auto payload = read(R"({"agent_name":"A","agent_pubkey":"k","requirements":[)" + req + "]}");
    ASSERT_EQ(payload.requirements.size(), 1u);
    EXPECT_EQ(payload.requirements[0].instruction(), line);
  }
}

TEST(ConfigSetupPayload, ArrayFormsAndWriting) {
  auto p = read(R"(["Scout","k",[["cli_login",["codex","acp"],"copy \"x\"","available"],{"surface":"git_bash"}]])");
  ASSERT_EQ(p.requirements.size(), 2u);
  EXPECT_EQ(p.requirements[0].surface, Surface::CliLogin);
  EXPECT_EQ(p.to_json(),
            R"({"agent_name":"Scout","agent_pubkey":"k","requirements":[{"surface":"cli_login","probe_args":["codex","acp"],"setup_copy":"copy \"x\"","availability":"available"},{"surface":"git_bash"}]})");
  auto unicode = read(R"({"agent_name":"Zoë ✓","agent_pubkey":"k","requirements":[]})");
  EXPECT_NE(unicode.to_json().find("Zoë ✓"), std::string::npos);
}

TEST(ConfigSetupPayload, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"agent_name":"A","agent_pubkey":"k"})", "missing field `requirements`"},
      {R"({"agent_name":"A","agent_name":"B","agent_pubkey":"k","requirements":[]})", "duplicate key"},
      {R"({"agent_name":null,"agent_pubkey":"k","requirements":[]})", "expected a string"},
      {R"({"agent_name":"A","agent_pubkey":"k","requirements":[{"surface":"Env_Key","key":"K"}]})", "unknown variant"},
      {R"({"agent_name":"A","agent_pubkey":"k","requirements":[{"key":"K"}]})", "missing field `surface`"},
      {R"({"agent_name":"A","agent_pubkey":"k","requirements":[{"surface":"env_key"}]})", "missing field `key`"},
      {R"({"agent_name":"A","agent_pubkey":"k","requirements":[{"surface":"cli_login","probe_args":[],"setup_copy":"s","availability":"Available"}]})",
       "unknown variant `Available`"},
      {R"({"agent_name":"A","agent_pubkey":"k","requirements":[{"surface":"env_key","key":"K"},{"surface":"env_key","key":1}]})",
       "requirements[1].key"},
      {R"(["A","k"])", "invalid length 2"},
      {R"(["A","k",[["env_key"]]])", "invalid length 1"},
      {R"("text")", "expected a setup payload map"},
  };
  for (const auto& [json, fragment] : cases) {
    SCOPED_TRACE(json);
    auto p = SetupPayload::from_raw_env_value(json);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().starts_with("malformed TESSARY_PRUV_ACP_SETUP_PAYLOAD: ")) << p.error();
    EXPECT_NE(p.error().find(fragment), std::string::npos) << p.error();
  }
}

}  // namespace
