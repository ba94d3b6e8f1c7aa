/*
 * Tests UsageTracker, which turns a session's running usage totals into one summary per turn, and
 * the parser for agent session-update notifications. A turn is opened with begin_turn for a
 * session. Each record for that session replaces the pending report, and take returns the turn's
 * summary with deltas against the totals seen before. The tracker leaves deltas out and marks the
 * summary unreliable when there is no earlier total or a total has fallen. A report recorded while
 * no turn is open only moves the session's baseline. Parsing yields a usage payload only for the
 * usage_update kind, and a missing field makes it fail with an error that names the field.
 */
#include <gtest/gtest.h>

#include "tessary_pruv_acp/acp/usage.hpp"

using namespace tessary_pruv_acp::acp;
using platform::json;

namespace {

// Fills only the accumulated counters, leaving cost absent by default so a test can check a report
// that carries tokens only.
UsageUpdatePayload totals(std::uint64_t in, std::uint64_t out, std::optional<double> cost = std::nullopt) {
  UsageUpdatePayload p;
  p.accumulated_input_tokens = in;
  p.accumulated_output_tokens = out;
  p.accumulated_cost = cost;
  return p;
}

// Deltas come from the previous turn's totals: the first turn has nothing before it, so it has no
// deltas; the second gives 150-100=50 input, 35-20=15 output and 0.25-0.10=0.15 cost.
TEST(AcpUsage, FirstTurnThenDeltas) {
  UsageTracker t;
  t.begin_turn("s");
  t.record("s", totals(100, 20, 0.10));
  // turn_seq counts the session's turns starting at 1, and take returns the summary of the turn
  // that begin_turn opened.
  auto first = t.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->turn_seq, 1u);
  EXPECT_FALSE(first->input_delta);
  EXPECT_FALSE(first->delta_reliable);
  EXPECT_EQ(first->cumulative_input, 100u);
  EXPECT_EQ(first->cumulative_output, 20u);

  t.begin_turn("s");
  t.record("s", totals(120, 25, 0.12));  // replaced by the later report
  t.record("s", totals(150, 35, 0.25));
  auto second = t.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->turn_seq, 2u);
  EXPECT_EQ(second->input_delta, 50u);
  EXPECT_EQ(second->output_delta, 15u);
  ASSERT_TRUE(second->cost_delta);
  EXPECT_NEAR(*second->cost_delta, 0.15, 1e-9);
  EXPECT_TRUE(second->delta_reliable);

  t.begin_turn("s");
  // 160-150 gives an input delta of 10; a missing cost only removes cost_delta and leaves the
  // token deltas reliable.
  t.record("s", totals(160, 40));  // no cost: token deltas only, still reliable
  auto third = t.take();
  EXPECT_EQ(third->input_delta, 10u);
  EXPECT_FALSE(third->cost_delta);
  EXPECT_TRUE(third->delta_reliable);
}

// If any total falls, deltas are not trusted: 100 to 90 input drops the input delta even though
// output rose 20 to 30, and the cumulative value 90 is still reported.
TEST(AcpUsage, DecreasingTotalsAndFallingCostAreUnreliable) {
  UsageTracker t;
  t.begin_turn("s");
  t.record("s", totals(100, 20, 0.5));
  t.take();
  t.begin_turn("s");
  t.record("s", totals(90, 30, 0.6));
  auto lower = t.take();
  EXPECT_EQ(lower->turn_seq, 2u);
  EXPECT_FALSE(lower->input_delta);
  EXPECT_FALSE(lower->delta_reliable);
  EXPECT_EQ(lower->cumulative_input, 90u);

  t.begin_turn("s");
  // Tokens rise here, but cost falls from 0.6 to 0.1, so the cost delta is dropped and the whole
  // summary is unreliable.
  t.record("s", totals(100, 40, 0.1));
  auto cheaper = t.take();
  EXPECT_EQ(cheaper->turn_seq, 3u);
  EXPECT_FALSE(cheaper->delta_reliable);
  EXPECT_FALSE(cheaper->cost_delta);
}

// A report for a session other than the one whose turn is open is dropped completely. A report
// made while no turn is open sets that session's baseline with zero turns, so the next turn gets
// deltas, 15-10=5, and counts as turn 1.
TEST(AcpUsage, OtherSessionIgnoredAndReportOutsideTurnMovesBaseline) {
  UsageTracker t;
  t.begin_turn("a");
  t.record("b", totals(5, 5));
  EXPECT_FALSE(t.take());
  EXPECT_EQ(t.baseline("b"), nullptr);

  t.record("b", totals(10, 10));  // no turn open
  ASSERT_NE(t.baseline("b"), nullptr);
  EXPECT_EQ(t.baseline("b")->turns, 0u);
  t.begin_turn("b");
  t.record("b", totals(15, 12));
  auto u = t.take();
  EXPECT_EQ(u->turn_seq, 1u);
  EXPECT_EQ(u->input_delta, 5u);
  EXPECT_TRUE(u->delta_reliable);

  t.begin_turn("b");
  // Opening a turn and recording nothing gives take nothing to return.
  EXPECT_FALSE(t.take());  // a turn without a report
}

// Unknown keys such as "extra" are ignored, and `used` reads as 0 when the notification does not
// carry it.
TEST(AcpUsage, ReadingNotifications) {
  auto ok = parse_agent_session_update(json::parse(
      R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","accumulatedInputTokens":3,)"
      R"("accumulatedOutputTokens":4,"accumulatedCost":0.5,"model":"m","extra":true}})"));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->usage);
  EXPECT_EQ(ok->usage->accumulated_input_tokens, 3u);
  EXPECT_EQ(ok->usage->used, 0u);
  EXPECT_EQ(ok->usage->model, "m");

  // A sessionUpdate kind that is not usage_update still parses, but it has no usage payload.
  auto other = parse_agent_session_update(json::parse(R"({"sessionId":"s","update":{"sessionUpdate":"other"}})"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->usage);

  // Each broken notification must fail, and its error text must contain the name of the missing
  // field; the check is a substring match.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","accumulatedOutputTokens":4}})",
       "missing field `accumulatedInputTokens`"},
      {R"({"sessionId":"s","update":{}})", "missing field `sessionUpdate`"},
      {R"({"update":{"sessionUpdate":"x"}})", "missing field `sessionId`"},
  };
  for (const auto& [text, err] : errors) {
    auto r = parse_agent_session_update(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(err), std::string::npos) << r.error();
  }
}

}  // namespace
