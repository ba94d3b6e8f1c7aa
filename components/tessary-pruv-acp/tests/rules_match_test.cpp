// Matching events against rules, with filters evaluated inline when their
// cost is small, else on a blocking pool under the evaluation semaphore.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config_test_support.hpp"
#include "tessary_pruv_acp/filter/match.hpp"

namespace {

namespace asio = boost::asio;
using namespace tessary_pruv_acp::filter;
using namespace std::chrono_literals;
using config_test::LogCapture;

// The canonical lowercase form of the channel id. ScopeKindsAndMention shows that the uppercase
// spelling of the same id does not match it.
const std::string kChannel = "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
// Passed to match_event as the agent. event() tags it with a lowercase "p" when a mention is
// requested.
const std::string kAgent = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// Builds an unsigned test event with a fixed author and creation time, so the filter context is
// predictable.
nostr::Event event(std::uint16_t kind, std::string content, bool mention = false) {
  nostr::Event e;
  e.pubkey = *nostr::PublicKey::from_hex("c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
  e.kind = kind;
  e.created_at = 1700000000;
  e.content = std::move(content);
  if (mention) e.tags.push_back(nostr::Tag{"p", kAgent});
  return e;
}

// Stores the filter text and fills compiled_filter only when the text is within
// kMaxExpressionBytes and compiles. Otherwise compiled_filter stays empty, and match_event must
// deal with the raw text. ErrorsFailClosed relies on this to see over-long and unknown-name errors
// reported at match time.
SubscriptionRule rule(std::string name, std::optional<std::string> filter = std::nullopt) {
  SubscriptionRule r;
  r.name = std::move(name);
  r.channels = ChannelScope::all();
  if (filter) {
    r.filter = *filter;
    if (filter->size() <= kMaxExpressionBytes) {
      auto compiled = compile_expression(*filter);
      if (compiled) r.compiled_filter = *compiled;
    }
  }
  return r;
}

class RulesMatch : public ::testing::Test {
 protected:
  // Time stands still while evaluations run on the pool, so no limit can
  // cut a good one short however busy the machine is.
  std::optional<RuleMatch> match(const nostr::Event& e, const std::vector<SubscriptionRule>& rules,
                                 const FilterRuntime& rt, const std::string& channel = kChannel) {
    return run_match(e, rules, rt, channel, false);
  }
  // Time moves on whenever nothing is left to run: for the waits that are
  // meant to run out.
  std::optional<RuleMatch> match_as_time_passes(const nostr::Event& e, const std::vector<SubscriptionRule>& rules,
                                                const FilterRuntime& rt) {
    return run_match(e, rules, rt, kChannel, true);
  }
  // Every evaluation goes to the pool (the hand-off is what these tests check).
  FilterRuntime runtime() {
    // With an inline budget of zero, every filter goes through the blocking executor and the
    // semaphore.
    FilterRuntime rt;
    rt.blocking = pool_.get_executor();
    rt.semaphore = platform::async::Semaphore(kFilterEvalPermits);
    rt.inline_budget = 0;
    // The runtime holds a pointer to the fixture's clock, so the fixture must outlive each runtime
    // it hands out.
    rt.clock = &clock_;
    return rt;
  }
  // No permits: every evaluation times out waiting for one.
  FilterRuntime starved() {
    FilterRuntime rt = runtime();
    // With zero permits, waiting for a permit is the only step that can run out. After 5ms it
    // becomes a timeout.
    rt.semaphore = platform::async::Semaphore(0);
    rt.permit_timeout = 5ms;
    return rt;
  }
  // Two pool threads run the handed-off evaluations. clock_ is virtual, so timeouts depend only on
  // how far the test advances it.
  asio::thread_pool pool_{2};
  platform::async::VirtualTime clock_;

 private:
  // Each call uses a fresh io_context. The completion handler records the result, and
  // EXPECT_FALSE(ex) fails the test if match_event threw. run_for(5s) bounds a run that never
  // finishes, and EXPECT_TRUE(done) reports it.
  std::optional<RuleMatch> run_match(const nostr::Event& e, const std::vector<SubscriptionRule>& rules,
                                     const FilterRuntime& rt, const std::string& channel, bool time_passes) {
    asio::io_context io;
    std::optional<RuleMatch> out;
    bool done = false;
    asio::co_spawn(io, match_event(e, rules, kAgent, channel, rt), [&](std::exception_ptr ex, std::optional<RuleMatch> r) {
      EXPECT_FALSE(ex);
      out = std::move(r);
      done = true;
    });
    if (time_passes)
      clock_.run_until(io, [&] { return done; });
    else
      io.run_for(5s);
    EXPECT_TRUE(done);
    return out;
  }
};

TEST_F(RulesMatch, ScopeKindsAndMention) {
  auto rt = runtime();
  SubscriptionRule upper = rule("upper");
  // String scopes are case-sensitive: "ALL" is not the all-channels scope, so it admits nothing
  // here.
  upper.channels = ChannelScope{std::string("ALL")};
  SubscriptionRule listed = rule("listed");
  listed.channels = ChannelScope{std::vector<std::string>{"0F2C9D4E-1A2B-4C3D-8E9F-0A1B2C3D4E5F"}};
  EXPECT_FALSE(match(event(9, "hi"), {upper}, rt));
  EXPECT_FALSE(match(event(9, "hi"), {listed}, rt));  // only the canonical text matches

  listed.channels = ChannelScope{std::vector<std::string>{kChannel}};
  // A RuleMatch carries the rule's name (or its prompt tag, below) and its index in the list.
  EXPECT_EQ(match(event(9, "hi"), {listed}, rt), (RuleMatch{"listed", 0}));
  EXPECT_FALSE(match(event(9, "hi"), {listed}, rt, "11111111-2222-4333-8444-555555555555"));

  SubscriptionRule kinds = rule("kinds");
  kinds.kinds = {7, 1111};
  EXPECT_FALSE(match(event(9, "hi"), {kinds}, rt));
  EXPECT_EQ(match(event(1111, "hi"), {kinds}, rt), (RuleMatch{"kinds", 0}));
  // A rule with no kinds listed admits any kind, such as 40007 here.
  EXPECT_EQ(match(event(40007, "hi"), {rule("any")}, rt), (RuleMatch{"any", 0}));

  SubscriptionRule mention = rule("mention");
  mention.require_mention = true;
  mention.prompt_tag = "dev";
  EXPECT_FALSE(match(event(9, "hi"), {mention}, rt));
  // When a prompt tag is set, the match reports it in place of the rule name.
  EXPECT_EQ(match(event(9, "hi", true), {mention}, rt), (RuleMatch{"dev", 0}));
  auto wrong = event(9, "hi");
  // Neither an uppercase "P" tag nor a "p" tag with no value counts as a mention of the agent.
  wrong.tags.push_back(nostr::Tag{"P", kAgent});
  wrong.tags.push_back(nostr::Tag{"p"});
  EXPECT_FALSE(match(wrong, {mention}, rt));
}

TEST_F(RulesMatch, FalseFilterFallsThroughTrueFilterMatches) {
  auto rt = runtime();
  std::vector<SubscriptionRule> rules = {rule("first", R"(str_contains(content, "deploy"))"), rule("second")};
  // The first rule's filter is false for "hello", so matching moves on to the unfiltered rule at
  // index 1.
  EXPECT_EQ(match(event(9, "hello"), rules, rt), (RuleMatch{"second", 1}));
  EXPECT_EQ(match(event(9, "deploy now"), rules, rt), (RuleMatch{"first", 0}));

  // A rule without a compiled form is compiled on the pool.
  SubscriptionRule raw = rule("raw");
  // The filter is set after rule() returns, so compiled_filter stays empty. "€" is three bytes and
  // satisfies the filter; "e" is one byte and does not.
  raw.filter = "str_len(content) == 3";
  EXPECT_EQ(match(event(9, "€"), {raw}, rt), (RuleMatch{"raw", 0}));
  EXPECT_FALSE(match(event(9, "e"), {raw}, rt));
}

// A faulty filter in the first rule blocks the "open" rule after it too. Each case logs exactly
// one record with the rule's name, index and error. Errors leave the timeout counter at zero; only
// timeouts count.
TEST_F(RulesMatch, ErrorsFailClosed) {
  auto rt = runtime();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("bare string")", "evaluation error: expected a boolean result, got string"},
      {std::string(4097, ' '), "expression too long (4097 bytes, max 4096)"},
      {"nope", "evaluation error: unknown variable `nope` at byte 0"},
  };
  for (const auto& [filter, error] : cases) {
    LogCapture capture;
    // The log filter is set to info so that the single error record reaches the new capture.
    tessary_pruv_acp::logging::set_filter("tessary_pruv_acp=info");
    std::vector<SubscriptionRule> rules = {rule("bad", filter), rule("open")};
    EXPECT_FALSE(match(event(9, "x"), rules, rt));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "filter expression error; failing closed (no match for any rule)");
    EXPECT_EQ(capture.records()[0].fields, " rule=bad rule_index=0 error=" + error);
    EXPECT_EQ(rules[0].consecutive_timeouts->load(), 0u);
  }
}

TEST_F(RulesMatch, TimeoutsFailClosedAndDisableTheRule) {
  auto good = runtime();
  auto slow = starved();
  std::vector<SubscriptionRule> rules = {rule("watch", "kind == 9"), rule("open")};
  // The counter is shared between copies, so a timeout counted through rules is also seen through
  // copy. That is why copy can later be refused.
  auto copy = rules;  // copies share the counter

  LogCapture capture;
  const auto start = clock_.now();
  EXPECT_FALSE(match_as_time_passes(event(9, "x"), rules, slow));
  // The virtual clock moves forward exactly the 5ms permit_timeout before the match gives up.
  EXPECT_EQ(clock_.now() - start, 5ms);
  EXPECT_EQ(copy[0].consecutive_timeouts->load(), 1u);
  EXPECT_EQ(capture.records().back().message, "filter expression timed out; failing closed (no match for any rule)");
  EXPECT_EQ(capture.records().back().fields, " rule=watch rule_index=0 consecutive_timeouts=1");

  // A completed evaluation resets the count.
  EXPECT_EQ(match(event(9, "x"), rules, good), (RuleMatch{"watch", 0}));
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 0u);

  // Five timeouts in a row take the counter from 0 to 5. Since the counter reaches 5, none of
  // these runs was refused before its timeout.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(match_as_time_passes(event(9, "x"), rules, slow));
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 5u);

  // Disabled: refused without evaluation even when permits are there.
  const auto before = capture.records().size();
  // At five consecutive timeouts the rule is refused without being evaluated. This is logged at
  // Error level, and the counter stays at 5 because a refusal is not a timeout.
  EXPECT_FALSE(match(event(9, "x"), copy, good));
  ASSERT_EQ(capture.records().size(), before + 1);
  EXPECT_EQ(capture.records().back().level, tessary_pruv_acp::logging::Level::Error);
  EXPECT_EQ(capture.records().back().message,
            "filter rule disabled after too many consecutive timeouts; failing closed (no match for any rule)");
  EXPECT_EQ(capture.records().back().fields, " rule=watch rule_index=0 timeouts=5");
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 5u);

  // Events the rule's scope does not admit still reach later rules.
  SubscriptionRule narrow = rules[0];
  narrow.kinds = {1};
  EXPECT_EQ(match(event(9, "x"), {narrow, rule("open")}, good), (RuleMatch{"open", 1}));
}

TEST_F(RulesMatch, UnansweredEvaluationTimesOutAndKeepsItsPermit) {
  // A pool that never runs its jobs: the wait for the result runs out while
  // the job still holds its permit.
  auto stalled = std::make_unique<asio::io_context>();
  FilterRuntime rt = runtime();
  rt.blocking = stalled->get_executor();
  // Permits are available, so this test exercises the wait for the evaluation's result rather than
  // the wait for a permit.
  rt.eval_timeout = 5ms;
  std::vector<SubscriptionRule> rules = {rule("slow", "true"), rule("open")};
  LogCapture capture;
  const auto start = clock_.now();
  EXPECT_FALSE(match_as_time_passes(event(9, "x"), rules, rt));
  EXPECT_EQ(clock_.now() - start, 5ms);
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 1u);
  // The job queued on the stalled context still holds one permit after the match has timed out.
  EXPECT_EQ(rt.semaphore.available(), kFilterEvalPermits - 1);
  stalled.reset();  // the job is dropped with its permit
  EXPECT_EQ(rt.semaphore.available(), kFilterEvalPermits);

  FilterRuntime none = runtime();
  // With no blocking executor, the hand-off fails. The failure is reported as an error with the
  // shown message and is not counted as a timeout.
  none.blocking = {};
  EXPECT_FALSE(match(event(9, "x"), rules, none));
  EXPECT_EQ(capture.records().back().fields,
            " rule=slow rule_index=0 error=eval task panicked: no pool for blocking work");
}

TEST_F(RulesMatch, SmallFiltersAreEvaluatedInline) {
  // No pool and no permits: only an inline evaluation can answer.
  FilterRuntime rt;
  rt.blocking = {};
  rt.semaphore = platform::async::Semaphore(0);
  rt.permit_timeout = 5ms;
  rt.clock = &clock_;
  std::vector<SubscriptionRule> rules = {rule("deploys", R"(str_contains(content, "deploy"))"), rule("open")};
  EXPECT_EQ(match(event(9, "deploy now"), rules, rt), (RuleMatch{"deploys", 0}));
  EXPECT_EQ(match(event(9, "hello"), rules, rt), (RuleMatch{"open", 1}));

  // Content whose size times the expression's exceeds the budget is handed off.
  const std::size_t expression = rules[0].filter->size();
  EXPECT_TRUE(evaluates_inline(rules[0], kInlineEvalBudget / expression, rt));
  EXPECT_FALSE(evaluates_inline(rules[0], kInlineEvalBudget / expression + 1, rt));
  LogCapture capture;
  // The handed-off evaluation finds no permit, so it times out after permit_timeout and fails
  // closed.
  EXPECT_FALSE(match_as_time_passes(event(9, std::string(kInlineEvalBudget / expression + 1, 'x')), rules, rt));
  EXPECT_EQ(capture.records().back().message, "filter expression timed out; failing closed (no match for any rule)");

  // A rule without a compiled form is never evaluated inline.
  SubscriptionRule raw = rule("raw");
  raw.filter = "true";
  // Without a compiled form, even one byte of content is not enough to evaluate inline.
  EXPECT_FALSE(evaluates_inline(raw, 1, rt));
}

TEST_F(RulesMatch, ProcessWideSemaphoreHasFourPermits) {
  // While nothing is evaluating, the process-wide semaphore has all kFilterEvalPermits free. A
  // default runtime waits 100ms for a permit and 100ms for a result, measured on the system clock.
  EXPECT_EQ(filter_eval_semaphore().available(), kFilterEvalPermits);
  FilterRuntime rt;
  EXPECT_EQ(rt.permit_timeout, 100ms);
  EXPECT_EQ(rt.eval_timeout, 100ms);
  EXPECT_EQ(rt.clock, &platform::async::system_time());
}

TEST(RulesFilterContext, FromEvent) {
  auto e = event(40007, "body");
  // The author is the event's public key in hex. Kind and timestamp are copied from the event, and
  // the channel comes from the argument. build_eval_context then takes the content from the event.
  auto ctx = FilterContext::from_event(e, kChannel);
  EXPECT_EQ(ctx.author, "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
  EXPECT_EQ(ctx.kind, 40007);
  EXPECT_EQ(ctx.timestamp, 1700000000u);
  EXPECT_EQ(ctx.channel_id, kChannel);
  auto eval = build_eval_context(ctx);
  EXPECT_EQ(eval.content, "body");
  EXPECT_EQ(eval.kind, 40007);
}

}  // namespace
