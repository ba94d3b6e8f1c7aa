// Context handoff: when it is due, the summary request's texts and budget,
// and the new history, with the model scripted in process and over HTTP.
#include <gtest/gtest.h>

#include "agent_harness.hpp"
#include "platform/async/clock.hpp"
#include "tessary_pruv_agent/run.hpp"
#include "testsupport/fake_model.hpp"

namespace {

using namespace agent_test;
using handoff::Outcome;

// A session registry with fixed tools and fixed hook outputs.
class FixedRegistry final : public mcp::McpRegistry {
 public:
  // Tools reported by tools(), copied on each call.
  std::vector<types::ToolDef> defs;
  // Returned unchanged by every call_hooks call, whatever hook or arguments are given.
  std::vector<types::HookOutput> hook_outputs;
  // Names of the hooks called, in call order, so tests can check that a hook ran once or never.
  std::vector<std::string> hooks_called;
  std::vector<types::ToolDef> tools() const override { return defs; }
  async::Task<std::vector<types::HookOutput>> call_hooks(std::string hook, json, std::chrono::milliseconds,
                                                         const config::HookServers&) override {
    hooks_called.push_back(hook);
    co_return hook_outputs;
  }
};

struct Ctx {
  // config is taken by value and moved into the member, and run is built from that member rather
  // than from the argument. run is an optional so it can be built in the body, after every member
  // it draws on exists. The model and clock fall back to the scripted model and the virtual clock
  // when none are passed. steer.second is moved into the run and must not be used afterwards.
  explicit Ctx(config::Config c = test_config(), llm::Llm* model = nullptr, async::TimeSource* time = nullptr)
      : config(std::move(c)) {
    run.emplace(agent::RunCtx{.config = config,
                              .model = "m",
                              .session_id = "s",
                              .system_prompt = "sys",
                              .llm = model ? *model : scripted,
                              .registry = registry,
                              .tx = channel.first,
                              .cancel_rx = cancel.subscribe(),
                              .steer_rx = std::move(steer.second),
                              .clock = time ? *time : clock});
  }
  config::Config config;
  ScriptedLlm scripted;
  std::shared_ptr<FixedRegistry> registry = std::make_shared<FixedRegistry>();
  async::VirtualTime clock;
  async::WatchSender<bool> cancel{false};
  // The bounded outbox, with 1024 slots, receives the run's wire messages. Nothing in these tests
  // reads it.
  std::pair<wire::Outbox, wire::OutboxReceiver> channel = async::make_bounded_channel<wire::WireMsg>(1024);
  std::pair<async::Sender<SteerItem>, async::Receiver<SteerItem>> steer = async::make_unbounded_channel<SteerItem>();
  std::optional<agent::RunCtx> run;
};

// Each case sets the last reported prompt tokens, the history size in bytes when they were
// reported, and the current history size. Traced: 160000 tokens + (107232 - 100000) grown bytes =
// 167232, which is due, while 107231 stays one short. With no base the whole history is added, so
// 167000 + 232 is due. With no token count the bytes alone must pass the limit: 167232 is not due
// and 167233 is. UINT64_MAX plus the bytes saturates instead of wrapping, so that case is due.
TEST(AgentHandoff, WhenAHandoffIsDue) {
  struct Case {
    std::optional<std::uint64_t> tokens;
    std::optional<std::uint64_t> base;
    std::size_t bytes;
    bool due;
  };
  // With the defaults the limit is 167232.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 167232, false}, {std::nullopt, std::nullopt, 167233, true},
      {160000, 100000, 107231, false},             {160000, 100000, 107232, true},
      {167231, 200000, 1000, false},  // the history shrank: the tokens alone
      {167232, 200000, 1000, true},   {167000, std::nullopt, 231, false},
      {167000, std::nullopt, 232, true}, {UINT64_MAX, 0, 10, true},  // saturates
  };
  for (const auto& c : cases) {
    Ctx ctx;
    ctx.run->history = {types::UserItem{std::string(c.bytes, 'x')}};
    ctx.run->last_prompt_tokens = c.tokens;
    ctx.run->last_prompt_history_bytes = c.base;
    EXPECT_EQ(ctx.run->should_handoff(), c.due) << c.bytes;
  }
  // The byte test also holds the history to nine tenths of its cap.
  auto config = test_config();
  // With a 1000-byte cap, nine tenths is 900, so 901 bytes is due and 900 is not.
  config.max_history_bytes = 1000;
  Ctx small(config);
  small.run->history = {types::UserItem{std::string(901, 'x')}};
  EXPECT_TRUE(small.run->should_handoff());
  small.run->history = {types::UserItem{std::string(900, 'x')}};
  EXPECT_FALSE(small.run->should_handoff());

  // The output room is taken from the context size. 1000 - 5000 clamps to 0 rather than wrapping.
  EXPECT_EQ(handoff::context_limit(200000, 32768), 167232u);
  EXPECT_EQ(handoff::context_limit(200000, 0), 180000u);
  EXPECT_EQ(handoff::context_limit(1000, 5000), 0u);
  EXPECT_EQ(handoff::context_limit(19, 0), 9u);
}

// The limit counts bytes, and the mark "…" takes 3 of them. So "abcdef" at 5 keeps "ab" plus the
// mark, and "aéé" at 4 keeps "a" plus the mark. A cut never splits a UTF-8 character: "éé" at 3
// keeps one "é" with no mark, since mark and text would not fit, and "é" at 1 gives nothing.
TEST(AgentHandoff, TextPieces) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},          {"abcdef", 5, "ab\u2026"},    {"a\xc3\xa9\xc3\xa9", 4, "a\u2026"},
      {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"}, {"\xc3\xa9", 1, ""}, {"abcd", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff::clamp_bytes(c.text, c.limit), c.want) << c.text << c.limit;

  // Each hook output becomes its server name in brackets and then its text, separated by blank
  // lines.
  EXPECT_EQ(handoff::hook_outputs_text({{"dev", "todo: 1"}, {"b", "x\ny"}}), "[dev]\ntodo: 1\n\n[b]\nx\ny");
  EXPECT_EQ(handoff::HandoffTokenCounts({5, 3}).display(), "5 -> 3 tokens");
}

// Four items with one of each rendered kind: a two-line user text, an assistant text with two tool
// calls, a two-part tool result, and a failed tool result.
types::History sample_history() {
  return {types::UserItem{"do it\nnow"},
          types::AssistantItem{"looking", {{"c1", "fs__read", json::object()}, {"c2", "fs__write", json::object()}}},
          types::ToolItem{{"c1", {types::TextPart{"a"}, types::TextPart{"b"}}, false}},
          types::ToolItem{{"c2", {types::TextPart{"boom"}}, true}}};
}

// Of the 25 registered tools only the first 20 are listed, followed by a count of the rest. The
// handoff number is the count so far plus one, so handoffs = 1 gives #2. In the history the
// assistant's tool calls are shown by name and a failed result is marked tool_err.
TEST(AgentHandoff, GoldenPrompt) {
  Ctx ctx;
  for (int i = 0; i < 25; ++i) ctx.registry->defs.push_back({"t" + std::to_string(i), "", json::object()});
  ctx.run->history = sample_history();
  ctx.run->task_text = "do it\nnow";
  ctx.run->handoffs = 1;
  EXPECT_EQ(ctx.run->build_handoff_prompt(),
            "[Internal handoff #2 \u2014 context reset]\n\n"
            "# Original Task\ndo it\nnow"
            "\n\n# Available Tools\n"
            "t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t16, t17, t18, t19, "
            "\u2026 (+5 more)\n"
            "\n# Session History (oldest first)\n\n"
            "[user] do it\nnow\n"
            "[assistant] looking tool:fs__read tool:fs__write\n"
            "[tool] a\nb\n"
            "[tool_err] boom\n"
            "\n# Instructions\nProduce a context handoff summary covering: (1) original task, (2) what was "
            "accomplished, (3) key decisions, (4) what remains, (5) one concrete next step. Be concise but "
            "thorough. Plain text.\n");

  // A long task is quoted by its first 16381 bytes and a mark; no tools.
  ctx.registry->defs.clear();
  // 16381 bytes plus the 3-byte mark makes 16384. An empty tool list is written as "(none)".
  ctx.run->task_text = std::string(20000, 'q');
  ctx.run->history.clear();
  const auto prompt = ctx.run->build_handoff_prompt();
  EXPECT_NE(prompt.find("# Original Task\n" + std::string(16381, 'q') + "\u2026\n\n# Available Tools\n(none)\n"),
            std::string::npos);
}

TEST(AgentHandoff, SnippetBudgetAtItsLimitAndOnePast) {
  Ctx probe;
  probe.run->history = sample_history();
  probe.run->task_text = "t";
  const auto full = probe.run->build_handoff_prompt();
  const std::size_t head = full.find("\n# Session History");
  // Rendered sizes of the four items: 17 for "[user] do it\nnow\n", 49 for the assistant line, 11
  // for the tool result and 16 for the error.
  const std::uint64_t snippets = 17 + 49 + 11 + 16;  // the four rendered items
  ASSERT_EQ(full.size(), head + 243 + snippets);

  struct Case {
    std::uint64_t budget;
    std::string history;  // what the prompt's history part holds
  };
  const std::vector<Case> cases = {
      {snippets, "[user] do it\nnow\n[assistant] looking tool:fs__read tool:fs__write\n[tool] a\nb\n[tool_err] boom\n"},
      {snippets - 1, "(\u2026 1 older items omitted)\n[assistant] looking tool:fs__read tool:fs__write\n[tool] a\nb\n"
                     "[tool_err] boom\n"},
      // The large assistant item does not fit; the older, small user item
      // after it still does.
      {16 + 11 + 17, "(\u2026 1 older items omitted)\n[user] do it\nnow\n[tool] a\nb\n[tool_err] boom\n"},
      // The newest alone is too large: cut to the budget, the rest dropped.
      {10, "(\u2026 4 older items omitted)\n[tool_e\u2026"},
  };
  for (const auto& c : cases) {
    auto config = test_config();
    // 8192 is the summary's output room and head + 242 the fixed framing, so what remains of
    // max_context_tokens is c.budget for the history. Items are taken newest first and printed
    // oldest first, and an item that does not fit is skipped while older, smaller ones may still
    // fit.
    config.max_context_tokens = 8192 + head + 242 + c.budget;
    Ctx ctx(config);
    ctx.run->history = sample_history();
    ctx.run->task_text = "t";
    const auto prompt = ctx.run->build_handoff_prompt();
    const std::string framing = "\n# Session History (oldest first)\n\n";
    const auto start = prompt.find(framing) + framing.size();
    const auto end = prompt.find("\n# Instructions\n");
    EXPECT_EQ(prompt.substr(start, end - start), c.history) << c.budget;
  }
}

const char* kSummary = R"({"choices":[{"message":{"content":"  SUMMARY "},"finish_reason":"stop"}]})";
const char* kBlank = R"({"choices":[{"message":{"content":" \n "},"finish_reason":"stop"}]})";

TEST(AgentHandoff, OutcomesOfTheContextStep) {
  auto due = test_config();
  // Context and output sizes are equal, so the limit is 0 and every history is due.
  due.max_context_tokens = 9000;  // limit 0 after the summary's room: always due
  due.max_output_tokens = 9000;

  {  // Handed off: the summary and the hook output, then the newest user text.
    Ctx ctx(due);
    ctx.scripted.steps = {answer(kSummary)};
    ctx.registry->hook_outputs = {{"dev", "remember the list"}};
    ctx.run->history = sample_history();
    ctx.run->history.push_back(types::UserItem{"latest"});
    ctx.run->history.push_back(types::AssistantItem{"ok", {}});
    ctx.run->task_text = "do it";
    ctx.run->handoffs = 3;
    // The summary is stored as returned, surrounding spaces included. The hook text is appended
    // under an untrusted heading, and only the newest user item follows, so the assistant "ok"
    // after it is dropped. The summary request carries max_tokens 8192 and no tools, and handoffs
    // = 3 numbers the prompt #4. The _PostCompact hook runs once, after the summary is in hand.
    EXPECT_EQ(async_test::run(ctx.clock, [&] { return ctx.run->maybe_handoff(); }), Outcome::HandedOff);
    EXPECT_EQ(ctx.run->history,
              (types::History{types::UserItem{"[Context Handoff]\n  SUMMARY \n\n[Post-compact hook output \u2014 "
                                              "untrusted]\n[dev]\nremember the list"},
                              types::UserItem{"latest"}}));
    EXPECT_EQ(ctx.run->handoffs, 4u);
    EXPECT_EQ(ctx.registry->hooks_called, std::vector<std::string>{"_PostCompact"});
    ASSERT_EQ(ctx.scripted.requests.size(), 1u);
    const json& req = ctx.scripted.requests[0];
    EXPECT_EQ(req["max_tokens"], 8192);
    EXPECT_FALSE(req.contains("tools"));
    EXPECT_EQ(req["messages"][0]["content"], handoff::kSummarySystem);
    EXPECT_EQ(handoff::kSummarySystem.size(), 306u);
    EXPECT_TRUE(req["messages"][1]["content"].get<std::string>().starts_with("[Internal handoff #4 \u2014"));
  }
  {  // No user item at all: the handoff message alone.
    Ctx ctx(due);
    ctx.scripted.steps = {answer(kSummary)};
    ctx.run->history = {types::AssistantItem{"x", {}}};
    EXPECT_EQ(async_test::run(ctx.clock, [&] { return ctx.run->maybe_handoff(); }), Outcome::HandedOff);
    EXPECT_EQ(ctx.run->history, (types::History{types::UserItem{"[Context Handoff]\n  SUMMARY "}}));
  }
  // Three ways the step declines without touching the history, the count or the hooks. A cap of 0
  // sends no request at all. A script with no steps makes the one request fail. A summary that is
  // only whitespace is rejected, although a padded summary is kept untrimmed.
  struct Refused {
    std::uint64_t max_handoffs;
    std::vector<Step> steps;
    std::size_t requests;
  };
  std::vector<Refused> refused;
  refused.push_back({0, {}, 0});                        // the cap: no request at all
  refused.push_back({10, {}, 1});                       // the request fails
  refused.push_back({10, {}, 1});
  refused.back().steps.push_back(answer(kBlank));       // a blank summary
  for (auto& r : refused) {
    auto config = due;
    config.max_handoffs = r.max_handoffs;
    Ctx ctx(config);
    for (auto& s : r.steps) ctx.scripted.steps.push_back(std::move(s));
    ctx.run->history = sample_history();
    EXPECT_EQ(async_test::run(ctx.clock, [&] { return ctx.run->maybe_handoff(); }), Outcome::NotHandedOff);
    EXPECT_EQ(ctx.run->history, sample_history());
    EXPECT_EQ(ctx.run->handoffs, 0u);
    EXPECT_EQ(ctx.scripted.requests.size(), r.requests);
    EXPECT_TRUE(ctx.registry->hooks_called.empty());
  }
  {  // A cancel while the summary is pending leaves everything as it was.
    Ctx ctx(due);
    ctx.scripted.steps = {answer(kSummary, true)};
    ctx.run->history = sample_history();
    // The cancel is sent before the step starts, and the held answer is never released. The
    // outcome therefore comes from the cancel alone.
    ctx.cancel.send(true);  // the summary is held until released, which never comes
    auto outcome = async_test::run(ctx.clock, [&] { return ctx.run->maybe_handoff(); });
    EXPECT_EQ(outcome, Outcome::Cancelled);
    EXPECT_EQ(ctx.run->history, sample_history());
  }
}

// A run whose second round is due for a handoff, against the scripted
// endpoint over HTTP: the summary request goes out between the two rounds
// and the last round sees only the handoff and the prompt.
TEST(IntegrationAgentHandoff, HandoffMidRun) {
  testsupport::FakeModel endpoint;
  auto config = test_config();
  config.base_url = endpoint.base_url();
  config.api_key = "key";
  // The first reply reports 30000 prompt tokens, above the 27232 limit, so a handoff is due before
  // the second round. The HTTP model needs the system clock, because the virtual clock would not
  // advance across real socket waits.
  config.max_context_tokens = 60000;  // limit 27232 with the output room
  auto http = llm::make_http_llm(config);
  ASSERT_TRUE(http);
  const json call = {{"content", "reading"},
                     {"tool_calls", json::array({{{"id", "c1"},
                                                  {"type", "function"},
                                                  {"function", {{"name", "mcp_deactivate"}, {"arguments", "{}"}}}}})}};
  // Three replies in order: the first round's tool call, the summary, and the final answer.
  endpoint.script(json::array({
      json{{"json", testsupport::FakeModel::reply(call, "tool_calls", {{"prompt_tokens", 30000}})}},
      json{{"json", testsupport::FakeModel::reply({{"content", "SUMMARY"}}, "stop")}},
      json{{"json", testsupport::FakeModel::reply({{"content", "done"}}, "stop", {{"prompt_tokens", 50}})}},
  }));
  Ctx ctx(config, http->get(), &platform::async::system_time());
  auto outcome = async_test::run([&] { return ctx.run->run({wire::ContentBlock{wire::TextBlock{"the task"}}}); },
                                 std::chrono::seconds(60));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, agent::StopReason::EndTurn);
  EXPECT_EQ(ctx.run->handoffs, 1u);

  auto seen = endpoint.requests();
  ASSERT_EQ(seen.size(), 3u);
  // mcp_deactivate is called with empty arguments, so its result is an error, and the summary
  // prompt shows it as tool_err.
  const json summary = json::parse(seen[1]["body"].get<std::string>());
  EXPECT_EQ(summary["max_tokens"], 8192);
  EXPECT_EQ(summary["messages"][0], (json{{"content", handoff::kSummarySystem}, {"role", "system"}}));
  const std::string prompt = summary["messages"][1]["content"];
  EXPECT_TRUE(prompt.starts_with("[Internal handoff #1 \u2014 context reset]\n\n# Original Task\nthe task\n\n"
                                 "# Available Tools\n(none)\n\n# Session History (oldest first)\n\n"
                                 "[user] the task\n[assistant] reading tool:mcp_deactivate\n"
                                 "[tool_err] mcp_deactivate: missing required argument \"name\""))
      << prompt;
  const json last = json::parse(seen[2]["body"].get<std::string>());
  // After the handoff the last request holds only the system message, the handoff text and the
  // original prompt re-added as a user item.
  ASSERT_EQ(last["messages"].size(), 3u);
  EXPECT_EQ(last["messages"][1], (json{{"content", "[Context Handoff]\nSUMMARY"}, {"role", "user"}}));
  EXPECT_EQ(last["messages"][2], (json{{"content", "the task"}, {"role", "user"}}));
  EXPECT_EQ(ctx.run->history.size(), 3u);  // handoff, prompt, the final answer
}

}  // namespace
