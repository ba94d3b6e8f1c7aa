// The tool loop's own cost per round: a run over a 200-message history in
// which the model answers at once (the request body is still built and
// written, and the answer text parsed, as the HTTP client would), asking for
// one tool call per round until the last round ends the turn.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/clock.hpp"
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

}  // namespace

BENCHMARK_MAIN();
