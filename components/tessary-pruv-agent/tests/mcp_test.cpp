// The MCP side of the agent: result shaping, start-request checks, back-off,
// children's environments, and the registry against real server processes
// (a scriptable fake for faults, the MCP SDK's reference server as a broad
// peer). Children answer in real time; virtual time moves only when a test
// moves it, after the server has shown (in its log) that it is waiting.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_harness.hpp"
#include "async_test_support.hpp"
#include "mcp/registry.hpp"
#include "platform/async/clock.hpp"
#include "platform/environment.hpp"
#include "tessary_pruv_agent/run.hpp"
#include "testsupport/paths.hpp"

namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using namespace tessary_pruv_agent;
using namespace tessary_pruv_agent::mcp;
using namespace std::chrono_literals;
using platform::json;

// The fake server is a Node script in the source tree. Its behaviour comes from a JSON script
// passed as its first argument.
std::string fake_server() { return (testsupport::source_dir() / "tests/support/fake-mcp/fake-mcp.mjs").string(); }

// Reads a whole file. A file that cannot be opened yields an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The process state is the character two places after the last ')' in /proc/<pid>/stat. rfind is
// used because the command name in parentheses may itself contain ')'. A missing entry or state
// 'Z' counts as ended.
bool process_alive(pid_t pid) {
  // A zombie has ended; only its entry is left.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Waits in real time for something a child does (never for a time-out).
async::Task<bool> eventually(std::function<bool()> pred) {
  // Polls up to 2,000 times, 5 ms apart on the real clock, so it gives up after about ten seconds
  // and reports the last check.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) co_return true;
    co_await async::sleep_for(async::system_time(), 5ms);
  }
  co_return pred();
}

// Children on real pipes, our timers on virtual time.
struct Rig {
  // Carries the children's pipe I/O and every coroutine the tests run.
  asio::io_context io;
  // The registry's timers run on this clock, and it moves only when a test calls advance.
  async::VirtualTime clock;
  // The environment the children start from: only PATH is copied from the real process, and HOME
  // is fixed at /home/test.
  platform::MapEnvironment env;
  testsupport::TempDir dir;

  Rig() {
    if (auto path = platform::process_environment().get("PATH")) env.set("PATH", *path);
    env.set("HOME", "/home/test");
  }

  template <class F>
  auto run(F&& make) {
    // Runs the io_context in 10 ms slices until the task finishes or 30 real seconds pass. restart
    // clears the stopped state that running out of work leaves, so the next slice can run.
    return async_test::run_on(io, std::forward<F>(make), [&](const bool& finished) {
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (!finished && std::chrono::steady_clock::now() < give_up) {
        io.restart();
        io.run_one_for(10ms);
      }
    });
  }

  // Paths for logs and pid files, kept in the rig's temporary directory.
  std::string path(std::string_view name) const { return (dir.path() / name).string(); }

  // Starts node with the fake server and the script as one JSON argument, and gives no extra
  // environment pairs.
  wire::McpServerStdio server(std::string name, json script) const {
    return wire::McpServerStdio{std::move(name), "node", {fake_server(), platform::dump(script)}, {}};
  }

  // The initialize timeout is 30 s on virtual time; the hang test advances exactly this much.
  config::Config config() const {
    config::Config c;
    c.mcp_init_timeout = 30s;
    return c;
  }

  // Starts every server and waits until all are up. A failure turns into an exception. The cast
  // exposes the concrete registry, so tests can inspect the state of each server.
  std::shared_ptr<ServerRegistry> build(std::vector<wire::McpServerStdio> servers, config::Config c) {
    auto built = run([&]() { return spawn_all(servers, dir.path().string(), c, clock, env); });
    if (!built) throw std::runtime_error(built.error().display());
    return std::dynamic_pointer_cast<ServerRegistry>(*built);
  }

  // How many lines of the server's log hold `needle`.
  int logged(const std::string& log, std::string_view needle) const {
    std::istringstream in(slurp(log));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
};

// Failures get an "error: " prefix and error results an "is_error: " prefix, so each test compares
// one string.
std::string text_of(const CallOutcome& outcome) {
  if (!outcome) return "error: " + outcome.error().display();
  return (outcome->is_error ? "is_error: " : "") + outcome->text();
}

// Adjacent text items are joined with a line feed, and an image starts a new text part. Audio and
// resources become markers; the audio marker gives the MIME type and the length of the data
// string. Images count against the total budget. The 40,000-byte image fits in 51,200, but the
// 30,000-byte one exceeds the 11,200 bytes left and becomes a marker. Long text keeps its head and
// tail: 25,536 + 25,536 kept and 48,928 elided = 100,000.
TEST(McpShaping, ItemsBecomeTextAndImagesWithinBudgets) {
  const std::string big(100000, 'a');
  const std::string img40(40000, 'i');
  const std::string img30(30000, 'j');
  struct Case {
    const char* what;
    json items;
    std::uint64_t total;
    std::uint64_t text;
    std::vector<types::ToolResultContent> want;
  };
  const std::string head(25536, 'a');
  const std::vector<Case> cases = {
      {"texts join around an image",
       json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"},
                       {"type":"image","data":"QQ==","mimeType":"image/png"},{"type":"text","text":"c"}])"),
       51200, 51200,
       {types::TextPart{"a\nb"}, types::ImagePart{"QQ==", "image/png"}, types::TextPart{"c"}}},
      {"markers for audio and resources",
       json::parse(R"([{"type":"audio","data":"AAAA","mimeType":"audio/wav"},{"type":"resource","resource":{}},
                       {"type":"resource_link","uri":"file:///x","name":"x"}])"),
       51200, 51200,
       {types::TextPart{"[audio elided: audio/wav, 4 bytes]\n[resource elided]\n[resource: file:///x]"}}},
      {"second image over the total budget",
       json{{{"type", "image"}, {"data", img40}, {"mimeType", "image/png"}},
            {{"type", "image"}, {"data", img30}, {"mimeType", "image/png"}}},
       51200, 51200,
       {types::ImagePart{img40, "image/png"},
        types::TextPart{"[image elided: image/png, 30000 base64 bytes exceeds remaining tool-result budget]"}}},
      {"long text keeps head and tail", json{{{"type", "text"}, {"text", big}}}, 51200, 51200,
       {types::TextPart{head + "\n[... 48928 of 100000 bytes elided from tool result ...]\n" + head}}},
      {"small text limit cuts without a line", json{{{"type", "text"}, {"text", std::string(300, 'z')}}}, 51200, 100,
       {types::TextPart{std::string(100, 'z')}}},
      {"a cut never splits a character", json{{{"type", "text"}, {"text", "\xc3\xa9\xc3\xa9"}}}, 51200, 3,
       {types::TextPart{"\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_result_content(c.items, c.total, c.text), c.want) << c.what;
  }
}

TEST(McpChecks, StartRequests) {
  struct Case {
    std::expected<void, std::string> got;
    std::string want;  // "" passes
  };
  const std::string https = "remote MCP URL must use HTTPS (HTTP is allowed only for localhost tests)";
  const std::string semver = "MCP version must be an exact semantic version such as 1.2.3";
  const std::vector<Case> cases = {
      {validate_remote_name("my-server"), ""},
      {validate_remote_name("a_b"), ""},
      {validate_remote_name("a__b"), "invalid remote MCP server name: a__b"},
      {validate_remote_name(""), "invalid remote MCP server name: "},
      {validate_remote_name(std::string(129, 'a')), "invalid remote MCP server name: " + std::string(129, 'a')},
      {validate_remote_url("http://localhost:9/mcp"), ""},
      {validate_remote_url("http://127.0.0.1/mcp"), ""},
      {validate_remote_url("http://[::1]:8080/"), ""},
      {validate_remote_url("https://example.com/mcp"), ""},
      {validate_remote_url("http://example.com/mcp"), https},
      {validate_remote_url("ftp://localhost/"), https},
      {validate_package_field("package", "@scope/pkg"), ""},
      {validate_package_field("package", "a b"), "invalid MCP package: a b"},
      {validate_package_field("package", "-x"), "invalid MCP package: -x"},
      {validate_exact_version("1.2.3"), ""},
      {validate_exact_version("1.2.3-beta.1"), ""},
      {validate_exact_version("01.2.3"), ""},
      {validate_exact_version("1.2"), semver},
      {validate_exact_version("^1.2.3"), semver},
      {validate_env_name("API_KEY"), ""},
      {validate_env_name("api_key"), "invalid local MCP environment variable name: api_key"},
      {validate_env_name("1KEY"), "invalid local MCP environment variable name: 1KEY"},
      {validate_executable("server-fs"), ""},
      {validate_executable("a;b"), "invalid MCP executable: a;b"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A passing check maps to "", so pass and fail compare the same way.
    EXPECT_EQ(cases[i].got ? std::string() : cases[i].got.error(), cases[i].want) << "case " << i;
  }
  EXPECT_TRUE(validate_remote_url("not a url").error().starts_with("invalid remote MCP URL: "));
}

// Attempt n waits base × 2^(n−1), at most max, and attempt 0 is treated as attempt 1. The jitter
// argument scales the delay: 0, 20 and 40 give 80 %, 100 % and 120 %, e.g. 400, 500 and 600 ms at
// attempt 1. With the largest durations the result stays at the maximum.
TEST(McpBackoff, DoublesUpToTheMaximumWithJitter) {
  const auto base = 500ms;
  const auto max = 30000ms;
  // r = 20 means no jitter; r = 0 takes 20 % off, r = 40 adds 20 %.
  EXPECT_EQ(backoff(1, base, max, 20), 500ms);
  EXPECT_EQ(backoff(2, base, max, 20), 1000ms);
  EXPECT_EQ(backoff(0, base, max, 20), 500ms);
  EXPECT_EQ(backoff(40, base, max, 20), 30000ms);
  EXPECT_EQ(backoff(1, base, max, 0), 400ms);
  EXPECT_EQ(backoff(1, base, max, 40), 600ms);
  EXPECT_EQ(backoff(1, std::chrono::milliseconds::max(), std::chrono::milliseconds::max(), 20),
            std::chrono::milliseconds::max());
}

// Children inherit only certain variables, and LANG is dropped because its value is not UTF-8.
// Operator-configured servers (true) also get the private key and auth tag variables. Package
// servers (false) keep only PATH, HOME and the relay URL. TESSARY_ROUTE_API_KEY reaches neither.
// Given pairs override inherited values, and for a repeated name the last value, X=2, wins.
TEST(McpEnvironment, ChildrenInheritAFixedListAndPackagesNoKeys) {
  platform::MapEnvironment agent;
  agent.set("PATH", "/bin");
  agent.set("HOME", "/h");
  agent.set("LANG", "\xff");  // not UTF-8: not inherited
  agent.set("TESSARY_ROUTE_API_KEY", "secret-route");
  agent.set("NOSTR_PRIVATE_KEY", "nsec");
  agent.set("TESSARY_PRUV_PRIVATE_KEY", "hex");
  agent.set("TESSARY_PRUV_AUTH_TAG", "tag");
  agent.set("TESSARY_PRUV_RELAY_URL", "wss://r");
  const EnvPairs pairs = {{"PATH", "/opt/bin"}, {"X", "1"}, {"X", "2"}};
  const EnvPairs operator_env = {{"PATH", "/opt/bin"}, {"HOME", "/h"}, {"NOSTR_PRIVATE_KEY", "nsec"},
                                 {"TESSARY_PRUV_PRIVATE_KEY", "hex"}, {"TESSARY_PRUV_RELAY_URL", "wss://r"},
                                 {"TESSARY_PRUV_AUTH_TAG", "tag"}, {"X", "2"}};
  const EnvPairs package_env = {{"PATH", "/opt/bin"}, {"HOME", "/h"}, {"TESSARY_PRUV_RELAY_URL", "wss://r"}, {"X", "2"}};
  EXPECT_EQ(child_environment(agent, pairs, true), operator_env);
  EXPECT_EQ(child_environment(agent, pairs, false), package_env);

  // npx gets "--yes --package name@version executable". uvx gets "--from name==version
  // executable".
  LocalPackageSpec spec{.name = "p", .package = "@scope/pkg", .version = "1.2.3", .executable = "srv", .runtime = "npx"};
  EXPECT_EQ(package_command(spec),
            (std::pair<std::string, std::vector<std::string>>{"npx", {"--yes", "--package", "@scope/pkg@1.2.3", "srv"}}));
  spec.runtime = "uvx";
  EXPECT_EQ(package_command(spec),
            (std::pair<std::string, std::vector<std::string>>{"uvx", {"--from", "@scope/pkg==1.2.3", "srv"}}));
}

// Tools are named "server__tool". A tool whose name starts with "_" is a hook: has() and is_hook()
// know it, but tools() does not list it. A null argument is passed on, while an array is refused
// before reaching the server. An error result from the server comes back as an is_error result,
// and the server stays Live.
TEST(IntegrationMcpRegistry, QualifiedToolsCallsErrorsAndHooks) {
  Rig rig;
  const json a = {{"tools", {{{"name", "c"}, {"behavior", "echo"}}, {{"name", "_Stop"}, {"behavior", "text"}, {"text", "keep going"}}}}};
  const json x = {{"tools", {{{"name", "err"}, {"behavior", "error"}}, {{"name", "_Stop"}, {"behavior", "text"}, {"text", "  "}}}}};
  auto reg = rig.build({rig.server("a_b", a), rig.server("x", x)}, rig.config());

  std::vector<std::string> names;
  for (const auto& t : reg->tools()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a_b__c", "x__err"}));
  EXPECT_TRUE(reg->has("a_b___Stop"));
  EXPECT_TRUE(reg->is_hook("a_b___Stop"));
  EXPECT_FALSE(reg->is_hook("a_b__c"));
  EXPECT_EQ(reg->server_of("x__err"), "x");

  async::WatchSender<bool> cancel(false);
  auto call = [&](std::string name, json args) {
    return text_of(rig.run([&]() { return reg->call(name, args, "id1", kToolResultTotalBudget, 51200, cancel.subscribe()); }));
  };
  EXPECT_EQ(call("a_b__c", {{"k", 1}}), R"({"k":1})");
  EXPECT_EQ(call("a_b__c", nullptr), "null");
  EXPECT_EQ(call("a_b__c", json::array()), "error: mcp: tool a_b__c arguments must be a JSON object");
  EXPECT_EQ(call("x__err", json::object()), "is_error: Tool call rejected: boom");
  EXPECT_EQ(call("nope", json::object()), "error: mcp: unknown tool nope");
  EXPECT_TRUE(std::holds_alternative<Live>(*reg->servers()[1]->state));

  // Runs every selected server's "_Stop" hook with a 2.5 s limit. Answers that are only whitespace
  // give no output, so x never contributes.
  auto hooks = [&](config::HookServers sel) {
    return rig.run([&]() { return reg->call_hooks("_Stop", json::object(), 2500ms, sel); });
  };
  EXPECT_TRUE(hooks(config::NoHookServers{}).empty());
  auto out = hooks(config::AllHookServers{});  // x answers only blanks
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].server, "a_b");
  EXPECT_EQ(out[0].text, "keep going");
  EXPECT_TRUE(hooks(std::vector<std::string>{"x"}).empty());
}

// More than 16 servers, a "__" in a server name, and a repeated server name are refused before any
// tool is checked. Qualified names may be 64 bytes: "s__" + 61 bytes = 64 passes and 62 bytes make
// 65. More than 128 tools from one server are refused.
TEST(IntegrationMcpRegistry, BuildRefusals) {
  Rig rig;
  const json one = {{"tools", {{{"name", "t"}, {"behavior", "echo"}}}}};
  auto refuse = [&](std::vector<wire::McpServerStdio> servers) {
    auto c = rig.config();
    auto built = rig.run([&]() { return spawn_all(servers, rig.dir.path().string(), c, rig.clock, rig.env); });
    return built ? std::string("built") : built.error().display();
  };
  EXPECT_EQ(refuse(std::vector<wire::McpServerStdio>(17, rig.server("s", one))), "mcp: too many MCP servers: 17 > 16");
  EXPECT_EQ(refuse({rig.server("a__b", one)}), "mcp: invalid server name: a__b");
  EXPECT_EQ(refuse({rig.server("s", one), rig.server("s", one)}), "mcp: duplicate server name: s");
  EXPECT_EQ(refuse({rig.server("s", {{"tools", {{{"name", std::string(61, 't')}, {"behavior", "echo"}}}}})}), "built");
  const std::string too_long(62, 't');
  EXPECT_EQ(refuse({rig.server("s", {{"tools", {{{"name", too_long}, {"behavior", "echo"}}}}})}),
            "mcp: qualified tool name too long: s__" + too_long + " (65 > 64)");
  json many = json::array();
  for (int i = 0; i < 129; ++i) many.push_back({{"name", "t" + std::to_string(i)}, {"behavior", "echo"}});
  EXPECT_EQ(refuse({rig.server("s", {{"tools", many}})}), "mcp: too many tools (>128)");
}

// spawn_all runs in its own coroutine, so this one can wait for the server to log "initialize" and
// then advance virtual time by the 30 s timeout. The pid file holds the pid the server wrote, and
// the process must end after the failed start.
TEST(IntegrationMcpRegistry, HangAtInitializeTimesOutAndKillsTheGroup) {
  Rig rig;
  const auto log = rig.path("log");
  const auto pid_file = rig.path("pid");
  auto server = rig.server("h", {{"hangInit", true}, {"logFile", log}, {"pidFile", pid_file}});
  auto c = rig.config();
  auto built = rig.run([&]() -> async::Task<std::expected<std::shared_ptr<McpRegistry>, types::AgentError>> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::expected<std::shared_ptr<McpRegistry>, types::AgentError>> result;
    asio::co_spawn(ex, spawn_all({server}, rig.dir.path().string(), c, rig.clock, rig.env),
                   [&](std::exception_ptr, auto r) { result = std::move(r); });
    co_await eventually([&] { return rig.logged(log, "\"initialize\"") == 1; });
    rig.clock.advance(30s);
    co_await eventually([&] { return result.has_value(); });
    co_return std::move(*result);
  });
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "mcp: init h: timeout after 30s");
  const pid_t grandchild = std::stoi(slurp(pid_file));
  EXPECT_TRUE(rig.run([&]() { return eventually([&] { return !process_alive(grandchild); }); }));
}

// On its first start the server offers a, whose call exits the process, and b. After the restart
// only b is offered. Calls during the back-off are refused as recovering. With a base of 1,000 ms
// and at most 20 % jitter, 1,200 ms is past the delay. The restart then replaces the tool list, so
// a is reported as gone.
TEST(IntegrationMcpRegistry, ExitMidCallRestartsAfterBackoffWithTheNewToolSet) {
  Rig rig;
  const json script = {
      {"counterFile", rig.path("starts")},
      {"toolsByStart",
       {{{{"name", "a"}, {"behavior", "exit"}}, {{"name", "b"}, {"behavior", "echo"}}}, {{{"name", "b"}, {"behavior", "echo"}}}}}};
  auto c = rig.config();
  c.mcp_restart_base_ms = 1000;
  auto reg = rig.build({rig.server("s", script)}, c);
  async::WatchSender<bool> cancel(false);
  auto call = [&](std::string name) {
    return text_of(rig.run([&]() { return reg->call(name, json::object(), "id", kToolResultTotalBudget, 51200, cancel.subscribe()); }));
  };
  EXPECT_TRUE(call("s__a").starts_with("error: mcp: call s__a: transport closed")) << call("s__a");
  // Dead.attempts counts the restart attempts used so far; one after the first exit.
  const auto& dead = std::get<Dead>(*reg->servers()[0]->state);
  EXPECT_EQ(dead.attempts, 1u);
  EXPECT_TRUE(call("s__b").starts_with("error: mcp: server 's' is recovering (last error: call failed: transport closed"));
  rig.clock.advance(1200ms);  // past the jittered delay
  EXPECT_EQ(call("s__b"), "{}");
  EXPECT_EQ(call("s__a"),
            "error: mcp: tool 's__a': no longer available; the MCP server restarted with a different tool set.");
  std::vector<std::string> names;
  for (const auto& t : reg->tools()) names.push_back(t.name);
  EXPECT_EQ(names, std::vector<std::string>{"s__b"});
}

// With one attempt allowed, the first exit exhausts the server, and its tools disappear from
// tools().
TEST(IntegrationMcpRegistry, OneAttemptExhaustsAndHidesTheTools) {
  Rig rig;
  auto c = rig.config();
  c.mcp_restart_max_attempts = 1;
  auto reg = rig.build({rig.server("s", {{"tools", {{{"name", "a"}, {"behavior", "exit"}}}}})}, c);
  async::WatchSender<bool> cancel(false);
  auto call = [&] {
    return text_of(rig.run([&]() { return reg->call("s__a", json::object(), "id", kToolResultTotalBudget, 51200, cancel.subscribe()); }));
  };
  (void)call();
  EXPECT_EQ(call(), "error: mcp: The MCP server 's' is unavailable (exhausted). Its tools have been removed for this session.");
  EXPECT_TRUE(reg->tools().empty());
}

// Cancel is sent only after the server has logged the call. The call then returns the cancelled
// error without a reply. The server is told with a notifications/cancelled message giving the
// reason, and it stays Live.
TEST(IntegrationMcpRegistry, CancelMidCallReturnsAtOnceAndTellsTheServer) {
  Rig rig;
  const auto log = rig.path("log");
  auto reg = rig.build({rig.server("s", {{"logFile", log}, {"tools", {{{"name", "h"}, {"behavior", "hang"}}}}})}, rig.config());
  async::WatchSender<bool> cancel(false);
  auto outcome = rig.run([&]() -> async::Task<CallOutcome> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<CallOutcome> result;
    asio::co_spawn(ex, reg->call("s__h", json::object(), "id", kToolResultTotalBudget, 51200, cancel.subscribe()),
                   [&](std::exception_ptr, CallOutcome r) { result = std::move(r); });
    co_await eventually([&] { return rig.logged(log, "tools/call") == 1; });
    cancel.send(true);
    co_await eventually([&] { return result.has_value(); });
    co_return std::move(*result);
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), types::AgentError::cancelled());
  EXPECT_TRUE(rig.run([&]() { return eventually([&] { return rig.logged(log, "notifications/cancelled") == 1; }); }));
  EXPECT_EQ(rig.logged(log, R"("reason":"session cancelled")"), 1);
  EXPECT_TRUE(std::holds_alternative<Live>(*reg->servers()[0]->state));
}

// A hanging "_Stop" hook is timed out twice by advancing 100 ms each time. One timeout leaves the
// server Live, but the second in a row marks it Dead and its process ends.
TEST(IntegrationMcpRegistry, HookTimeOutsInARowKillTheServer) {
  Rig rig;
  const auto log = rig.path("log");
  const auto pid_file = rig.path("pid");
  auto reg = rig.build({rig.server("s", {{"logFile", log}, {"pidFile", pid_file},
                                         {"tools", {{{"name", "_Stop"}, {"behavior", "hang"}}}}})},
                       rig.config());
  auto timed_out_hook = [&](int nth) {
    return rig.run([&]() -> async::Task<std::size_t> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<std::size_t> outputs;
      asio::co_spawn(ex, reg->call_hooks("_Stop", json::object(), 100ms, config::AllHookServers{}),
                     [&](std::exception_ptr, std::vector<types::HookOutput> r) { outputs = r.size(); });
      // The log accumulates over both runs, so the nth run waits for the nth logged call.
      co_await eventually([&] { return rig.logged(log, "tools/call") == nth; });
      rig.clock.advance(100ms);
      co_await eventually([&] { return outputs.has_value(); });
      co_return *outputs;
    });
  };
  EXPECT_EQ(timed_out_hook(1), 0u);
  EXPECT_TRUE(std::holds_alternative<Live>(*reg->servers()[0]->state));
  EXPECT_EQ(timed_out_hook(2), 0u);
  const auto* dead = std::get_if<Dead>(reg->servers()[0]->state.get());
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->last_error, "hook timeout (consecutive)");
  const pid_t grandchild = std::stoi(slurp(pid_file));
  EXPECT_TRUE(rig.run([&]() { return eventually([&] { return !process_alive(grandchild); }); }));
}

// Fake npx and uvx first on the search path: they log argv and environment
// and then run the fake server, so no test reaches a package registry.
TEST(IntegrationMcpRegistry, PackagesGetTheirArgvAndNoKeysOperatorServersDo) {
  Rig rig;
  const auto bin = rig.dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const json script = {{"tools", {{{"name", "t"}, {"behavior", "echo"}}}}};
  for (const char* runtime : {"npx", "uvx"}) {
    const auto file = bin / runtime;
    std::ofstream(file) << "#!/bin/sh\nexec node " << fake_server() << " '" << platform::dump(script) << "' \"$@\"\n";
    ::chmod(file.c_str(), 0755);
  }
  // The fake runtimes come first on the search path, so "npx" and "uvx" resolve to them.
  rig.env.set("PATH", bin.string() + ":" + *rig.env.get("PATH"));
  rig.env.set("NOSTR_PRIVATE_KEY", "nsec-secret");
  rig.env.set("TESSARY_PRUV_AUTH_TAG", "tag-secret");
  rig.env.set("TESSARY_ROUTE_API_KEY", "route-secret");
  // The operator's server logs its own environment.
  const auto operator_env = rig.path("operator-env");
  auto reg = rig.build({rig.server("op", {{"envFile", operator_env}, {"tools", {{{"name", "t"}, {"behavior", "echo"}}}}})},
                       rig.config());
  // The operator server logs its own environment. It keeps the Nostr key but not the route key,
  // and HOME comes from the rig.
  const json op = json::parse(slurp(operator_env))["env"];
  EXPECT_EQ(op.value("NOSTR_PRIVATE_KEY", ""), "nsec-secret");
  EXPECT_FALSE(op.contains("TESSARY_ROUTE_API_KEY"));
  EXPECT_EQ(op.value("HOME", ""), "/home/test");

  struct Case {
    const char* runtime;
    std::vector<std::string> argv;
  };
  for (const Case& c : {Case{"npx", {"--yes", "--package", "@scope/pkg@1.2.3", "srv"}},
                        Case{"uvx", {"--from", "@scope/pkg==1.2.3", "srv"}}}) {
    const auto env_file = rig.path(std::string(c.runtime) + "-env");
    // MCP_ENV_FILE travels as a configured pair and tells the fake runtime where to log.
    builtin::LocalPackageConfig spec{.name = std::string("pkg-") + c.runtime, .runtime = c.runtime,
                                     .package = "@scope/pkg", .version = "1.2.3", .executable = "srv",
                                     .cwd = rig.dir.path().string(), .env = {{"MCP_ENV_FILE", env_file}}};
    // The fake logs what it was started with through the pair we pass.
    const auto file = bin / c.runtime;
    // The fake runtime writes its arguments and environment as JSON to MCP_ENV_FILE, then replaces
    // itself with the fake server.
    std::ofstream(file) << "#!/bin/sh\nnode -e 'require(\"fs\").writeFileSync(process.env.MCP_ENV_FILE, "
                           "JSON.stringify({argv: process.argv.slice(1), env: process.env}))' -- \"$@\"\n"
                        << "exec node " << fake_server() << " '" << platform::dump(script) << "'\n";
    auto added = rig.run([&]() { return reg->activate_local(spec); });
    ASSERT_TRUE(added) << added.error().display();
    ASSERT_EQ(added->size(), 1u);
    // Tools of an activated package are qualified with its configured name.
    EXPECT_EQ((*added)[0].name, std::string("pkg-") + c.runtime + "__t");
    const json logged = json::parse(slurp(env_file));
    EXPECT_EQ(logged["argv"].get<std::vector<std::string>>(), c.argv) << c.runtime;
    // Package servers receive none of the key variables, even though the rig's environment has all
    // three.
    for (const char* key : {"NOSTR_PRIVATE_KEY", "TESSARY_PRUV_AUTH_TAG", "TESSARY_ROUTE_API_KEY"}) {
      EXPECT_FALSE(logged["env"].contains(key)) << c.runtime << " got " << key;
    }
    EXPECT_EQ(logged["env"].value("HOME", ""), "/home/test");
  }
  // Activating under a name already in use is refused, as is an inexact version, before anything
  // starts.
  EXPECT_EQ(rig.run([&]() {
                  return reg->activate_local(builtin::LocalPackageConfig{
                      .name = "pkg-npx", .runtime = "npx", .package = "p", .version = "1.2.3", .executable = "e", .cwd = "/"});
                })
                .error()
                .display(),
            "mcp: MCP server already exists: pkg-npx");
  EXPECT_EQ(rig.run([&]() {
                  return reg->activate_local(builtin::LocalPackageConfig{
                      .name = "p2", .runtime = "npx", .package = "p", .version = "1.2", .executable = "e", .cwd = "/"});
                })
                .error()
                .display(),
            "mcp: MCP version must be an exact semantic version such as 1.2.3");
}

// A server configured at session start cannot be deactivated. A second deactivation of the same
// server still succeeds. Deactivation ends the activated server's process. Dropping the test's
// registry pointer ends the operator server's process.
TEST(IntegrationMcpRegistry, DeactivationAndDropEndEveryProcessOfTheGroup) {
  Rig rig;
  const auto op_pid = rig.path("op-pid");
  auto reg = rig.build({rig.server("op", {{"pidFile", op_pid}, {"tools", {{{"name", "t"}, {"behavior", "echo"}}}}})},
                       rig.config());
  EXPECT_EQ(reg->deactivate_now("op").error(), "MCP server 'op' was configured at session start and cannot be deactivated");
  EXPECT_EQ(reg->deactivate_now("nope").error(), "unknown MCP server: nope");

  // An activated server is a stdio child too (through a fake runtime).
  const auto bin = rig.dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto act_pid = rig.path("act-pid");
  const json script = {{"pidFile", act_pid}, {"tools", {{{"name", "t"}, {"behavior", "echo"}}}}};
  // A fake npx that only starts the fake server, so activation needs no package registry.
  std::ofstream(bin / "npx") << "#!/bin/sh\nexec node " << fake_server() << " '" << platform::dump(script) << "'\n";
  ::chmod((bin / "npx").c_str(), 0755);
  rig.env.set("PATH", bin.string() + ":" + *rig.env.get("PATH"));
  auto added = rig.run([&]() {
    return reg->activate_local(builtin::LocalPackageConfig{
        .name = "act", .runtime = "npx", .package = "p", .version = "1.0.0", .executable = "e", .cwd = "/"});
  });
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(reg->has("act__t"));
  EXPECT_TRUE(reg->deactivate_now("act"));
  EXPECT_FALSE(reg->has("act__t"));
  EXPECT_TRUE(reg->deactivate_now("act"));
  const pid_t act = std::stoi(slurp(act_pid));
  EXPECT_TRUE(rig.run([&]() { return eventually([&] { return !process_alive(act); }); }));

  const pid_t op = std::stoi(slurp(op_pid));
  EXPECT_TRUE(process_alive(op));
  reg.reset();
  EXPECT_TRUE(rig.run([&]() { return eventually([&] { return !process_alive(op); }); }));
}

// Runs against the MCP SDK's reference server over stdio. Its echo text comes through, an image
// result keeps an image part, and resource links become "[resource: ...]" markers. A wrong
// argument type returns an error result rather than a failure.
TEST(InteropMcpRegistry, ReferenceServerToolsImagesAndResources) {
  Rig rig;
  const auto everything = testsupport::node_modules() / "@modelcontextprotocol/server-everything/dist/index.js";
  auto reg = rig.build({wire::McpServerStdio{"every", "node", {everything.string(), "stdio"}, {}}}, rig.config());
  EXPECT_TRUE(reg->has("every__echo"));
  EXPECT_TRUE(reg->has("every__get-tiny-image"));
  async::WatchSender<bool> cancel(false);
  auto call = [&](std::string name, json args) {
    return rig.run([&]() { return reg->call(name, args, "id", kToolResultTotalBudget, 51200, cancel.subscribe()); });
  };
  auto echo = call("every__echo", {{"message", "hi"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->text(), "Echo: hi");
  auto image = call("every__get-tiny-image", json::object());
  ASSERT_TRUE(image);
  bool has_image = false;
  for (const auto& part : image->content) has_image = has_image || std::holds_alternative<types::ImagePart>(part);
  EXPECT_TRUE(has_image);
  auto links = call("every__get-resource-links", {{"count", 2}});
  ASSERT_TRUE(links);
  EXPECT_NE(links->text().find("[resource: "), std::string::npos) << links->text();
  auto bad = call("every__get-sum", {{"a", "x"}});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->is_error);
}

}  // namespace

namespace {

// A prompt's run against two real servers: the model asks for tools of both
// in one round.
struct LoopRig : Rig {
  // Answers model requests from a list of prepared steps.
  agent_test::ScriptedLlm model;
  async::WatchSender<bool> cancel{false};
  // Receives the run's session updates; bounded at 1,024 messages.
  std::pair<async::Sender<wire::WireMsg>, async::Receiver<wire::WireMsg>> channel =
      async::make_bounded_channel<wire::WireMsg>(1024);
  // The run takes the receiving end; no test sends steers.
  std::pair<async::Sender<SteerItem>, async::Receiver<SteerItem>> steers = async::make_unbounded_channel<SteerItem>();
  std::vector<std::string> updates;

  // Builds one model answer asking for each named tool with arguments {"x":1}. It goes through
  // parse_response, just like a real answer.
  static agent_test::Step calls(std::vector<std::pair<std::string, std::string>> named) {
    json list = json::array();
    for (auto& [id, name] : named) list.push_back({{"id", id}, {"function", {{"name", name}, {"arguments", "{\"x\":1}"}}}});
    return agent_test::Step{llm::parse_response(
        json{{"choices", {{{"message", {{"content", ""}, {"tool_calls", list}}}, {"finish_reason", "tool_calls"}}}}})};
  }
  // Collects what the run sent so far; true once an update holds `needle`.
  bool seen(std::string_view needle) {
    while (auto m = channel.second.try_recv()) updates.push_back(wire::serialize(*m));
    // True once any update received so far contains the needle.
    return std::any_of(updates.begin(), updates.end(), [&](const auto& u) { return u.find(needle) != std::string::npos; });
  }
  // Drains new updates first. Returns the first matching index, or updates.size() when nothing
  // matches, so a missing update sorts after every present one.
  std::size_t index_of(std::string_view needle) {
    seen("");
    for (std::size_t i = 0; i < updates.size(); ++i) {
      if (updates[i].find(needle) != std::string::npos) return i;
    }
    return updates.size();
  }
};

// One round asks for a hanging tool, an echo tool and the hook "stuck___Stop". Cancel is sent once
// the hang has reached its server and c2 has completed.
TEST(IntegrationMcpToolLoop, ParallelCallsOfTwoServersOneCancelled) {
  LoopRig rig;
  const auto log = rig.path("stuck-log");
  auto reg = rig.build({rig.server("fast", {{"tools", {{{"name", "t"}, {"behavior", "echo"}}}}}),
                        rig.server("stuck", {{"logFile", log},
                                             {"tools", {{{"name", "h"}, {"behavior", "hang"}},
                                                        {{"name", "_Stop"}, {"behavior", "text"}, {"text", "x"}}}}})},
                       rig.config());
  rig.model.steps = {LoopRig::calls({{"c1", "stuck__h"}, {"c2", "fast__t"}, {"c3", "stuck___Stop"}})};
  auto config = rig.config();
  // Both servers and the scripted model share the rig's virtual clock, cancel watch and update
  // channel.
  agent::RunCtx run{.config = config, .model = "m", .session_id = "s", .system_prompt = "sys", .llm = rig.model,
                    .registry = reg, .tx = rig.channel.first, .cancel_rx = rig.cancel.subscribe(),
                    .steer_rx = std::move(rig.steers.second), .clock = rig.clock};
  auto outcome = rig.run([&]() -> async::Task<std::expected<agent::StopReason, types::AgentError>> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::expected<agent::StopReason, types::AgentError>> result;
    asio::co_spawn(ex, run.run({wire::ContentBlock{wire::TextBlock{"go"}}}),
                   [&](std::exception_ptr, auto r) { result = std::move(r); });
    co_await eventually([&] {
      return rig.logged(log, "tools/call") == 1 && rig.seen(R"("status":"completed","toolCallId":"c2")");
    });
    rig.cancel.send(true);
    co_await eventually([&] { return result.has_value(); });
    co_return std::move(*result);
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, agent::StopReason::Cancelled);
  // One result per call, in call order.
  ASSERT_EQ(run.history.size(), 5u);
  EXPECT_EQ(std::get<types::ToolItem>(run.history[2]).result.content.at(0), types::ToolResultContent(types::TextPart{"cancelled"}));
  EXPECT_EQ(std::get<types::ToolItem>(run.history[3]).result,
            (types::ToolResult{"c2", {types::TextPart{R"({"x":1})"}}, false}));
  EXPECT_EQ(std::get<types::ToolItem>(run.history[4]).result.tool_call_id, "c3");
  // Every announcement precedes the first call's start; the hook is refused.
  EXPECT_LT(rig.index_of(R"("toolCallId":"c3")"), rig.index_of(R"("status":"in_progress")"));
  // The model may not call a hook, so its call fails as an unknown tool.
  EXPECT_TRUE(rig.seen(R"({"rawOutput":{"error":"unknown tool: stuck___Stop"})"));
  // The hanging call is reported as failed with "cancelled", and the server hears of it through
  // notifications/cancelled.
  EXPECT_TRUE(rig.seen(R"({"rawOutput":{"error":"cancelled"},"sessionUpdate":"tool_call_update","status":"failed","toolCallId":"c1"})"));
  EXPECT_TRUE(rig.run([&]() { return eventually([&] { return rig.logged(log, "notifications/cancelled") == 1; }); }));
}

// With a 5 s tool timeout, advancing virtual time by 5 s fails c1 and marks the stuck server Dead
// with "tool timeout". With one permit c2 starts only after that. The model then ends the turn
// normally.
TEST(IntegrationMcpToolLoop, TimeOutKillsTheServerAndOnePermitRunsCallsInTurn) {
  LoopRig rig;
  const auto log = rig.path("stuck-log");
  auto reg = rig.build({rig.server("fast", {{"tools", {{{"name", "t"}, {"behavior", "echo"}}}}}),
                        rig.server("stuck", {{"logFile", log}, {"tools", {{{"name", "h"}, {"behavior", "hang"}}}}})},
                       rig.config());
  rig.model.steps = {LoopRig::calls({{"c1", "stuck__h"}, {"c2", "fast__t"}}),
                     agent_test::answer(R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})")};
  auto config = rig.config();
  config.tool_timeout = 5s;
  config.max_parallel_tools = 1;
  agent::RunCtx run{.config = config, .model = "m", .session_id = "s", .system_prompt = "sys", .llm = rig.model,
                    .registry = reg, .tx = rig.channel.first, .cancel_rx = rig.cancel.subscribe(),
                    .steer_rx = std::move(rig.steers.second), .clock = rig.clock};
  auto outcome = rig.run([&]() -> async::Task<std::expected<agent::StopReason, types::AgentError>> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::expected<agent::StopReason, types::AgentError>> result;
    asio::co_spawn(ex, run.run({wire::ContentBlock{wire::TextBlock{"go"}}}),
                   [&](std::exception_ptr, auto r) { result = std::move(r); });
    co_await eventually([&] { return rig.logged(log, "tools/call") == 1; });
    rig.clock.advance(5s);
    co_await eventually([&] { return result.has_value(); });
    co_return std::move(*result);
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, agent::StopReason::EndTurn);
  const std::string timeout = "tool: timeout after 5s. The command took too long. Try a faster approach.";
  EXPECT_TRUE(rig.seen(R"({"rawOutput":{"error":")" + timeout + R"("},"sessionUpdate":"tool_call_update","status":"failed","toolCallId":"c1"})"));
  // With one permit the second call starts only after the first ended.
  EXPECT_LT(rig.index_of(R"("status":"failed","toolCallId":"c1")"),
            rig.index_of(R"("status":"in_progress","toolCallId":"c2")"));
  // The stuck server was built second, so it is servers()[1].
  const auto* dead = std::get_if<Dead>(reg->servers()[1]->state.get());
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->last_error, "tool timeout");
}

}  // namespace
