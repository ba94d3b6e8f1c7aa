// The harness program's front: environment copies, helper commands, the log
// filter, configuration errors and the start-up summary, run as a process.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config_test_support.hpp"
#include "tessary_pruv_acp/config/entry.hpp"
#include "testsupport/paths.hpp"

namespace {

using namespace config_test;

// stderr goes to a file and is read back into err; out is whatever run_command captured.
struct Run {
  int status;
  std::string out;
  std::string err;
};

// Runs the built binary with env -i, so only the listed variables exist, from a fresh temporary
// directory, so relative paths such as the default config file point into an empty directory. env
// and args are placed into the shell command unquoted, so callers pass text that is already quoted
// for the shell.
Run run_harness(const std::string& env, const std::string& args) {
  testsupport::TempDir dir;
  const auto err_path = (dir.path() / "err").string();
  const auto program = (testsupport::bin_dir() / "tessary-acp").string();
  auto r = testsupport::run_command("cd " + dir.path().string() + " && env -i " + env + " " + program + " " + args +
                                    " 2>" + err_path);
  std::ifstream in(err_path);
  std::stringstream err;
  err << in.rdbuf();
  return {r.status, r.out, err.str()};
}

// Every test in this fixture is skipped when the harness binary is missing, not failed.
class IntegrationHarnessEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(testsupport::bin_dir() / "tessary-acp"))
      GTEST_SKIP() << "tessary-acp is not built";
  }
};

// The key given in the older variable; kOtherPub is the pubkey the start-up summary must print
// when this key is used.
const std::string kOtherKey = "0000000000000000000000000000000000000000000000000000000000000002";
const std::string kOtherPub = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";

// Helpers are recognised only as the first argument. authenticate without --method-id is a usage
// error with status 2, while an agent that cannot be spawned exits with 1.
TEST_F(IntegrationHarnessEntry, HelperCommandsAnswerWithoutKeyOrLog) {
  // No key, no relay, no log line: only the helper's own error.
  auto r = run_harness("", "models --json --agent-command /nonexistent/agent");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: failed to spawn agent: ")) << r.err;
  r = run_harness("", "authenticate");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--method-id <METHOD_ID>"), std::string::npos) << r.err;
  // Not at position 1: the harness's own parser refuses the word.
  r = run_harness("", "--json models");
  EXPECT_EQ(r.status, 2);
}

TEST_F(IntegrationHarnessEntry, HelperCommandsAgainstTheAgent) {
  // The fake agent is a node script, so the test is skipped where node is absent.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  testsupport::TempDir dir;
  const auto script = (dir.path() / "script.json").string();
  std::ofstream(script) << R"({"authMethods":[{"id":"login","name":"Log in"}]})";
  const auto agent = (testsupport::source_dir() / "tests/support/fake-agent/fake-agent.mjs").string();
  // PATH is passed in again because env -i clears it and node must still be found; the agent
  // command and its script come from the TESSARY_PRUV_ACP_AGENT_* variables.
  const std::string env = "PATH=" + std::string(std::getenv("PATH")) + " FAKE_AGENT_SCRIPT_FILE=" + script +
                          " TESSARY_PRUV_ACP_AGENT_COMMAND=node TESSARY_PRUV_ACP_AGENT_ARGS=" + agent;
  auto models = run_harness(env, "models --json");
  EXPECT_EQ(models.status, 0) << models.err;
  // The report alone: the client's log lines stay off in helpers.
  EXPECT_TRUE(models.out.starts_with("{\n  \"agent\": {\n    \"name\": \"Fake Agent\"")) << models.out;
  auto methods = run_harness(env, "auth-methods");
  EXPECT_EQ(methods.status, 0) << methods.err;
  // auth-methods prints one "id<TAB>name" line per method that the agent's script declares.
  EXPECT_EQ(methods.out, "login\tLog in\n");
}

TEST_F(IntegrationHarnessEntry, LegacyKeyVariable) {
  // With only the older key variable set, start-up goes ahead: the summary shows every default,
  // and the empty MCP command leaves two spaces before mcp_cmd. The run then ends with status 1
  // because no agent can start.
  auto legacy = run_harness("TESSARY_PRUV_ACP_PRIVATE_KEY=" + kOtherKey, "");
  EXPECT_EQ(legacy.status, 1);
  EXPECT_NE(legacy.out.find(" INFO tessary_pruv_acp: tessary-pruv-acp starting: relay=ws://localhost:3000 pubkey=" +
                            kOtherPub + " agent_cmd=tessary-pruv-agent  mcp_cmd= "),
            std::string::npos)
      << legacy.out;
  // No agent can start in an empty environment: a failed start-up.
  EXPECT_NE(legacy.err.find("Error: all 1 agents failed to start — cannot continue"), std::string::npos)
      << legacy.err;

  // With both variables set, TESSARY_PRUV_PRIVATE_KEY wins, so the summary shows kPub.
  auto both = run_harness("TESSARY_PRUV_ACP_PRIVATE_KEY=" + kOtherKey + " TESSARY_PRUV_PRIVATE_KEY=" + kKey, "");
  EXPECT_NE(both.out.find("pubkey=" + kPub), std::string::npos) << both.out;
}

TEST_F(IntegrationHarnessEntry, ErrorsAndFilter) {
  // An interval of 5 seconds is rejected as a configuration error with status 1. The whole of
  // stderr is compared, so nothing else may be printed.
  auto bad = run_harness("TESSARY_PRUV_PRIVATE_KEY=" + kKey, "--heartbeat-interval 5");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "Error: configuration error: config file error: heartbeat interval must be 0 (disabled) or ≥10 "
            "seconds\n");

  auto key = run_harness("TESSARY_PRUV_PRIVATE_KEY=nope", "");
  EXPECT_EQ(key.status, 1);
  EXPECT_TRUE(key.err.starts_with("Error: configuration error: failed to parse nostr keys: ")) << key.err;

  // An option value refused by the parser gives status 2, which keeps it apart from the status 1
  // of configuration errors.
  auto usage = run_harness("", "--agents 0");
  EXPECT_EQ(usage.status, 2);

  auto help = run_harness("", "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("ACP harness that bridges Tessary-Pruv events to AI agents"));

  // SPDLOG_LEVEL=off silences the stdout log completely. A value that cannot be parsed does not
  // stop start-up, and the summary line is still logged.
  auto quiet = run_harness("SPDLOG_LEVEL=off TESSARY_PRUV_PRIVATE_KEY=" + kKey, "");
  EXPECT_EQ(quiet.out, "");
  auto broken = run_harness("SPDLOG_LEVEL=loud=== TESSARY_PRUV_PRIVATE_KEY=" + kKey, "");
  EXPECT_NE(broken.out.find("tessary-pruv-acp starting"), std::string::npos);
}

// Setup mode against a relay is tested with the dev relay (harness tests).
TEST_F(IntegrationHarnessEntry, BadSetupPayloadStopsTheStart) {
  // The quotes make the payload three spaces; text that is only whitespace counts as malformed.
  auto bad = run_harness("TESSARY_PRUV_PRIVATE_KEY=" + kKey + " TESSARY_PRUV_ACP_SETUP_PAYLOAD='   '", "");
  EXPECT_TRUE(bad.err.starts_with("Error: setup payload error: malformed TESSARY_PRUV_ACP_SETUP_PAYLOAD: "))
      << bad.err;
}

// Settings that are present but unreadable stop the start-up instead of
// being ignored.
TEST_F(IntegrationHarnessEntry, UnreadableSettingsStopTheStart) {
  const std::string key = "TESSARY_PRUV_PRIVATE_KEY=" + kKey;
  struct Case {
    std::string env;
    std::string err;
  };
  // In the first case the shell's printf puts two bytes that are not valid UTF-8 into the payload.
  // Every case must fail with status 1 before the start-up summary is logged.
  const std::vector<Case> cases = {
      {key + " TESSARY_PRUV_ACP_SETUP_PAYLOAD=$(printf '\\377\\376')",
       "Error: setup payload error: malformed TESSARY_PRUV_ACP_SETUP_PAYLOAD: not valid UTF-8\n"},
      {key + " TESSARY_PRUV_AUTH_TAG='[\"auth\"]'", "Error: owner attestation error: TESSARY_PRUV_AUTH_TAG does not parse: "},
      {key + " TESSARY_PRUV_AUTH_TAG=not-json", "Error: owner attestation error: TESSARY_PRUV_AUTH_TAG does not parse: "},
  };
  for (const auto& c : cases) {
    auto r = run_harness(c.env, "");
    EXPECT_EQ(r.status, 1) << c.env;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.env << "\n" << r.err;
    EXPECT_EQ(r.out.find("tessary-pruv-acp starting"), std::string::npos) << r.out;
  }
}

// Only the word right after the program name counts, and it must match exactly, case included; a
// program name with nothing after it has no subcommand.
TEST(ConfigEntry, SubcommandIsTheFirstArgumentExactly) {
  const std::vector<std::string> args = {"tessary-acp", "models", "--json"};
  EXPECT_TRUE(is_subcommand(args, "models"));
  EXPECT_FALSE(is_subcommand(args, "Models"));
  EXPECT_FALSE(is_subcommand(args, "--json"));
  EXPECT_FALSE(is_subcommand(std::vector<std::string>{"tessary-acp"}, "models"));
}

}  // namespace
