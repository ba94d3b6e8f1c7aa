// The MCP management tools: argument rules, results and errors, and the
// directory client against a local directory server over HTTP.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "agent_harness.hpp"
#include "async_test_support.hpp"
#include "platform/async/clock.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_agent/builtin.hpp"
#include "tessary_pruv_agent/glama.hpp"
#include "tessary_pruv_agent/mcp.hpp"
#include "tessary_pruv_agent/run.hpp"
#include "testsupport/dev_relay.hpp"
#include "testsupport/paths.hpp"

namespace {

using namespace tessary_pruv_agent;
using platform::json;
namespace async = platform::async;

// std::get throws if the first part is not text, and at() throws if there are no parts. Either way
// the test fails loudly instead of comparing garbage.
std::string text_of(const types::ToolResult& r) { return std::get<types::TextPart>(r.content.at(0)).text; }

// Records what the tools ask of the session's servers and answers with
// fixed tool lists.
class RecordingServers final : public builtin::ServerControl {
 public:
  // One line per request, in arrival order. check() compares only the first.
  std::vector<std::string> calls;
  // When set, every activation and deactivate returns this error instead of succeeding.
  std::optional<types::AgentError> fail;
  async::TimeSource* hang = nullptr;  // starts wait an hour on this clock

  async::Task<std::expected<std::vector<types::ToolDef>, types::AgentError>> activate_local(
      builtin::LocalPackageConfig c) override {
    // Each pair is written as KEY=value followed by ';', so an empty env prints "env=".
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + ";";
    // The record includes the pinned package@version and the cwd the tool settled on. This lets
    // tests see the default cwd, which comes from process_cwd.
    calls.push_back("local " + c.name + " " + c.runtime + " " + c.package + "@" + c.version + " " + c.executable +
                    " cwd=" + c.cwd + " env=" + env);
    // All three activation kinds share answer(), so hang and fail apply to each.
    co_return co_await answer();
  }
  async::Task<std::expected<std::vector<types::ToolDef>, types::AgentError>> activate_remote(std::string name,
                                                                                           std::string url) override {
    calls.push_back("remote " + name + " " + url);
    co_return co_await answer();
  }
  async::Task<std::expected<std::vector<types::ToolDef>, types::AgentError>> activate_remote_with_bearer(
      std::string name, std::string url, std::string token) override {
    calls.push_back("remote " + name + " " + url + " bearer=" + token);
    co_return co_await answer();
  }
  async::Task<std::expected<void, types::AgentError>> deactivate(std::string name) override {
    calls.push_back("deactivate " + name);
    // deactivate returns at once even when hang is set; only activations wait.
    if (fail) co_return std::unexpected(*fail);
    co_return std::expected<void, types::AgentError>{};
  }

 private:
  async::Task<std::expected<std::vector<types::ToolDef>, types::AgentError>> answer() {
    // An hour is longer than both time-outs in Tools::ctx(), so the tool's own time-out ends the
    // wait first.
    if (hang) co_await hang->sleep_until(hang->now() + std::chrono::hours(1));
    if (fail) co_return std::unexpected(*fail);
    // Two fixed tools. The triple-underscore name shows that activation results list the tool
    // names exactly as the server gave them.
    co_return std::vector<types::ToolDef>{{"srv__a", "", json::object()}, {"srv___Stop", "", json::object()}};
  }
};

// The environment covers four cases: a valid token, a name that is only the required prefix, a
// value that is not valid UTF-8, and a name outside the prefix.
struct Tools {
  async::VirtualTime clock;
  platform::MapEnvironment env{{{"TESSARY_PRUV_MCP_TOKEN", "s3cret"},
                                {"TESSARY_PRUV_MCP_", "bare"},
                                {"TESSARY_PRUV_MCP_BAD", "\xff"},
                                {"OTHER", "x"}}};
  RecordingServers servers;
  // The directory is null, so search is not exercised through this context. process_cwd is the cwd
  // install falls back to.
  builtin::ToolContext ctx() {
    return {.clock = clock,
            .env = env,
            .tool_timeout = std::chrono::seconds(660),
            .mcp_init_timeout = std::chrono::seconds(30),
            .directory = nullptr,
            .servers = &servers,
            .process_cwd = "/agent/cwd"};
  }
  using Handler = async::Task<types::ToolResult> (*)(json, builtin::ToolContext);
  // Runs the handler to completion on the virtual clock, so time-outs elapse without real waiting.
  types::ToolResult call(Handler h, json args) {
    return async_test::run(clock, [&] { return h(args, ctx()); });
  }
};

struct Case {
  json args;
  std::string text;
  bool error;
  std::string call;  // what reached the servers, "" for nothing
};

// Each case gets a fresh Tools, so recorded calls and failure settings do not carry over between
// cases. Handlers return results with no tool_call_id set.
void check(Tools::Handler h, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Tools t;
    auto r = t.call(h, c.args);
    EXPECT_EQ(text_of(r), c.text) << c.args;
    EXPECT_EQ(r.is_error, c.error) << c.args;
    EXPECT_EQ(r.tool_call_id, "");
    EXPECT_EQ(t.servers.calls.empty() ? "" : t.servers.calls.at(0), c.call) << c.args;
  }
}

TEST(AgentManagementTools, Activate) {
  // This is the fixed tool list from RecordingServers::answer.
  const std::string ok_tools = R"("tools":["srv__a","srv___Stop"])";
  check(builtin::call_mcp_activate,
        {
            {{{"name", "srv"}, {"url", "https://h.test/mcp"}},
             R"({"activated":true,"name":"srv",)" + ok_tools + R"(,"url":"https://h.test/mcp"})", false,
             "remote srv https://h.test/mcp"},
            {{{"name", "srv"}, {"url", "http://127.0.0.1:9/mcp"}, {"authEnv", "TESSARY_PRUV_MCP_TOKEN"}},
             R"({"activated":true,"name":"srv",)" + ok_tools + R"(,"url":"http://127.0.0.1:9/mcp"})", false,
             "remote srv http://127.0.0.1:9/mcp bearer=s3cret"},
            {{{"name", "srv"}, {"url", "https://h.test/mcp"}, {"authEnv", "TESSARY_PRUV_MCP_"}},
             R"({"activated":true,"name":"srv",)" + ok_tools + R"(,"url":"https://h.test/mcp"})", false,
             "remote srv https://h.test/mcp bearer=bare"},
            // The token never leaves for a host that is not this machine
            // without TLS.
            {{{"name", "srv"}, {"url", "http://h.test/mcp"}, {"authEnv", "TESSARY_PRUV_MCP_TOKEN"}},
             "mcp_activate: a bearer token is sent only over HTTPS (HTTP is allowed only for localhost tests)", true,
             ""},
            {{{"name", " "}, {"url", "https://h.test/mcp"}}, "mcp_activate: missing required argument \"name\"", true,
             ""},
            {{{"name", "srv"}}, "mcp_activate: missing required argument \"url\"", true, ""},
            {json::array({1}), "mcp_activate: missing required argument \"name\"", true, ""},
            {{{"name", "srv"}, {"url", "u"}, {"authEnv", nullptr}},
             "mcp_activate: authEnv must be an environment variable name", true, ""},
            {{{"name", "srv"}, {"url", "u"}, {"authEnv", "TESSARY_PRUV_MCP_A-B"}},
             "mcp_activate: authEnv must begin with TESSARY_PRUV_MCP_", true, ""},
            {{{"name", "srv"}, {"url", "u"}, {"authEnv", "OTHER"}},
             "mcp_activate: authEnv must begin with TESSARY_PRUV_MCP_", true, ""},
            {{{"name", "srv"}, {"url", "u"}, {"authEnv", "TESSARY_PRUV_MCP_UNSET"}},
             "mcp_activate: authEnv is not set in the agent environment", true, ""},
            {{{"name", "srv"}, {"url", "u"}, {"authEnv", "TESSARY_PRUV_MCP_BAD"}},
             "mcp_activate: authEnv is not set in the agent environment", true, ""},
        });
}

// base is a complete valid request. with() overrides or adds members, and without() sets one
// member to blanks, which counts as missing.
TEST(AgentManagementTools, Install) {
  const json base = {{"name", "fs"},       {"runtime", "npx"},        {"package", "@scope/server"},
                     {"version", "1.2.3"}, {"executable", "server-fs"}};
  auto with = [&](json extra) {
    json a = base;
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  auto without = [&](const char* key) {
    json a = base;
    a[key] = "  ";
    return a;
  };
  // The result leaves out cwd and env, so values of referenced variables do not appear in what the
  // model receives.
  const std::string ok =
      R"({"activated":true,"name":"fs","package":"@scope/server","runtime":"npx","tools":["srv__a","srv___Stop"],"version":"1.2.3"})";
  // env maps child variable names to prefixed agent variable names and passes their values, as in
  // "API_KEY=s3cret". Lower-case and digit-first child names are rejected. The numeric runtime is
  // reported before the blank package, because the required members are checked in order.
  check(builtin::call_mcp_install,
        {
            {base, ok, false, "local fs npx @scope/server@1.2.3 server-fs cwd=/agent/cwd env="},
            {with({{"cwd", "/w"}, {"env", {{"API_KEY", "TESSARY_PRUV_MCP_TOKEN"}, {"B", "TESSARY_PRUV_MCP_"}}}}), ok,
             false, "local fs npx @scope/server@1.2.3 server-fs cwd=/w env=API_KEY=s3cret;B=bare;"},
            {without("name"), "mcp_install: missing required argument \"name\"", true, ""},
            {without("executable"), "mcp_install: missing required argument \"executable\"", true, ""},
            {json{{"version", "1"}}, "mcp_install: missing required argument \"name\"", true, ""},
            {with({{"runtime", 1}, {"package", " "}}), "mcp_install: missing required argument \"runtime\"", true, ""},
            {with({{"cwd", nullptr}}), "mcp_install: cwd must be a non-empty string", true, ""},
            {with({{"cwd", " "}}), "mcp_install: cwd must be a non-empty string", true, ""},
            {with({{"env", nullptr}}), "mcp_install: env must be an object", true, ""},
            {with({{"env", {{"api_key", "TESSARY_PRUV_MCP_TOKEN"}}}}),
             "mcp_install: invalid child environment name: api_key", true, ""},
            {with({{"env", {{"1KEY", "TESSARY_PRUV_MCP_TOKEN"}}}}), "mcp_install: invalid child environment name: 1KEY",
             true, ""},
            {with({{"env", {{"KEY", 5}}}}), "mcp_install: env.KEY must reference an environment variable name", true,
             ""},
            {with({{"env", {{"KEY", "OTHER"}}}}), "mcp_install: env.KEY must reference a TESSARY_PRUV_MCP_ variable",
             true, ""},
            {with({{"env", {{"KEY", "TESSARY_PRUV_MCP_UNSET"}}}}),
             "mcp_install: environment variable TESSARY_PRUV_MCP_UNSET referenced by env.KEY is not set", true, ""},
            // Only the first failure in byte order of the child names.
            {with({{"env", {{"B", "OTHER"}, {"A", 1}}}}),
             "mcp_install: env.A must reference an environment variable name", true, ""},
        });
}

// A registry error is passed through with the tool name prefixed to its display text, and the
// result is marked as an error.
TEST(AgentManagementTools, DeactivateAndRegistryFailures) {
  check(builtin::call_mcp_deactivate, {{{{"name", "srv"}}, R"({"deactivated":true,"name":"srv"})", false,
                                        "deactivate srv"},
                                       {{{"name", ""}}, "mcp_deactivate: missing required argument \"name\"", true, ""}});

  Tools t;
  t.servers.fail = types::AgentError::mcp("server `srv` was configured at session start");
  auto r = t.call(builtin::call_mcp_deactivate, {{"name", "srv"}});
  EXPECT_EQ(text_of(r), "mcp_deactivate: mcp: server `srv` was configured at session start");
  // The same Tools still has fail set, so activate gets the same error.
  r = t.call(builtin::call_mcp_activate, {{"name", "srv"}, {"url", "https://h.test/mcp"}});
  EXPECT_EQ(text_of(r), "mcp_activate: mcp: server `srv` was configured at session start");
  EXPECT_TRUE(r.is_error);

  // A start that does not finish within the start time-out.
  Tools slow;
  // The hang uses this fixture's own clock, so the virtual time-out can overtake the hour-long
  // wait.
  slow.servers.hang = &slow.clock;
  r = slow.call(builtin::call_mcp_activate, {{"name", "s"}, {"url", "https://h.test/mcp"}});
  EXPECT_EQ(text_of(r), "mcp_activate: request timed out");
}

TEST(AgentManagementTools, Definitions) {
  // Shows the exact schema, including the 128-character limit and the character pattern for server
  // names.
  EXPECT_EQ(platform::dump(builtin::mcp_deactivate_def().parameters),
            R"({"properties":{"name":{"description":"The server name supplied to mcp_activate.","maxLength":128,)"
            R"("pattern":"^[A-Za-z0-9_-]+$","type":"string"}},"required":["name"],"type":"object"})");
  EXPECT_EQ(builtin::mcp_search_def().parameters["required"], json::array({"query"}));
  EXPECT_EQ(builtin::mcp_install_def().parameters["required"],
            json::array({"name", "runtime", "package", "version", "executable"}));
  EXPECT_EQ(builtin::mcp_activate_def().parameters["properties"]["url"]["description"],
            "The server's Streamable HTTP MCP endpoint, for example https://mcp.example.com/mcp.");
  EXPECT_TRUE(builtin::load_skill_def().description.starts_with("Load the full content of a skill by name."));
}

TEST(AgentDirectory, RequestUrlsAndAnswers) {
  const std::optional<std::string> none;
  // Blanks and newlines around the query are trimmed.
  EXPECT_EQ(glama::search_url("https://d.test/api/mcp", "  calendar \n", 5, none),
            "https://d.test/api/mcp/v1/servers?query=calendar&first=5");
  // The query is percent-encoded (space becomes %20), and a limit of 0 is raised to 1. The cursor
  // is encoded byte by byte: '/' becomes %2F, non-ASCII bytes are encoded, and '~' stays.
  EXPECT_EQ(glama::search_url("b", "query postgres", 0, std::string("a b/\xc3\xa9~")),
            "b/v1/servers?query=query%20postgres&first=1&after=a%20b%2F%C3%A9~");
  // A limit of 25 is lowered to 20, and an empty cursor is left out as if none were given.
  EXPECT_EQ(glama::search_url("b", "x", 25, std::string()), "b/v1/servers?query=x&first=20");
  // Trailing slashes are removed from the base URL.
  EXPECT_EQ(glama::GlamaClient("http://127.0.0.1:1//").base_url(), "http://127.0.0.1:1");
  EXPECT_EQ(glama::GlamaClient().base_url(), glama::kDefaultBaseUrl);

  struct Answer {
    int status;
    std::string body;
    std::string want;  // the page as mcp_search prints its parts, or the error
  };
  // The error text keeps the first 4096 bytes of a 10000-byte body, followed by an ellipsis.
  const std::string big(10000, 'e');
  // Rules shown here: missing servers or pageInfo means an empty page; a cursor is returned only
  // when hasNextPage is true; extra members are ignored; optional server fields default to null or
  // empty; url is required; a null servers or attributes is rejected; a non-2xx status reports the
  // status text and body; 299 still counts as success.
  const std::vector<Answer> cases = {
      {200, R"({"servers":[]})", "[] null"},
      {200, R"({"pageInfo":{"endCursor":"c","hasNextPage":false}})", "[] null"},
      {200, R"({"pageInfo":{"endCursor":"c","hasNextPage":true}})", R"([] "c")"},
      {200, R"({"pageInfo":null,"extra":1})", "[] null"},
      {200, R"({"servers":[{"id":"i","name":"n","namespace":"s","slug":"g","url":"u"}]})",
       R"([{"attributes":[],"description":null,"id":"i","name":"n","namespace":"s","repository":null,"slug":"g","spdxLicense":null,"url":"u"}] null)"},
      {200, R"({"servers":[{"id":"i","name":"n","namespace":"s","slug":"g"}]})",
       "response parse failed: missing field `url`"},
      {200, R"({"servers":[{"id":"i","name":"n","namespace":"s","slug":"g","url":"u","attributes":null}]})",
       "response parse failed: invalid type: null, expected a sequence for `attributes`"},
      {200, R"({"servers":null})", "response parse failed: invalid type: null, expected a sequence for `servers`"},
      {200, "not json", "response parse failed: "},
      {404, "gone", "HTTP 404 Not Found: gone"},
      {500, big, "HTTP 500 Internal Server Error: " + big.substr(0, 4096) + "\u2026"},
      {299, "{}", "[] null"},
  };
  for (const auto& c : cases) {
    auto r = glama::interpret_answer(c.status, c.body);
    std::string got;
    if (r) {
      json servers = json::array();
      for (const auto& s : r->servers) servers.push_back(s.to_json());
      // The page is printed as the servers array, a space, and then the cursor as JSON or "null".
      got = platform::dump(servers) + " " + (r->next_cursor ? platform::dump(json(*r->next_cursor)) : "null");
    } else {
      got = r.error().display();
    }
    // A want ending in ": " is matched as a prefix only, because the parser's detail text after it
    // is not fixed.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.body.substr(0, 80);
    }
  }
}

class IntegrationAgentDirectory : public ::testing::Test {
 protected:
  // Starts the node directory server; its port is read from the line it prints on startup.
  testsupport::NodeService service{"tests/support/mcp-directory/mcp-directory.mjs", "mcp-directory listening port="};
  // The trailing slash is removed, so requests go to /api/mcp/v1/... as the list at the end of
  // SearchPagesAndRules shows.
  glama::GlamaClient client{"http://127.0.0.1:" + std::to_string(service.port()) + "/api/mcp/"};
  platform::MapEnvironment env;

  types::ToolResult search(json args) {
    // This uses the system clock because the requests cross a real HTTP connection.
    builtin::ToolContext ctx{.clock = async::system_time(),
                             .env = env,
                             .tool_timeout = std::chrono::seconds(60),
                             .mcp_init_timeout = std::chrono::seconds(30),
                             .directory = &client};
    return async_test::run([&] { return builtin::call_mcp_search(args, ctx); }, std::chrono::seconds(60));
  }
  // Queues answers on the server's admin endpoint. requests() returns, in order, the paths the
  // server received.
  void script(const json& steps) {
    auto r = testsupport::http_request(service.port(), "POST", "/_admin/script", steps.dump());
    ASSERT_EQ(r.status, 200);
  }
  json requests() { return json::parse(testsupport::http_request(service.port(), "GET", "/_admin/requests").body); }
};

TEST_F(IntegrationAgentDirectory, SearchPagesAndRules) {
  // The result echoes the query as given, but the URL sends it trimmed. A limit of 1 here yields
  // nextCursor "1".
  auto r = search({{"query", " calendar "}, {"limit", 1}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r),
            R"({"nextCursor":"1","query":" calendar ","servers":[{"attributes":["hosting:remote-capable"],)"
            R"("description":"Sync calendar events","id":"cal1","name":"calendar-sync","namespace":"acme",)"
            R"("repository":{"url":"https://git.test/acme/calendar-sync"},"slug":"calendar-sync",)"
            R"("spdxLicense":{"name":"MIT License","url":"https://spdx.test/MIT"},)"
            R"("url":"https://directory.test/acme/calendar-sync"}]})");
  // With no limit given, the request asks for 5 results.
  r = search({{"query", "calendar"}, {"after", "1"}});
  EXPECT_EQ(text_of(r),
            R"({"nextCursor":null,"query":"calendar","servers":[{"attributes":[],"description":null,"id":"cal2",)"
            R"("name":"team-calendar","namespace":"zeta","repository":null,"slug":"team-calendar",)"
            R"("spdxLicense":null,"url":"https://directory.test/zeta/team-calendar"}]})");
  // An empty cursor is left out of the URL.
  r = search({{"query", "query postgres"}, {"after", ""}});
  EXPECT_NE(text_of(r).find(R"("id":"pg1")"), std::string::npos);

  struct Refused {
    json args;
    std::string text;
  };
  // None of these reach the server: the request log checked below holds only the five accepted
  // searches.
  const std::vector<Refused> refused = {
      {{{"query", " \t"}}, "mcp_search: missing required argument \"query\""},
      {{{"query", 5}}, "mcp_search: missing required argument \"query\""},
      {{{"query", std::string(257, 'q')}}, "mcp_search: query exceeds 256 bytes"},
      {{{"query", "x"}, {"limit", 5.0}}, "mcp_search: limit must be an integer from 1 to 20"},
      {{{"query", "x"}, {"limit", -1}}, "mcp_search: limit must be an integer from 1 to 20"},
      {{{"query", "x"}, {"limit", "5"}}, "mcp_search: limit must be an integer from 1 to 20"},
      {{{"query", "x"}, {"limit", nullptr}}, "mcp_search: limit must be an integer from 1 to 20"},
      {{{"query", "x"}, {"limit", 0}}, "mcp_search: limit must be an integer from 1 to 20"},
      {{{"query", "x"}, {"limit", 21}}, "mcp_search: limit must be an integer from 1 to 20"},
      {{{"query", "x"}, {"after", nullptr}}, "mcp_search: after must be a string of at most 512 bytes"},
      {{{"query", "x"}, {"after", std::string(513, 'a')}}, "mcp_search: after must be a string of at most 512 bytes"},
  };
  for (const auto& c : refused) {
    auto got = search(c.args);
    EXPECT_TRUE(got.is_error);
    EXPECT_EQ(text_of(got), c.text);
  }
  // The boundary cases, a 256-byte query and a limit of 20, are accepted.
  EXPECT_FALSE(search({{"query", std::string(256, 'q')}, {"limit", 20}}).is_error);
  EXPECT_FALSE(search({{"query", "x"}}).is_error);
  EXPECT_EQ(requests(), json::array({"/api/mcp/v1/servers?query=calendar&first=1",
                                     "/api/mcp/v1/servers?query=calendar&first=5&after=1",
                                     "/api/mcp/v1/servers?query=query%20postgres&first=5",
                                     "/api/mcp/v1/servers?query=" + std::string(256, 'q') + "&first=20",
                                     "/api/mcp/v1/servers?query=x&first=5"}));
}

TEST_F(IntegrationAgentDirectory, FailuresAndCaps) {
  // A body one byte over the cap is not read; a long page text is cut on a
  // character boundary.
  std::string many = R"({"servers":[)";
  // 400 servers, each with an id of three two-byte characters, give a page text long enough to be
  // cut.
  for (int i = 0; i < 400; ++i) {
    many += std::string(i ? "," : "") + R"({"id":"\u00e9\u00e9\u00e9","name":"n","namespace":"s","slug":"g","url":"u"})";
  }
  many += "]}";
  // Three scripted answers are served in order to the three searches below.
  script(json::array({json{{"status", 503}, {"body", "busy"}},
                      json{{"bytes", glama::kMaxAnswerBytes + 1}},
                      json{{"body", many}}}));
  EXPECT_EQ(text_of(search({{"query", "x"}})), "mcp_search: HTTP 503 Service Unavailable: busy");
  // A body one byte over kMaxAnswerBytes fails as a request failure, not as a parse error.
  auto over = text_of(search({{"query", "x"}}));
  EXPECT_TRUE(over.starts_with("mcp_search: request failed: ")) << over;
  auto cut = text_of(search({{"query", "x"}}));
  EXPECT_LE(cut.size(), builtin::kMaxResultTextBytes);
  // The lower bound allows the cut to fall one byte short, so that a two-byte character is not
  // split.
  EXPECT_GE(cut.size(), builtin::kMaxResultTextBytes - 1);
  EXPECT_TRUE(platform::is_valid_utf8(cut));

  // Nothing listens: the request fails.
  glama::GlamaClient nobody("http://127.0.0.1:1/api/mcp");
  // Port 1 on localhost has no listener, so the connection itself fails.
  auto r = async_test::run([&] { return nobody.search("x", 5, std::nullopt); }, std::chrono::seconds(60));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("request failed: ")) << r.error().display();
  // The client is called directly, without the tool's argument checks, so the blank query reaches
  // the server and comes back as HTTP 400.
  auto blank = async_test::run([&] { return client.search(" ", 5, std::nullopt); });
  EXPECT_EQ(blank.error().display(), "HTTP 400 Bad Request: query must not be empty");
}

// The loop with the session's real registry: the model installs a package
// (its runner is a script that starts a scripted MCP server), calls the new
// server's tool in the next round, then drops the server again.
TEST(IntegrationAgentManagementTools, InstallCallAndDeactivateThroughTheLoop) {
  testsupport::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto env_file = dir.path() / "child-env.json";
  // The fake server writes its environment and argv to env_file and offers one tool, t, which
  // echoes its arguments.
  const json script = {{"envFile", env_file.string()}, {"tools", {{{"name", "t"}, {"behavior", "echo"}}}}};
  const auto server = testsupport::source_dir() / "tests/support/fake-mcp/fake-mcp.mjs";
  // A fake npx on PATH runs the fake server with the script JSON as its first argument, followed
  // by the arguments npx itself received.
  std::ofstream(bin / "npx") << "#!/bin/sh\nexec node " << server.string() << " '" << platform::dump(script)
                             << "' \"$@\"\n";
  ::chmod((bin / "npx").c_str(), 0755);
  // The agent environment holds only PATH and one prefixed operator variable.
  platform::MapEnvironment env{{{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                                {"TESSARY_PRUV_MCP_K", "v4lue"}}};

  // Builds a model answer that asks for one tool call, with its arguments encoded as a JSON
  // string.
  auto call = [](const char* id, const char* name, json args) {
    json c = {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", platform::dump(args)}}}};
    return agent_test::Step{llm::parse_response(json{
        {"choices", {{{"message", {{"content", ""}, {"tool_calls", {c}}}}, {"finish_reason", "tool_calls"}}}}})};
  };
  agent_test::ScriptedLlm model;
  // There are four rounds: install, call the new server's tool, deactivate, and a final text
  // answer.
  model.steps.push_back(call("c1", "mcp_install",
                             {{"name", "act"}, {"runtime", "npx"}, {"package", "@x/srv"}, {"version", "1.0.0"},
                              {"executable", "srv"}, {"cwd", dir.path().string()}, {"env", {{"KEY", "TESSARY_PRUV_MCP_K"}}}}));
  model.steps.push_back(call("c2", "act__t", {{"x", 1}}));
  model.steps.push_back(call("c3", "mcp_deactivate", {{"name", "act"}}));
  model.steps.push_back(agent_test::answer(R"({"choices":[{"message":{"content":"done"},"finish_reason":"stop"}]})"));

  auto config = agent_test::test_config();
  auto& clock = async::system_time();
  // No servers are configured, so the registry starts with none and gains "act" only through
  // mcp_install.
  auto registry = async_test::run(
      [&] { return mcp::spawn_all({}, dir.path().string(), config, clock, env); }, std::chrono::seconds(60));
  ASSERT_TRUE(registry) << registry.error().display();
  // Nothing in this test reads rx; the run's updates stay in the channel.
  auto [tx, rx] = async::make_bounded_channel<wire::WireMsg>(1024);
  auto steer = async::make_unbounded_channel<SteerItem>();
  async::WatchSender<bool> cancel(false);
  // cancel is never set and the steer channel stays empty, so the run ends only with the model's
  // final answer.
  agent::RunCtx run{.config = config, .model = "m", .session_id = "s", .system_prompt = "sys", .llm = model,
                    .registry = *registry, .tx = tx, .cancel_rx = cancel.subscribe(),
                    .steer_rx = std::move(steer.second), .clock = clock, .env = &env,
                    .servers = (*registry)->server_control()};
  auto outcome = async_test::run([&] { return run.run({wire::ContentBlock{wire::TextBlock{"go"}}}); },
                                 std::chrono::seconds(60));
  ASSERT_TRUE(outcome) << outcome.error().display();

  // One model call per scripted step.
  ASSERT_EQ(model.requests.size(), 4u);
  auto tool_names = [&](std::size_t i) {
    std::vector<std::string> names;
    for (const auto& t : model.requests[i]["tools"]) names.push_back(t["function"]["name"]);
    return names;
  };
  const std::vector<std::string> own = {"mcp_search", "mcp_activate", "mcp_install", "mcp_deactivate"};
  EXPECT_EQ(tool_names(0), own);
  auto with_act = own;
  // In the round after installation, the new server's tool is listed before the management tools.
  with_act.insert(with_act.begin(), "act__t");
  EXPECT_EQ(tool_names(1), with_act);
  // After deactivation the offer returns to the management tools alone.
  EXPECT_EQ(tool_names(3), own);
  // The last message of request i is the result of the tool called in the round before it.
  auto result = [&](std::size_t i) { return model.requests[i]["messages"].back()["content"][0]["text"]; };
  EXPECT_EQ(result(1), R"({"activated":true,"name":"act","package":"@x/srv","runtime":"npx","tools":["act__t"],"version":"1.0.0"})");
  // The echo tool returns its arguments unchanged.
  EXPECT_EQ(result(2), R"({"x":1})");
  EXPECT_EQ(result(3), R"({"deactivated":true,"name":"act"})");

  // The child got the operator variable's value under its own name, and
  // the runner its pinned package; the value never reached the model.
  std::ifstream in(env_file);
  const json child = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(child["env"]["KEY"], "v4lue");
  // The runner received the script JSON, then --yes, --package with the pinned name@version, then
  // the executable name.
  EXPECT_EQ(child["argv"], json::array({platform::dump(script), "--yes", "--package", "@x/srv@1.0.0", "srv"}));
  // The variable's value appears in no request body sent to the model.
  for (const auto& r : model.requests) EXPECT_EQ(platform::dump(r).find("v4lue"), std::string::npos);
}

}  // namespace
