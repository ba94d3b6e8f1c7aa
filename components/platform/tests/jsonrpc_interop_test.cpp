// The JSON-RPC peer against independent implementations over real pipes: the
// MCP and ACP TypeScript SDKs, each once on either side.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "platform/async/process.hpp"
#include "platform/jsonrpc_peer.hpp"
#include "platform/process.hpp"
#include "testsupport/paths.hpp"

namespace {

namespace pa = platform::async;
namespace rpc = platform::jsonrpc;
using platform::json;
using namespace std::chrono_literals;

// A node script as a child, with a peer on its standard streams.
struct NodeChild {
  // The spawned node process; spawn_node has already taken its stdin and stdout descriptors out of
  // it and handed them to peer.
  platform::process::Child child;
  // Held through a pointer so the Peer stays at one address when NodeChild is moved into the
  // optional, which matters because handlers such as serve_mcp's capture the peer by reference.
  std::unique_ptr<rpc::Peer> peer;
};

// Runs `node <script> <args...>` with the current environment plus extra_env, and joins a peer to
// the child: the peer reads the child's stdout and writes its stdin, and is named after the script
// stem, e.g. "mcp_client" for mcp_client.mjs. The peer is returned unstarted so the caller can
// register handlers before calling start(). A failed spawn yields nullopt.
std::optional<NodeChild> spawn_node(const pa::Executor& ex, const std::filesystem::path& script,
                                    std::vector<std::string> args, platform::process::EnvList extra_env = {}) {
  platform::process::SpawnOptions opts;
  opts.program = "node";
  opts.args = {script.string()};
  // The script path stays first, so the extra arguments reach the script rather than node itself.
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  auto env = platform::process::current_environment();
  // The extra variables are appended after the inherited ones, not substituted for them.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  opts.env = std::move(env);
  auto child = platform::process::Child::spawn(opts);
  if (!child) return std::nullopt;
  const int in = child->take_stdin();
  const int out = child->take_stdout();
  // Peer takes the descriptor it reads from first and the one it writes to second, so the child's
  // stdout comes before its stdin.
  auto peer = std::make_unique<rpc::Peer>(ex, out, in, rpc::PeerOptions{.name = script.stem().string()});
  return NodeChild{std::move(*child), std::move(peer)};
}

// Uses the lenient reader and yields a null json when the text does not parse, so a report the
// script never wrote shows up as failed expectations rather than a parse error.
json read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = platform::parse(text);
  return parsed ? *parsed : json();
}

// Skips every test when node or the SDK packages are missing, so these interop tests only run
// where the JavaScript side can be launched.
class InteropJsonRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs through the shell; a nonzero status means `command -v` did not find node on the PATH.
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    // Only the MCP SDK directory is checked, as a sign that the test node_modules are installed at
    // all.
    if (!std::filesystem::exists(testsupport::node_modules() / "@modelcontextprotocol/sdk"))
      GTEST_SKIP() << "tests/node_modules is not installed";
  }
  // Resolves a script by file name under the source tree's tests/interop directory.
  static std::filesystem::path script(const char* name) { return testsupport::source_dir() / "tests/interop" / name; }
  // Per-test temporary directory that holds the report files the scripts write.
  testsupport::TempDir dir_;
};

// Wraps text in an MCP tool result shaped as {"content":[{"type":"text","text":...}]}.
json text_content(std::string text) {
  json result = json::parse(R"({"content":[{"type":"text"}]})");
  result["content"][0]["text"] = std::move(text);
  return result;
}

// A small MCP server on our peer: two tools, one of which asks the client for
// its roots while the client's call is still open.
void serve_mcp(rpc::Peer& peer, std::vector<std::string>& notes) {
  // Echoes the client's own protocolVersion back, so whatever version the SDK client offers is the
  // one agreed.
  peer.on_request("initialize", [](json m) -> pa::Task<rpc::Reply> {
    json result = json::parse(R"({"capabilities":{"tools":{}},"serverInfo":{"name":"peer-server","version":"1.0.0"}})");
    result["protocolVersion"] = m["params"]["protocolVersion"];
    co_return rpc::Reply::result(std::move(result));
  });
  // Records the method name of each initialized notification; the test expects exactly one.
  peer.on_notification("notifications/initialized", [&notes](const json& m) { notes.push_back(m["method"]); });
  peer.on_request("ping", [](json) -> pa::Task<rpc::Reply> { co_return rpc::Reply::result(json::object()); });
  peer.on_request("tools/list", [](json) -> pa::Task<rpc::Reply> {
    co_return rpc::Reply::result(json::parse(R"({"tools":[
        {"name":"add","inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}}}},
        {"name":"roots","inputSchema":{"type":"object"}}]})"));
  });
  // Captures the peer by reference so the "roots" tool can call back to the client while the
  // client's tools/call is still open.
  peer.on_request("tools/call", [&peer](json m) -> pa::Task<rpc::Reply> {
    const json& params = m["params"];
    if (params["name"] == "add") {
      // The sum is cast to an integer before formatting because std::to_string of a double would
      // give "42.000000"; with a=2 and b=40 the text is "42".
      const double sum = params["arguments"]["a"].get<double>() + params["arguments"]["b"].get<double>();
      co_return rpc::Reply::result(text_content(std::to_string(static_cast<long long>(sum))));
    }
    if (params["name"] == "roots") {
      // Suspends this handler until the client answers; the peer must go on reading and
      // dispatching meanwhile, or this call and the client's would wait on each other.
      auto roots = co_await peer.request("roots/list", json::object());
      // A failed roots/list becomes an internal-error reply carrying the call error's text.
      if (!roots) co_return rpc::Reply::error(rpc::kInternalError, roots.error().text());
      co_return rpc::Reply::result(text_content((*roots)["roots"][0]["uri"].get<std::string>()));
    }
    // A known method with an unknown tool name is answered as invalid params, not as method not
    // found.
    co_return rpc::Reply::error(rpc::kInvalidParams, "unknown tool");
  });
}

// The SDK client drives the whole session and writes what it received to report.json; our side
// only serves until the client ends.
TEST_F(InteropJsonRpc, McpSdkClientAgainstOurServer) {
  const auto report_path = dir_.path() / "report.json";
  const std::vector<std::string> args = {report_path.string()};
  std::vector<std::string> notes;
  async_test::run(
      [&]() -> pa::Task<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        auto node = spawn_node(ex, script("mcp_client.mjs"), args);
        CO_ASSERT_TRUE(node);
        serve_mcp(*node->peer, notes);
        node->peer->start();
        // Waits for the peer to close, which happens once the client is done, then reaps the child
        // within 10 seconds; the 30-second bound covers the whole run.
        co_await node->peer->closed();
        co_await pa::wait_exit(node->child, 10s);
      },
      30s);
  // Read only after run returns, by which point the child has exited and finished writing the
  // report.
  const json report = read_json_file(report_path);
  EXPECT_EQ(notes, std::vector<std::string>{"notifications/initialized"});
  EXPECT_EQ(report["server"]["name"], "peer-server");
  EXPECT_EQ(report["tools"], json::parse(R"(["add","roots"])"));
  EXPECT_EQ(report["add"]["content"][0]["text"], "42");
  EXPECT_EQ(report["roots"]["content"][0]["text"], "file:///work");
  EXPECT_EQ(report["ping"], json::object());
  // "unknown" is a method our server never registered, so the peer itself answers it with method
  // not found.
  EXPECT_EQ(report["unknown"]["error"]["code"], rpc::kMethodNotFound) << report.dump();
}

// Our peer acts as the MCP client against the SDK's server script, including the server's nested
// roots/list request back to us.
TEST_F(InteropJsonRpc, OurClientAgainstTheMcpSdkServer) {
  async_test::run(
      [&]() -> pa::Task<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        auto node = spawn_node(ex, script("mcp_server.mjs"), {});
        CO_ASSERT_TRUE(node);
        auto& peer = *node->peer;
        // Registered before start(), so the server's roots/list request during tools/call finds a
        // handler.
        peer.on_request("roots/list", [](json) -> pa::Task<rpc::Reply> {
          co_return rpc::Reply::result(json::parse(R"({"roots":[{"uri":"file:///ours","name":"ours"}]})"));
        });
        peer.start();
        auto init = co_await peer.request(
            "initialize",
            json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{}},"clientInfo":{"name":"peer-client","version":"1.0.0"}})"));
        CO_ASSERT_TRUE(init);
        EXPECT_EQ((*init)["serverInfo"]["name"], "sdk-server");
        EXPECT_EQ((*init)["protocolVersion"], "2025-06-18");
        // Awaited, so the initialized notification is written before the tools/list request that
        // follows.
        co_await peer.notify("notifications/initialized", json::object());

        auto tools = co_await peer.request("tools/list", json::object());
        CO_ASSERT_TRUE(tools);
        EXPECT_EQ((*tools)["tools"].size(), 2u);
        auto add = co_await peer.request("tools/call", json::parse(R"({"name":"add","arguments":{"a":2,"b":40}})"));
        CO_ASSERT_TRUE(add);
        EXPECT_EQ((*add)["content"][0]["text"], "42");
        // The server asks us for our roots before it answers.
        auto roots = co_await peer.request("tools/call", json::parse(R"({"name":"roots","arguments":{}})"));
        CO_ASSERT_TRUE(roots);
        EXPECT_EQ((*roots)["content"][0]["text"], "file:///ours");
        auto ping = co_await peer.request("ping", nullptr);
        CO_ASSERT_TRUE(ping);
        auto unknown = co_await peer.request("no/such", json::object());
        // The SDK server does not know "no/such", so the call fails with a remote error rather
        // than a transport error.
        CO_ASSERT_TRUE(!unknown);
        EXPECT_EQ(unknown.error().code(), rpc::kMethodNotFound);

        // Closing our end ends the server.
        co_await peer.finish_writes();
        auto status = co_await pa::wait_exit(node->child, 10s);
        // A truthy status means the child exited within the 10-second wait.
        EXPECT_TRUE(status);
      },
      30s);
}

// Drives a scripted fake ACP agent. The script travels in the FAKE_AGENT_SCRIPT environment
// variable as compact JSON, together with a record path where the agent logs, one JSON object per
// line, what it sent and what it got back.
TEST_F(InteropJsonRpc, OurClientAgainstTheAcpSdkAgent) {
  const auto record = dir_.path() / "record.jsonl";
  // One turn: a streamed chunk, a permission request with a reject and an allow option, a request
  // for a method we do not serve, then the stop reason.
  const json script_json = json::parse(R"({"turns":[[
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello"}}},
      {"permission":[{"kind":"reject_once","optionId":"no","name":"No"},{"kind":"allow_once","optionId":"yes","name":"Yes"}]},
      {"request":"x/unknown"},
      {"stop":"end_turn"}]]})");
  json with_record = script_json;
  with_record["record"] = record.string();
  const platform::process::EnvList env = {{"FAKE_AGENT_SCRIPT", platform::dump(with_record)}};
  std::vector<std::string> updates;
  async_test::run(
      [&]() -> pa::Task<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        auto node = spawn_node(ex, testsupport::source_dir() / "tests/support/fake-agent/fake-agent.mjs", {}, env);
        CO_ASSERT_TRUE(node);
        auto& peer = *node->peer;
        // Keeps the text of each streamed update, in arrival order.
        peer.on_notification("session/update", [&](const json& m) {
          updates.push_back(m["params"]["update"]["content"]["text"]);
        });
        // Chooses the first allow_once option and answers cancelled when there is none; here that
        // selects optionId "yes".
        peer.on_request("session/request_permission", [](json m) -> pa::Task<rpc::Reply> {
          json outcome = json::parse(R"({"outcome":{"outcome":"cancelled"}})");
          for (const auto& o : m["params"]["options"]) {
            if (o["kind"] == "allow_once") {
              outcome["outcome"]["outcome"] = "selected";
              outcome["outcome"]["optionId"] = o["optionId"];
              break;
            }
          }
          co_return rpc::Reply::result(std::move(outcome));
        });
        peer.start();
        auto init = co_await peer.request("initialize", json::parse(R"({"protocolVersion":1,"clientCapabilities":{}})"));
        CO_ASSERT_TRUE(init);
        EXPECT_EQ((*init)["protocolVersion"], 1);
        auto session = co_await peer.request("session/new", json::parse(R"({"cwd":"/","mcpServers":[]})"));
        CO_ASSERT_TRUE(session);
        json prompt = json::object();
        prompt["sessionId"] = (*session)["sessionId"];
        prompt["prompt"] = json::parse(R"([{"type":"text","text":"go"}])");
        auto done = co_await peer.request("session/prompt", std::move(prompt));
        CO_ASSERT_TRUE(done);
        EXPECT_EQ((*done)["stopReason"], "end_turn");
        co_await peer.finish_writes();
        co_await pa::wait_exit(node->child, 10s);
      },
      30s);
  EXPECT_EQ(updates, std::vector<std::string>{"hello"});
  // Reads the record after the agent has exited; for each method the last matching answer line is
  // kept.
  std::ifstream in(record);
  std::string line;
  json permission, unknown;
  while (std::getline(in, line)) {
    auto m = json::parse(line);
    if (m["kind"] == "answer" && m["method"] == "session/request_permission") permission = m;
    if (m["kind"] == "answer" && m["method"] == "x/unknown") unknown = m;
  }
  // Confirms that the outcome our permission handler chose reached the agent unchanged.
  EXPECT_EQ(permission["params"]["outcome"], json::parse(R"({"outcome":"selected","optionId":"yes"})"));
  // x/unknown has no handler on our side, so the peer answered it with method not found.
  EXPECT_EQ(unknown["error"]["code"], rpc::kMethodNotFound);
}

// The ACP SDK client drives the session against an agent built on our peer and writes its
// observations to report.json.
TEST_F(InteropJsonRpc, AcpSdkClientAgainstOurAgent) {
  const auto report_path = dir_.path() / "report.json";
  const std::vector<std::string> args = {report_path.string()};
  async_test::run(
      [&]() -> pa::Task<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        auto node = spawn_node(ex, script("acp_client.mjs"), args);
        CO_ASSERT_TRUE(node);
        auto& peer = *node->peer;
        // Echoes the offered protocol version and advertises no capabilities and no auth methods.
        peer.on_request("initialize", [](json m) -> pa::Task<rpc::Reply> {
          json result = json::object();
          result["protocolVersion"] = m["params"]["protocolVersion"];
          result["agentCapabilities"] = json::object();
          result["authMethods"] = json::array();
          co_return rpc::Reply::result(std::move(result));
        });
        peer.on_request("session/new", [](json) -> pa::Task<rpc::Reply> {
          co_return rpc::Reply::result(json::parse(R"({"sessionId":"s-1"})"));
        });
        // A turn: a streamed chunk, a permission asked of the client while
        // its prompt is still open, then the answer.
        peer.on_request("session/prompt", [&peer](json m) -> pa::Task<rpc::Reply> {
          // A copy of the session id, reused in both update notifications and in the permission
          // request.
          const json session = m["params"]["sessionId"];
          json chunk = json::object();
          chunk["sessionId"] = session;
          chunk["update"] = json::parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"working"}})");
          co_await peer.notify("session/update", chunk);
          json ask = json::object();
          ask["sessionId"] = session;
          ask["toolCall"] = json::parse(R"({"toolCallId":"call-1","title":"write","kind":"edit","status":"pending"})");
          ask["options"] = json::parse(
              R"([{"kind":"reject_once","optionId":"no","name":"No"},{"kind":"allow_once","optionId":"yes","name":"Yes"}])");
          // Asks the client for permission while its session/prompt is still open, so the peer
          // must dispatch the client's answer during this handler.
          auto answer = co_await peer.request("session/request_permission", std::move(ask));
          if (!answer) co_return rpc::Reply::error(rpc::kInternalError, answer.error().text());
          // The same chunk is reused with the chosen optionId as its text, so the client sees
          // "working" and then "yes".
          chunk["update"]["content"]["text"] = (*answer)["outcome"]["optionId"];
          co_await peer.notify("session/update", chunk);
          // The prompt is answered only after both updates have been sent, which is why the report
          // lists two updates ahead of the stop reason.
          co_return rpc::Reply::result(json::parse(R"({"stopReason":"end_turn"})"));
        });
        peer.start();
        co_await peer.closed();
        co_await pa::wait_exit(node->child, 10s);
      },
      30s);
  const json report = read_json_file(report_path);
  EXPECT_EQ(report["initialize"]["protocolVersion"], 1) << report.dump();
  EXPECT_EQ(report["session"]["sessionId"], "s-1");
  EXPECT_EQ(report["prompt"]["stopReason"], "end_turn");
  // The client records the toolCallId of each permission request it received; exactly one is
  // expected.
  EXPECT_EQ(report["permissions"], json::parse(R"(["call-1"])"));
  ASSERT_EQ(report["updates"].size(), 2u) << report.dump();
  EXPECT_EQ(report["updates"][0]["content"]["text"], "working");
  EXPECT_EQ(report["updates"][1]["content"]["text"], "yes");
  // The client script also calls a method we never registered, and the peer answers it with method
  // not found.
  EXPECT_EQ(report["unknown"]["error"]["code"], rpc::kMethodNotFound);
}

}  // namespace
