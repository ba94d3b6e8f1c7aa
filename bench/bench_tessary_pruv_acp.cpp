// Harness costs: compiling a typical filter once, evaluating it per event,
// the synchronous part of a rule check (scope, kind, mention and the filter
// on the calling thread); the event queue's push and batch flush; the prompt
// text of a full batch.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "nostr/event.hpp"
#include "tessary_pruv_acp/filter/match.hpp"
#include "tessary_pruv_acp/relay/inbound.hpp"
#include "tessary_pruv_acp/filter/expression.hpp"
#include "tessary_pruv_acp/filter/rule.hpp"
#include "tessary_pruv_acp/queue/event_queue.hpp"
#include "tessary_pruv_acp/queue/prompt.hpp"
#include "tessary_pruv_acp/pool/driver.hpp"

namespace {

using namespace tessary_pruv_acp::filter;

// Two string functions and a comparison.
constexpr const char* kTypical =
    R"(str_contains(content, "deploy") && str_starts_with(author, "ab") && kind == 9)";

// Fills every field the typical filter reads: kind 9 satisfies its kind == 9 term, and content and
// author come from the caller.
EvalContext context(const std::string& content, const std::string& author) {
  return EvalContext{.content = content,
                     .author = author,
                     .kind = 9,
                     .channel_id = "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f",
                     .timestamp = 1700000000};
}

void BM_CompileTypicalFilter(benchmark::State& state) {
  for (auto _ : state) {
    // Compiles from the source text on every iteration; the result is kept from the optimizer but
    // never evaluated.
    auto compiled = compile_expression(kTypical);
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_CompileTypicalFilter);

void BM_EvaluateTypicalFilter(benchmark::State& state) {
  auto compiled = compile_expression(kTypical);
  const std::string content =
      "Could someone look at the staging pipeline? The deploy step fails after the cache warm-up "
      "and I would like a second pair of eyes before the release.";
  const std::string author = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  // The content contains "deploy" and the author starts with "ab", so all three terms of kTypical
  // are true and && skips none of them.
  const EvalContext ctx = context(content, author);
  for (auto _ : state) {
    // The double dereference unwraps the compile result without checking it, so kTypical must
    // compile.
    auto r = evaluate_expression(**compiled, ctx);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateTypicalFilter);

void BM_EvaluateFilterOnEventContext(benchmark::State& state) {
  SubscriptionRule rule;
  rule.name = "deploys";
  rule.channels = ChannelScope::all();
  rule.filter = kTypical;
  // The rule carries both the source text and its compiled form; the compile result is
  // dereferenced unchecked.
  rule.compiled_filter = *compile_expression(kTypical);
  FilterContext fc;
  // The matching word sits after 2000 filler bytes, so the content is long and still satisfies the
  // str_contains term.
  fc.content = std::string(2000, 'x') + " deploy";
  fc.author = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  fc.kind = 9;
  fc.channel_id = "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
  fc.timestamp = 1700000000;
  for (auto _ : state) {
    // Building the evaluation context from fc happens inside the loop, so its cost is counted with
    // each evaluation.
    auto outcome = evaluate_filter_now(rule, build_eval_context(fc));
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateFilterOnEventContext);

// The whole rule match of one event on the main task, as the intake runs it:
// scope, kind, mention and the filter (inline for an ordinary message).
void BM_MatchEventTypicalRule(benchmark::State& state) {
  namespace asio = boost::asio;
  SubscriptionRule rule;
  rule.name = "deploys";
  rule.channels = ChannelScope::all();
  rule.filter = kTypical;
  rule.compiled_filter = *compile_expression(kTypical);
  const std::vector<SubscriptionRule> rules = {rule};
  nostr::Event event;
  event.pubkey = *nostr::PublicKey::from_hex("c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
  event.kind = 9;
  event.content = "Could someone look at the staging pipeline? The deploy step fails after the cache warm-up.";
  asio::io_context io;
  // One worker thread takes whatever the match sends to runtime.blocking, while the coroutine
  // itself runs on io.
  asio::thread_pool pool(1);
  FilterRuntime runtime;
  runtime.blocking = pool.get_executor();
  // The timed loop lives inside the coroutine because match_event must be awaited; io.run() on the
  // calling thread drives it and returns once the loop ends and no other work is left.
  asio::co_spawn(
      io,
      [&]() -> platform::async::Task<void> {
        for (auto _ : state) {
          auto m = co_await match_event(event, rules, "ab", "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f", runtime);
          benchmark::DoNotOptimize(m);
        }
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchEventTypicalRule);

// Intake of 100,000 distinct channel events on one core, as the relay session
// and the main task see them: parse of the relay frame, id and signature
// check, de-duplication, hand-off, then the rule match. Reports the
// process's resident memory afterwards and its growth during the intake (the
// 100,000 prepared frames are counted before).
namespace relay = tessary_pruv_acp::relay;

// Accepts every hand-off: each delivered event replaces any earlier one, so last holds at most
// one; control messages are accepted and dropped, and the event side reports a capacity of 256
// with none used.
struct CountingPorts final : relay::InboundPorts {
  std::vector<relay::TessaryPruvEvent> last;
  relay::TrySend try_send_event(relay::TessaryPruvEvent e) override {
    last.clear();
    last.push_back(std::move(e));
    return relay::TrySend::Delivered;
  }
  relay::TrySend try_send_control(nostr::Event) override { return relay::TrySend::Delivered; }
  std::size_t event_capacity() const override { return 256; }
  std::size_t event_used() const override { return 0; }
};

// Reads the VmRSS line, which Linux gives in kB: "VmRSS:   204800 kB" leaves "   204800 kB" after
// the prefix, stod skips the spaces and stops at " kB", and 204800/1024 gives 200 MiB. Returns 0
// if the file or the line is absent.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_IntakeChannelEvents(benchmark::State& state) {
  namespace asio = boost::asio;
  // Matches the Iterations(100'000) registration, so each frame is handled exactly once and the
  // modulo index below never wraps.
  constexpr int kEvents = 100'000;
  const auto channel = *relay::ChannelId::parse("0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
  // The subscription id is "ch-" plus the channel text; sub.substr(3) below strips those three
  // characters to get the channel back.
  const std::string sub = "ch-" + channel.to_string();
  std::vector<std::string> frames;
  frames.reserve(kEvents);
  const nostr::Keys author = nostr::Keys::generate();
  for (int i = 0; i < kEvents; ++i) {
    // Each event gets its own index in the content and its own creation time, so no two frames
    // carry the same content and time.
    nostr::UnsignedEvent u{9, {{"h", channel.to_string()}},
                           "Could someone look at the staging pipeline? The deploy step fails, message " +
                               std::to_string(i)};
    // Each frame is a relay EVENT message: the subscription id and the signed event's JSON in one
    // array.
    frames.push_back("[\"EVENT\",\"" + sub + "\"," + nostr::sign_event(u, author, 1700000000 + i).to_json() + "]");
  }
  SubscriptionRule rule;
  rule.name = "deploys";
  rule.channels = ChannelScope::all();
  rule.filter = kTypical;
  rule.compiled_filter = *compile_expression(kTypical);
  const std::vector<SubscriptionRule> rules = {rule};
  relay::BgState session;
  // Maps this channel to the subscription id that the frames carry.
  session.subscriptions[channel] = sub;
  CountingPorts ports;
  // The first field is read below as agent_hex, 64 'a' characters; the other fields are left empty
  // or unset apart from the time.
  const relay::InboundContext ctx{std::string(64, 'a'), std::nullopt, {}, {}, 1700000000};
  asio::io_context io;
  asio::thread_pool pool(1);
  FilterRuntime runtime;
  runtime.blocking = pool.get_executor();
  std::size_t matched = 0;
  // Taken before the intake starts, so rss_growth_mib counts only memory gained while handling
  // frames.
  const double before = resident_mib();  // the frames are built
  asio::co_spawn(
      io,
      [&]() -> platform::async::Task<void> {
        std::size_t i = 0;
        for (auto _ : state) {
          relay::handle_text_message(session, frames[i++ % frames.size()], ctx, ports);
          // Zero or one event: empty when the frame produced no hand-off, so only delivered events
          // go on to the rule match.
          for (const auto& e : ports.last) {
            auto m = co_await match_event(e.event, rules, ctx.agent_hex, sub.substr(3), runtime);
            // has_value() adds 1 for a matched event and 0 otherwise.
            matched += m.has_value();
          }
          ports.last.clear();
        }
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
  state.counters["matched"] = static_cast<double>(matched);
  // Each counter reads /proc again, so rss_mib and the growth come from two separate reads taken
  // after io.run().
  state.counters["rss_mib"] = resident_mib();
  state.counters["rss_growth_mib"] = resident_mib() - before;
  state.counters["dedup_ids"] = static_cast<double>(session.dedup.size());
}
BENCHMARK(BM_IntakeChannelEvents)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

namespace queue = tessary_pruv_acp::queue;

const nostr::Keys& bench_keys() {
  static const nostr::Keys keys = nostr::Keys::generate();
  return keys;
}

// A channel message of typical size, signed (the queue and the prompt never
// check it, but the ids are real).
nostr::Event channel_message(int n) {
  nostr::UnsignedEvent u{9,
                         {{"h", "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f"},
                          {"p", "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12"}},
                         "Could someone look at the staging pipeline? The deploy step fails after the cache "
                         "warm-up, message " + std::to_string(n)};
  // The creation time 1700000000+n and the n in the content tie each message to its index, so
  // channel_message(3) always carries the same content and time.
  return nostr::sign_event(u, bench_keys(), 1700000000 + n);
}

// Parsed once at static initialization and dereferenced unchecked, so the literal must be a valid
// channel id.
const queue::ChannelId kBenchChannel = *queue::ChannelId::parse("0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");

// One event in and out: 50 pushes, one flush of the batch of 50 and its
// completion, per 50 items.
void BM_QueuePushFlushBatchOf50(benchmark::State& state) {
  std::vector<nostr::Event> events;
  for (int i = 0; i < 50; ++i) events.push_back(channel_message(i));
  queue::EventQueue q(tessary_pruv_acp::config::DedupMode::Queue);
  // A fixed instant, one hour past the clock's zero, used for push, flush and completion alike, so
  // the result never depends on when the benchmark runs.
  const auto now = queue::Instant{} + std::chrono::hours(1);
  for (auto _ : state) {
    for (const auto& e : events) q.push({e, "mentions", now, kBenchChannel});
    // Flushes one batch at the same instant the events were pushed; it is kept from the optimizer
    // but not inspected.
    auto batch = q.flush_next(now);
    benchmark::DoNotOptimize(batch);
    // Each iteration ends by marking the channel's batch complete before the next round of pushes.
    q.mark_complete(kBenchChannel, now);
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_QueuePushFlushBatchOf50);

void BM_PromptTextBatchOf50(benchmark::State& state) {
  queue::FlushBatch batch;
  batch.channel_id = kBenchChannel;
  // The batch is built once outside timing: 50 signed messages, each with "mentions" as its second
  // field.
  for (int i = 0; i < 50; ++i) batch.events.push_back({channel_message(i), "mentions", {}});
  queue::PromptInputs inputs;
  inputs.channel_info = queue::PromptChannelInfo{"general", "stream"};
  // Holds a profile under the signing key's hex, so the author of every message in the batch has
  // an entry in the table.
  inputs.profiles = queue::ProfileTable{};
  (*inputs.profiles)[bench_keys().public_key().to_hex()] = {"Ada Lovelace", std::nullopt, false};
  inputs.base_prompt = "You are a workspace agent.";
  for (auto _ : state) {
    auto texts = queue::format_prompt_with_model(batch, inputs, "gpt-x");
    benchmark::DoNotOptimize(texts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PromptTextBatchOf50);

}  // namespace

// Dispatch of a prepared batch of 5 events to a waiting agent: the turn is
// started, its context built (no relay reads), its prompt formatted and
// written to the agent's standard input. The agent is a small shell loop
// that answers at once; its answer and the return of the agent are not
// timed.
constexpr const char* kShellAgent = R"(while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9][0-9]*\)[,}].*/\1/p')
  case "$line" in
    *'"method":"initialize"'*) r='{"protocolVersion":1}' ;;
    *'"method":"session/new"'*) r='{"sessionId":"s"}' ;;
    *'"method":"session/prompt"'*) r='{"stopReason":"end_turn"}' ;;
    *) continue ;;
  esac
  printf '{"jsonrpc":"2.0","id":%s,"result":%s}\n' "$id" "$r"
done)";

// Counts acp_write events whose JSON payload mentions session/prompt; dispatch below waits on this
// count to know that the prompt was written.
struct PromptWrites final : tessary_pruv_acp::acp::ObserverSink {
  std::size_t prompts = 0;
  void emit(std::string_view kind, std::optional<std::uint32_t>, const tessary_pruv_acp::acp::ObserverContext&,
            platform::json payload) override {
    if (kind == "acp_write" && payload.dump().find("session/prompt") != std::string::npos) ++prompts;
  }
};

void BM_DispatchPreparedBatchToAgent(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace pool = tessary_pruv_acp::pool;
  asio::io_context io;
  auto writes = std::make_shared<PromptWrites>();
  pool::PoolStartup plan;
  plan.agent_command = "sh";
  plan.agent_args = {"-c", kShellAgent};
  plan.observer = writes;
  auto context = std::make_shared<pool::PromptContext>();
  context->session.system_prompt = "You are the deploy helper of this team.";
  std::vector<std::optional<pool::OwnedAgent>> slots(1);
  bool started = false;
  asio::co_spawn(io, [&]() -> platform::async::Task<void> {
    auto spawned = co_await pool::spawn_and_init(io.get_executor(), plan, 0, platform::async::system_time());
    if (spawned)
      slots[0].emplace(pool::OwnedAgent::fresh(std::move(spawned->client), 0, spawned->protocol_version,
                                               spawned->agent_name, std::nullopt));
    // Set on success and failure alike, so the run_one loop ends either way and the slot check
    // below decides.
    started = true;
  }, asio::detached);
  while (!started) io.run_one();
  if (!slots[0]) {
    state.SkipWithError("agent did not start");
    return;
  }
  queue::EventQueue events(tessary_pruv_acp::config::DedupMode::Drop);
  pool::PoolDriver driver(io.get_executor(), std::move(slots), context, plan, events);
  std::vector<nostr::Event> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(channel_message(i));
  // Spawns a coroutine that awaits the driver's next input, runs io one handler at a time until it
  // arrives, then hands it to the driver; the awaited result is dereferenced unchecked.
  auto finish_turn = [&] {
    std::optional<pool::PoolInput> in;
    asio::co_spawn(io, [&]() -> platform::async::Task<void> { in = *co_await driver.next(); }, asio::detached);
    while (!in) io.run_one();
    driver.handle(std::move(*in));
  };
  // Returns once the observer has counted one more prompt write than before, so the time covers
  // dispatch_pending up to the write on the agent's input.
  auto dispatch = [&] {
    const auto before = writes->prompts;
    driver.dispatch_pending();
    while (writes->prompts == before) io.run_one();
  };
  // The first turn opens the session; the measured ones continue it.
  for (auto& e : batch) events.push({e, "mention", std::chrono::steady_clock::now(), kBenchChannel});
  dispatch();
  finish_turn();
  for (auto _ : state) {
    // Pushing the batch is kept out of the timing, as is finishing the turn below, so each timed
    // interval is one dispatch alone.
    state.PauseTiming();
    for (auto& e : batch) events.push({e, "mention", std::chrono::steady_clock::now(), kBenchChannel});
    state.ResumeTiming();
    dispatch();
    state.PauseTiming();
    finish_turn();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchPreparedBatchToAgent)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
