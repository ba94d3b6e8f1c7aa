// Also the agent's own cost per MCP tool call over stdio: the registry's
// call against a server that answers at once (this program, started as
// `--mcp-echo-server`), beside the bare pipe round trip to the same server
// (the floor) and the MCP TypeScript SDK's client calling the same server.
//
// The tool loop's own cost per round: a run over a 200-message history in
// which the model answers at once (the request body is still built and
// written, and the answer text parsed, as the HTTP client would), asking for
// one tool call per round until the last round ends the turn.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "platform/async/clock.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "tessary_pruv_agent/run.hpp"

namespace {

using namespace tessary_pruv_agent;
using platform::json;

constexpr int kRoundsPerRun = 10;

class InstantModel : public llm::Llm {
 public:
  int calls = 0;
  platform::async::Task<llm::LlmResult> complete(const config::Config& config, std::string_view system,
                                                 const types::History& history,
                                                 const std::vector<types::ToolDef>& tools,
                                                 std::string_view model) override {
    auto body = platform::dump(llm::request_body(config, system, history, tools, model));
    benchmark::DoNotOptimize(body);
    const bool last = ++calls % kRoundsPerRun == 0;
    co_return llm::interpret_answer(200, last ? kStop : kToolCall);
  }

 private:
  static constexpr std::string_view kToolCall =
      R"({"choices":[{"message":{"content":"checking","tool_calls":[{"id":"c","type":"function",)"
      R"("function":{"name":"dev__read_file","arguments":"{\"path\":\"src/main.cpp\"}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12000,"completion_tokens":40}})";
  static constexpr std::string_view kStop =
      R"({"choices":[{"message":{"content":"done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12000,"completion_tokens":4}})";
};

types::History history_of_200() {
  types::History h;
  const std::string text(400, 'w');
  for (int i = 0; h.size() < 200; ++i) {
    h.emplace_back(types::UserItem{text});
    h.emplace_back(types::AssistantItem{text, {types::ToolCall{"c" + std::to_string(i), "dev__shell",
                                                                json{{"command", "ls -la src"}}}}});
    h.emplace_back(types::ToolItem{types::ToolResult{"c" + std::to_string(i), {types::TextPart{text + text}}, false}});
    h.emplace_back(types::AssistantItem{text, {}});
  }
  return h;
}

// The writer's side: take every message as the writer task would.
platform::async::Task<void> drain(wire::OutboxReceiver rx) {
  while (auto m = co_await rx.recv()) benchmark::DoNotOptimize(wire::serialize(*m));
}

platform::async::Task<void> run_once(agent::RunCtx& run, std::vector<wire::ContentBlock> prompt) {
  auto outcome = co_await run.run(std::move(prompt));
  if (!outcome || *outcome != agent::StopReason::EndTurn) throw std::runtime_error("unexpected end");
  run.tx = wire::Outbox{};
}

void BM_LoopRound200MessageHistory(benchmark::State& state) {
  boost::asio::io_context io;
  platform::async::VirtualTime clock;
  config::Config config;
  InstantModel model;
  auto registry = std::make_shared<mcp::EmptyRegistry>();
  const auto history = history_of_200();
  for (auto _ : state) {
    state.PauseTiming();
    platform::async::WatchSender<bool> cancel(false);
    auto [tx, rx] = platform::async::make_bounded_channel<wire::WireMsg>(wire::kOutboxCapacity);
    auto [steer_tx, steer_rx] = platform::async::make_unbounded_channel<SteerItem>();
    agent::RunCtx run{.config = config, .model = "m", .session_id = "ses_0123456789abcdef",
                      .system_prompt = std::string(8000, 's'), .llm = model, .registry = registry, .tx = tx,
                      .cancel_rx = cancel.subscribe(), .steer_rx = std::move(steer_rx), .clock = clock,
                      .history = history};
    tx = wire::Outbox{};
    state.ResumeTiming();
    std::vector<wire::ContentBlock> prompt = {wire::ContentBlock{wire::TextBlock{"go on"}}};
    boost::asio::co_spawn(io, drain(std::move(rx)), boost::asio::detached);
    boost::asio::co_spawn(io, run_once(run, std::move(prompt)), boost::asio::detached);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * kRoundsPerRun);
  state.counters["per_round_us"] = benchmark::Counter(static_cast<double>(state.iterations() * kRoundsPerRun),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_LoopRound200MessageHistory)->Unit(benchmark::kMillisecond);

// ---- MCP tool calls over stdio

namespace fs = std::filesystem;
fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }
fs::path source_dir() { return self_exe().parent_path().parent_path().parent_path(); }

// A server that answers every request at once: initialize, one tool, and a
// fixed text for every call. The id is copied from the request's text.
int echo_server() {
  std::string line;
  std::ios::sync_with_stdio(false);
  while (std::getline(std::cin, line)) {
    const auto at = line.find("\"id\":");
    if (at == std::string::npos) continue;  // a notification
    const auto end = line.find_first_of(",}", at + 5);
    const std::string id = line.substr(at + 5, end - at - 5);
    std::string result;
    if (line.find("\"initialize\"") != std::string::npos) {
      result = R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"echo","version":"1"}})";
    } else if (line.find("\"tools/list\"") != std::string::npos) {
      result = R"({"tools":[{"name":"add","inputSchema":{"type":"object"}}]})";
    } else {
      result = R"({"content":[{"type":"text","text":"42"}]})";
    }
    std::cout << R"({"jsonrpc":"2.0","id":)" << id << R"(,"result":)" << result << "}\n" << std::flush;
  }
  return 0;
}

void BM_McpToolCallStdio(benchmark::State& state) {
  boost::asio::io_context io;
  auto& clock = platform::async::system_time();
  config::Config config;
  std::shared_ptr<mcp::McpRegistry> registry;
  std::vector<wire::McpServerStdio> servers = {{"echo", self_exe().string(), {"--mcp-echo-server"}, {}}};
  boost::asio::co_spawn(io, [&]() -> platform::async::Task<void> {
    auto built = co_await mcp::spawn_all(servers, "/", config, clock, platform::process_environment());
    if (!built) throw std::runtime_error(built.error().display());
    registry = *built;
  }, boost::asio::detached);
  // The connection's reader keeps the context busy: run until each step is
  // done, not until the context is idle.
  while (!registry) io.run_one();
  platform::async::WatchSender<bool> cancel(false);
  const json args = {{"a", 2}, {"b", 40}};
  for (auto _ : state) {
    bool done = false;
    boost::asio::co_spawn(io, [&]() -> platform::async::Task<void> {
      auto r = co_await registry->call("echo__add", args, "c", mcp::kToolResultTotalBudget, 51200, cancel.subscribe());
      if (!r) throw std::runtime_error(r.error().display());
      benchmark::DoNotOptimize(r->content);
      done = true;
    }, boost::asio::detached);
    while (!done) io.run_one();
  }
  registry.reset();
  io.run_for(std::chrono::seconds(1));
}
BENCHMARK(BM_McpToolCallStdio)->Unit(benchmark::kMicrosecond);

// The floor: the same request written and its answer read with blocking
// calls, no client at all.
void BM_McpToolCallPipeFloor(benchmark::State& state) {
  auto child = platform::process::Child::spawn({.program = self_exe().string(), .args = {"--mcp-echo-server"}});
  if (!child) throw std::runtime_error("spawn");
  const int in = child->take_stdin();
  const int out = child->take_stdout();
  const std::string request =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{"a":2,"b":40},"name":"add"}})" "\n";
  char buffer[4096];
  for (auto _ : state) {
    if (::write(in, request.data(), request.size()) != static_cast<ssize_t>(request.size())) throw std::runtime_error("write");
    for (;;) {
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("read");
      if (buffer[n - 1] == '\n') break;
    }
  }
  ::close(in);
  ::close(out);
}
BENCHMARK(BM_McpToolCallPipeFloor)->Unit(benchmark::kMicrosecond);

// The MCP TypeScript SDK's client against the same server, one call at a
// time; the script reports microseconds per call.
void BM_McpToolCallTypeScriptSdk(benchmark::State& state) {
  const auto script = source_dir() / "bench/mcp_sdk_tool_call.mjs";
  const std::string command = "node " + script.string() + " " + self_exe().string() + " 20000";
  double per_call_us = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe || std::fscanf(pipe, "%lf", &per_call_us) != 1) throw std::runtime_error("sdk script failed");
    ::pclose(pipe);
    state.SetIterationTime(per_call_us / 1e6);
  }
  state.counters["per_call_us"] = per_call_us;
}
BENCHMARK(BM_McpToolCallTypeScriptSdk)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--mcp-echo-server") return echo_server();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
