// The helper commands: argument reading, the model and auth reports on odd
// agent answers, and the three commands against the scripted ACP agent.
#include <cstdlib>

#include "acp_test_support.hpp"
#include "platform/async/clock.hpp"
#include "platform/environment.hpp"
#include "tessary_pruv_acp/helpers/helper_commands.hpp"
#include "testsupport/paths.hpp"

namespace {

using namespace acp_test;
namespace h = tessary_pruv_acp::helpers;

// ------------------------------------------------------------ arguments

std::vector<std::string> argv_of(std::initializer_list<std::string> rest) {
  // The program name comes first, as argv[0] does, so the parsers see real command-line shape.
  std::vector<std::string> v{"tessary-acp"};
  v.insert(v.end(), rest);
  return v;
}

TEST(HelperArgs, PrecedenceSplittingAndDefaults) {
  platform::MapEnvironment env;
  // With an empty environment and no flags, the defaults apply: the command "tessary-pruv-agent",
  // one empty agent argument and no JSON.
  auto plain = std::get<h::ModelsArgs>(h::parse_models_args(argv_of({}), env));
  EXPECT_EQ(plain.agent_command, "tessary-pruv-agent");
  EXPECT_EQ(plain.agent_args, std::vector<std::string>{""});
  EXPECT_FALSE(plain.json);

  env.set("TESSARY_PRUV_ACP_AGENT_COMMAND", "from-env");
  // Comma-separated: "e1,e2" becomes two arguments.
  env.set("TESSARY_PRUV_ACP_AGENT_ARGS", "e1,e2");
  auto from_env = std::get<h::AuthMethodsArgs>(h::parse_auth_methods_args(argv_of({"--json"}), env));
  EXPECT_EQ(from_env.agent_command, "from-env");
  EXPECT_EQ(from_env.agent_args, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_TRUE(from_env.json);

  // Flags override the environment. Repeated --agent-args values are appended, both the spaced and
  // the "=" form: "a,b" then "c" gives a, b, c, and e1,e2 are dropped.
  auto given = std::get<h::AuthenticateArgs>(h::parse_authenticate_args(
      argv_of({"--agent-command=cli", "--agent-args", "a,b", "--agent-args=c", "--method-id", "m"}), env));
  EXPECT_EQ(given.agent_command, "cli");
  EXPECT_EQ(given.agent_args, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(given.method_id, "m");
}

TEST(HelperArgs, UsageErrorsAndHelp) {
  platform::MapEnvironment env;
  struct Case {
    std::vector<std::string> args;
    bool authenticate;
    int status;
    std::string text;  // in standard error (status 2) or standard output (status 0)
  };
  // The models parser rejects --method-id and the authenticate parser rejects --json. Authenticate
  // requires --method-id. -h and --help print different texts.
  const std::vector<Case> cases = {
      {argv_of({"--bogus"}), false, 2, "error: unexpected argument '--bogus' found\n\nUsage: tessary-pruv-acp models [OPTIONS]\n"},
      {argv_of({"extra"}), false, 2, "unexpected argument 'extra' found"},
      {argv_of({"--agent-command"}), false, 2, "a value is required for '--agent-command <AGENT_COMMAND>'"},
      {argv_of({"--json", "--json"}), false, 2, "'--json' cannot be used multiple times"},
      {argv_of({"--method-id", "m"}), false, 2, "unexpected argument '--method-id' found"},
      {argv_of({}), true, 2,
       "the following required arguments were not provided:\n  --method-id <METHOD_ID>\n\n"
       "Usage: tessary-pruv-acp authenticate [OPTIONS] --method-id <METHOD_ID>"},
      {argv_of({"--json"}), true, 2, "unexpected argument '--json' found"},
      {argv_of({"-h"}), false, 0, "Query available models from the configured agent\n\nUsage: tessary-pruv-acp models"},
      {argv_of({"--help"}), false, 0, "CLI args for `tessary-pruv-acp models` — query available models from an agent."},
      {argv_of({"--help"}), true, 0, "--method-id <METHOD_ID>          Adapter-advertised auth method id to invoke"},
  };
  for (const auto& c : cases) {
    // An authenticate result is rewrapped as the HelperExit alternative so both parsers go through
    // one check. If authenticate parsed successfully, std::get throws and the test fails.
    auto parsed = c.authenticate ? std::variant<h::ModelsArgs, h::HelperExit>(
                                       std::get<h::HelperExit>(h::parse_authenticate_args(c.args, env)))
                                 : h::parse_models_args(c.args, env);
    ASSERT_TRUE(std::holds_alternative<h::HelperExit>(parsed)) << c.args.back();
    const auto& exit = std::get<h::HelperExit>(parsed);
    EXPECT_EQ(exit.status, c.status) << c.text;
    // Status 0 puts the text in standard output; any other status puts it in standard error.
    const std::string& shown = c.status == 0 ? exit.out : exit.err;
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
  }
}

// ------------------------------------------------------------ reports

TEST(HelperReports, ModelsTextAndJson) {
  struct Case {
    const char* name;
    const char* init;
    const char* session;
    std::string text;
    const char* report;  // empty: not checked
  };
  // A missing name or version shows as "unknown", and serverInfo wins over agentInfo. A non-string
  // version (3) counts as unknown. Only configOptions with category "model" are kept. A missing
  // field prints as "?" in the text but stays absent in the JSON. With no displayName, the value
  // is shown. An empty description is left out of the text line.
  const std::vector<Case> cases = {
      {"nothing at all", "{}", R"({"sessionId":"s"})",
       "Agent: unknown vunknown\n\nNo model information available from this agent.\n",
       R"({"agent":{"name":"unknown","version":"unknown"},"stable":{"configOptions":[]},"unstable":null})"},
      {"serverInfo before agentInfo; a null model state",
       R"({"serverInfo":{"name":"S","version":3},"agentInfo":{"name":"A","version":"9"}})", R"({"models":null})",
       "Agent: S vunknown\n\nModels (unstable SessionModelState):\n  Current: (none)\n",
       R"({"agent":{"name":"S","version":"unknown"},"stable":{"configOptions":[]},
           "unstable":{"availableModels":null,"currentModelId":null}})"},
      {"both sections, other categories left out", R"({"agentInfo":{"name":"A","version":"9"}})",
       R"({"configOptions":[
             {"configId":"model","category":"model","displayName":"Model",
              "options":[{"value":"a","displayName":"A"},{"value":"b"},{}]},
             {"configId":"mode","category":"mode"},
             {"category":"model"}],
           "models":{"currentModelId":"m1","availableModels":[
             {"modelId":"m1","name":"One","description":"fast"},{"modelId":"m2","description":""},{}]}})",
       "Agent: A v9\n\n"
       "Models (stable configOptions):\n"
       "  Model (configId: model)\n"
       "    - A (value: a)\n"
       "    - b (value: b)\n"
       "    - ? (value: ?)\n"
       "  ? (configId: ?)\n"
       "Models (unstable SessionModelState):\n"
       "  Current: m1\n"
       "  Available:\n"
       "    - One (id: m1) — fast\n"
       "    - m2 (id: m2)\n"
       "    - ? (id: ?)\n",
       R"({"agent":{"name":"A","version":"9"},
           "stable":{"configOptions":[
             {"configId":"model","category":"model","displayName":"Model",
              "options":[{"value":"a","displayName":"A"},{"value":"b"},{}]},
             {"category":"model"}]},
           "unstable":{"currentModelId":"m1","availableModels":[
             {"modelId":"m1","name":"One","description":"fast"},{"modelId":"m2","description":""},{}]}})"},
  };
  for (const auto& c : cases) {
    // Text and JSON are built from the same two replies and must agree case by case.
    const json init = json::parse(c.init), session = json::parse(c.session);
    EXPECT_EQ(h::models_report_text(init, session), c.text) << c.name;
    EXPECT_EQ(h::models_report_json(init, session), json::parse(c.report)) << c.name;
  }
}

TEST(HelperReports, AuthMethods) {
  // A method with no name repeats its id, and a non-string id gives "unknown" twice. A non-array
  // authMethods, or input that isn't an object, yields no methods.
  EXPECT_EQ(h::auth_methods_report_text({}), "No auth methods advertised.\n");
  EXPECT_EQ(h::auth_methods_report_text(h::extract_auth_methods(
                json::parse(R"({"authMethods":[{"id":"login","name":"Log in"},{"id":"key"},{"id":5}]})"))),
            "login\tLog in\nkey\tkey\nunknown\tunknown\n");
  EXPECT_TRUE(h::extract_auth_methods(json::parse(R"({"authMethods":"no"})")).empty());
  EXPECT_TRUE(h::extract_auth_methods(json::array()).empty());
}

// ------------------------------------------------------------ against the agent

// The helpers start their agent with no extra environment, so the script
// goes through the test process's own environment.
class HelperAgent {
 public:
  // FakeAgent writes the script file. setenv overwrites any earlier value, and the destructor
  // unsets it again. The variable is process-wide, so at most one HelperAgent should be alive at a
  // time.
  explicit HelperAgent(const char* script) : agent_(json::parse(script)) {
    ::setenv("FAKE_AGENT_SCRIPT_FILE", agent_.script_path().c_str(), 1);
  }
  ~HelperAgent() { ::unsetenv("FAKE_AGENT_SCRIPT_FILE"); }
  template <class Args>
  Args args() const {
    Args a;
    a.agent_command = "node";
    a.agent_args = {(testsupport::source_dir() / "tests/support/fake-agent/fake-agent.mjs").string()};
    return a;
  }
  const FakeAgent& agent() const { return agent_; }

 private:
  FakeAgent agent_;
};

// Drives the task from make() through run and copies its HelperExit out. The lambda's parameter is
// unused.
h::HelperExit run_helper(std::function<platform::async::Task<h::HelperExit>()> make) {
  h::HelperExit out;
  run([&](auto) -> platform::async::Task<void> { out = co_await make(); });
  return out;
}

TEST(HelperCommands, ModelsAgainstTheAgent) {
  if (!FakeAgent::available()) GTEST_SKIP() << "node is not installed";
  // An empty availableModels still prints the "Available:" header, unlike "nothing at all", where
  // there is no models key.
  HelperAgent fake(R"({"sessionResult":{"models":{"currentModelId":"m1","availableModels":[]}}})");
  auto args = fake.args<h::ModelsArgs>();
  auto text = run_helper([&] { return h::run_models(args, "/tmp/work"); });
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "Agent: Fake Agent v1.0.0\n\nModels (unstable SessionModelState):\n  Current: m1\n  Available:\n");
  auto sessions = fake.agent().received("session/new");
  ASSERT_EQ(sessions.size(), 1u);
  // The working directory given to run_models reaches session/new unchanged, with no MCP servers.
  EXPECT_EQ(sessions[0]["params"]["cwd"], "/tmp/work");
  EXPECT_EQ(sessions[0]["params"]["mcpServers"], json::array());

  // The same args with JSON output. nlohmann::json keeps object keys sorted, so availableModels
  // comes before currentModelId, indented two spaces, with a trailing newline.
  args.json = true;
  auto report = run_helper([&] { return h::run_models(args, "/"); });
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.out,
            "{\n  \"agent\": {\n    \"name\": \"Fake Agent\",\n    \"version\": \"1.0.0\"\n  },\n"
            "  \"stable\": {\n    \"configOptions\": []\n  },\n"
            "  \"unstable\": {\n    \"availableModels\": [],\n    \"currentModelId\": \"m1\"\n  }\n}\n");
}

TEST(HelperCommands, AuthMethodsAndAuthenticate) {
  if (!FakeAgent::available()) GTEST_SKIP() << "node is not installed";
  HelperAgent fake(R"({"authMethods":[{"id":"login","name":"Log in"},{"id":"key"}]})");
  auto methods = fake.args<h::AuthMethodsArgs>();
  auto text = run_helper([&] { return h::run_auth_methods(methods); });
  // "key" has no name, so its id is repeated.
  EXPECT_EQ(text.out, "login\tLog in\nkey\tkey\n");
  methods.json = true;
  auto report = run_helper([&] { return h::run_auth_methods(methods); });
  // In JSON, a method without a name keeps no name field.
  EXPECT_EQ(report.out,
            "{\n  \"methods\": [\n    {\n      \"id\": \"login\",\n      \"name\": \"Log in\"\n    },\n"
            "    {\n      \"id\": \"key\"\n    }\n  ]\n}\n");

  auto login = fake.args<h::AuthenticateArgs>();
  login.method_id = "x";
  auto refused = run_helper([&] { return h::run_authenticate(login); });
  // The id is checked against the advertised list before anything is sent, so the agent gets no
  // authenticate request.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: auth method 'x' is not advertised by this adapter\n");
  EXPECT_TRUE(fake.agent().received("authenticate").empty());

  login.method_id = "key";
  auto done = run_helper([&] { return h::run_authenticate(login); });
  EXPECT_EQ(done.status, 0) << done.err;
  // Success prints nothing.
  EXPECT_EQ(done.out, "");
  auto sent = fake.agent().received("authenticate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["methodId"], "key");
}

TEST(HelperCommands, AgentFailures) {
  if (!FakeAgent::available()) GTEST_SKIP() << "node is not installed";
  {
    h::AuthMethodsArgs missing;
    // The rest of the message depends on the OS error, so only the prefix is checked.
    missing.agent_command = "/nonexistent/agent";
    auto r = run_helper([&] { return h::run_auth_methods(missing); });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: failed to spawn agent: ")) << r.err;
  }
  {
    HelperAgent fake(R"({"initializeError":{"code":-32000,"message":"broken"}})");
    auto r = run_helper([&] { return h::run_auth_methods(fake.args<h::AuthMethodsArgs>()); });
    // The same agent error gets different prefixes: auth-methods says "initialize failed" and
    // models says "communication failed".
    EXPECT_EQ(r.err, "error: agent initialize failed: Agent reported error (code -32000): broken\n");
    auto m = run_helper([&] { return h::run_models(fake.args<h::ModelsArgs>(), "/"); });
    EXPECT_EQ(m.err, "error: agent communication failed: Agent reported error (code -32000): broken\n");
  }
  {
    HelperAgent fake(R"({"authMethods":[{"id":"y"}],"authenticateError":{"code":-32000,"message":"denied"}})");
    auto login = fake.args<h::AuthenticateArgs>();
    login.method_id = "y";
    auto r = run_helper([&] { return h::run_authenticate(login); });
    EXPECT_EQ(r.status, 1);
    // The agent's code and message are passed through after the authenticate prefix.
    EXPECT_EQ(r.err, "error: authenticate failed: Agent reported error (code -32000): denied\n");
  }
}

// An agent slower than the limit, on virtual time: the limit is reached as
// soon as nothing else can happen, whatever the machine's speed.
TEST(HelperCommands, SlowInitializeTimesOut) {
  if (!FakeAgent::available()) GTEST_SKIP() << "node is not installed";
  // The delay is far beyond the 10s limit each command uses.
  HelperAgent fake(R"({"initializeDelayMs":600000})");
  struct Case {
    const char* name;
    std::function<platform::async::Task<h::HelperExit>(platform::async::TimeSource&)> make;
    std::string err;
  };
  // models and auth-methods report "agent timed out", while authenticate reports "agent initialize
  // timed out".
  const std::vector<Case> cases = {
      {"models", [&](auto& clock) { return h::run_models(fake.args<h::ModelsArgs>(), "/", {}, clock); },
       "error: agent timed out (10s)\n"},
      {"auth-methods", [&](auto& clock) { return h::run_auth_methods(fake.args<h::AuthMethodsArgs>(), {}, clock); },
       "error: agent timed out (10s)\n"},
      {"authenticate",
       [&](auto& clock) {
         auto a = fake.args<h::AuthenticateArgs>();
         a.method_id = "m";
         return h::run_authenticate(a, {}, clock);
       },
       "error: agent initialize timed out (10s)\n"},
  };
  for (const auto& c : cases) {
    // A fresh io_context and clock per case, so no case's timers or elapsed time carry over.
    asio::io_context io;
    platform::async::VirtualTime clock;
    std::optional<h::HelperExit> out;
    // The exception pointer is ignored. Only the HelperExit is kept.
    asio::co_spawn(io, c.make(clock), [&](std::exception_ptr, h::HelperExit r) { out = std::move(r); });
    ASSERT_TRUE(clock.run_until(io, [&] { return out.has_value(); })) << c.name;
    EXPECT_EQ(out->status, 1) << c.name;
    EXPECT_EQ(out->err, c.err) << c.name;
    // At least 10s of virtual time passed, so the timeout came from the clock and not from an
    // early failure.
    EXPECT_GE(clock.now() - platform::async::VirtualTime::kStart, std::chrono::seconds(10)) << c.name;
  }
}

}  // namespace
