#include "tessary_pruv_core/agent_turn_metric.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/json.hpp"

using namespace tessary_pruv_core::agent_turn_metric;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

AgentTurnMetricPayload minimal() {
  AgentTurnMetricPayload p;
  p.harness = "tessary-acp";
  p.timestamp = "2026-03-01T14:05:09Z";
  return p;
}

std::string counts_only(std::optional<double> cost) {
  auto p = minimal();
  p.turn = TokenCounts{};
  p.turn->cost_usd = cost;
  const auto json = p.to_json();
  const auto begin = json.find("\"turn\":") + 7;
  return json.substr(begin, json.find("},", begin) + 1 - begin);
}

}  // namespace

TEST(AgentTurnMetric, GoldenFullRecord) {
  AgentTurnMetricPayload p;
  p.harness = "tessary-acp";
  p.model = "gpt-x \"mini\"";
  p.channel_id = "11111111-2222-4333-8444-555555555555";
  p.session_id = "sess-1";
  p.turn_id = "turn\n7";
  p.turn_seq = 7;
  p.timestamp = "2026-03-01T14:05:09Z";
  p.turn = TokenCounts{1200, 300, 1500, 0.0125, 1000, 50};
  p.cumulative = TokenCounts{18446744073709551615ull, std::nullopt, 42, 3.0, std::nullopt, std::nullopt};
  p.delta_reliable = true;
  p.stop_reason = StopReason::MaxTokens;
  EXPECT_EQ(p.to_json(),
            "{\"harness\":\"tessary-acp\",\"model\":\"gpt-x \\\"mini\\\"\","
            "\"channelId\":\"11111111-2222-4333-8444-555555555555\",\"sessionId\":\"sess-1\","
            "\"turnId\":\"turn\\n7\",\"turnSeq\":7,\"timestamp\":\"2026-03-01T14:05:09Z\","
            "\"turn\":{\"inputTokens\":1200,\"outputTokens\":300,\"totalTokens\":1500,"
            "\"costUsd\":0.0125,\"cacheReadTokens\":1000,\"cacheWriteTokens\":50},"
            "\"cumulative\":{\"inputTokens\":18446744073709551615,\"outputTokens\":null,"
            "\"totalTokens\":42,\"costUsd\":3.0},"
            "\"deltaReliable\":true,\"stopReason\":\"max_tokens\"}");
  EXPECT_TRUE(platform::parse_strict(p.to_json()));
  EXPECT_FALSE(p.cost_problem());
}

TEST(AgentTurnMetric, GoldenEmptyRecord) {
  const auto p = minimal();
  EXPECT_EQ(p.to_json(),
            "{\"harness\":\"tessary-acp\",\"model\":null,\"channelId\":null,\"sessionId\":null,"
            "\"turnId\":null,\"turnSeq\":null,\"timestamp\":\"2026-03-01T14:05:09Z\","
            "\"turn\":null,\"cumulative\":null,\"deltaReliable\":false,\"stopReason\":null}");
  EXPECT_FALSE(p.cost_problem());
}

TEST(AgentTurnMetric, TokenCountsMembers) {
  auto p = minimal();
  p.turn = TokenCounts{};
  p.cumulative = TokenCounts{1, 2, 3, 0.5, 4, std::nullopt};
  const auto parsed = platform::parse_strict_ordered(p.to_json());
  ASSERT_TRUE(parsed);
  const auto& turn = (*parsed)["turn"];
  ASSERT_EQ(turn.size(), 4u);
  for (const auto& [key, value] : turn.items()) EXPECT_TRUE(value.is_null()) << key;
  const auto& cumulative = (*parsed)["cumulative"];
  ASSERT_EQ(cumulative.size(), 5u);
  EXPECT_EQ(std::prev(cumulative.end()).key(), "cacheReadTokens");
}

TEST(AgentTurnMetric, StopReasons) {
  const std::pair<StopReason, const char*> cases[] = {
      {StopReason::EndTurn, "end_turn"},   {StopReason::MaxTokens, "max_tokens"},
      {StopReason::Cancelled, "cancelled"}, {StopReason::Error, "error"},
      {StopReason::Unknown, "unknown"}};
  for (const auto& [reason, text] : cases) {
    auto p = minimal();
    p.stop_reason = reason;
    const auto json = p.to_json();
    EXPECT_NE(json.find(std::string(",\"stopReason\":\"") + text + "\"}"), std::string::npos) << json;
  }
}

TEST(AgentTurnMetric, CostWritten) {
  struct Case {
    std::optional<double> cost;
    const char* json;
  };
  const Case cases[] = {
      {std::nullopt, "null"}, {kNaN, "null"},        {kInf, "null"},
      {-kInf, "null"},        {0.0, "0.0"},          {-0.0, "-0.0"},
      {1.0, "1.0"},           {0.1, "0.1"},          {12.34, "12.34"},
      {0.00001, "0.00001"},   {0.000001, "1e-6"},    {1.5e-7, "1.5e-7"},
      {1234567890123456.0, "1234567890123456.0"},    {1e16, "1e16"},
      {1.5e20, "1.5e20"},     {-0.25, "-0.25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counts_only(c.cost),
              std::string("{\"inputTokens\":null,\"outputTokens\":null,\"totalTokens\":null,"
                          "\"costUsd\":") + c.json + "}");
  }
}

TEST(AgentTurnMetric, CostCheck) {
  struct Case {
    std::optional<double> turn_cost;
    std::optional<double> cumulative_cost;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {0.0, 12.5, std::nullopt},
      {-0.0, -0.0, std::nullopt},
      {-0.01, std::nullopt, "turn.costUsd must be finite and non-negative (got -0.01)"},
      {-1.0, std::nullopt, "turn.costUsd must be finite and non-negative (got -1)"},
      {-0.25, std::nullopt, "turn.costUsd must be finite and non-negative (got -0.25)"},
      {kInf, std::nullopt, "turn.costUsd must be finite and non-negative (got inf)"},
      {-kInf, std::nullopt, "turn.costUsd must be finite and non-negative (got -inf)"},
      {std::nullopt, kNaN, "cumulative.costUsd must be finite and non-negative (got NaN)"},
      {1.0, -1e-7, "cumulative.costUsd must be finite and non-negative (got -0.0000001)"},
      {1.0, -1e21, "cumulative.costUsd must be finite and non-negative (got -1000000000000000000000)"},
      // Both bad: only the turn is reported.
      {-2.0, kNaN, "turn.costUsd must be finite and non-negative (got -2)"},
  };
  for (const auto& c : cases) {
    auto p = minimal();
    if (c.turn_cost) p.turn = TokenCounts{.cost_usd = c.turn_cost};
    if (c.cumulative_cost) p.cumulative = TokenCounts{.cost_usd = c.cumulative_cost};
    EXPECT_EQ(p.cost_problem(), c.problem);
  }
  // Counts without costs pass.
  auto p = minimal();
  p.turn = TokenCounts{5, 6, 11, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_FALSE(p.cost_problem());
}

TEST(AgentTurnMetric, DisplayNumber) {
  const std::pair<double, const char*> cases[] = {
      {-1.0, "-1"},       {-0.25, "-0.25"},     {-0.01, "-0.01"}, {0.0, "0"},
      {-0.0, "-0"},       {123.456, "123.456"}, {1e-7, "0.0000001"},
      {2.5e3, "2500"},    {kNaN, "NaN"},        {kInf, "inf"},    {-kInf, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(display_number(value), text) << text;
}
