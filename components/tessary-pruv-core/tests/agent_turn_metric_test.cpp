/*
 * Tests AgentTurnMetricPayload: its exact JSON text, which members appear for token counts, how
 * stop reasons and costs are written, the cost rules in validate, the text display_number
 * produces, and encryption of the record to an owner key under a 65535-byte plaintext limit.
 * minimal() gives a small record that validates, holding only harness and timestamp, and the other
 * tests set fields on top of it.
 */
#include "tessary_pruv_core/agent_turn_metric.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "nostr/event.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_core/observer.hpp"

using namespace tessary_pruv_core::agent_turn_metric;
using tessary_pruv_core::observer::ObserverPayloadError;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

AgentTurnMetricPayload minimal() {
  AgentTurnMetricPayload p;
  p.harness = "tessary-acp";
  p.timestamp = "2026-03-01T14:05:09Z";
  return p;
}

// Returns just the turn object's JSON text. begin skips the 7 characters of "turn": to land on the
// opening brace, and the end is the first "}," after it plus one. This works because the turn
// object holds no nested object and is followed by another member.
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
  // 18446744073709551615 is the largest uint64_t, and the golden text shows it written out in full
  // as an integer.
  p.cumulative = TokenCounts{18446744073709551615ull, std::nullopt, 42, 3.0, std::nullopt, std::nullopt};
  p.delta_reliable = true;
  p.stop_reason = StopReason::MaxTokens;
  // Members come in a fixed order, with absent strings and numbers written as null. In a token
  // count object the four main counts always appear (null when empty) while absent cache counts
  // are left out, and a whole-number cost keeps its .0.
  EXPECT_EQ(p.to_json(),
            "{\"harness\":\"tessary-acp\",\"model\":\"gpt-x \\\"mini\\\"\","
            "\"channelId\":\"11111111-2222-4333-8444-555555555555\",\"sessionId\":\"sess-1\","
            "\"turnId\":\"turn\\n7\",\"turnSeq\":7,\"timestamp\":\"2026-03-01T14:05:09Z\","
            "\"turn\":{\"inputTokens\":1200,\"outputTokens\":300,\"totalTokens\":1500,"
            "\"costUsd\":0.0125,\"cacheReadTokens\":1000,\"cacheWriteTokens\":50},"
            "\"cumulative\":{\"inputTokens\":18446744073709551615,\"outputTokens\":null,"
            "\"totalTokens\":42,\"costUsd\":3.0},"
            "\"deltaReliable\":true,\"stopReason\":\"max_tokens\"}");
  // The golden text must also pass the strict parser.
  EXPECT_TRUE(platform::parse_strict(p.to_json()));
  EXPECT_TRUE(p.validate());
}

TEST(AgentTurnMetric, GoldenEmptyRecord) {
  const auto p = minimal();
  EXPECT_EQ(p.to_json(),
            "{\"harness\":\"tessary-acp\",\"model\":null,\"channelId\":null,\"sessionId\":null,"
            "\"turnId\":null,\"turnSeq\":null,\"timestamp\":\"2026-03-01T14:05:09Z\","
            "\"turn\":null,\"cumulative\":null,\"deltaReliable\":false,\"stopReason\":null}");
  EXPECT_TRUE(p.validate());
}

TEST(AgentTurnMetric, TokenCountsMembers) {
  auto p = minimal();
  p.turn = TokenCounts{};
  p.cumulative = TokenCounts{1, 2, 3, 0.5, 4, std::nullopt};
  // The order-keeping parse lets the test check which member comes last.
  const auto parsed = platform::parse_strict_ordered(p.to_json());
  ASSERT_TRUE(parsed);
  const auto& turn = (*parsed)["turn"];
  // An empty TokenCounts still writes its four main members, each null.
  ASSERT_EQ(turn.size(), 4u);
  for (const auto& [key, value] : turn.items()) EXPECT_TRUE(value.is_null()) << key;
  const auto& cumulative = (*parsed)["cumulative"];
  // Only the cache count that is set is added, after the four main members, giving five.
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
    // stopReason is the last member, so its text must be followed directly by the closing brace.
    EXPECT_NE(json.find(std::string(",\"stopReason\":\"") + text + "\"}"), std::string::npos) << json;
  }
}

TEST(AgentTurnMetric, CostWritten) {
  struct Case {
    std::optional<double> cost;
    const char* json;
  };
  // to_json does not validate: non-finite costs become null, negatives are written as they are,
  // and whole numbers keep a .0 suffix.
  const Case cases[] = {
      {std::nullopt, "null"}, {kNaN, "null"},  {kInf, "null"}, {-kInf, "null"},
      {0.0, "0.0"},           {1.0, "1.0"},    {0.1, "0.1"},   {12.34, "12.34"},
      {-0.25, "-0.25"},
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
  // validate refuses a negative or non-finite cost in either object, while -0.0 is accepted. The
  // value in the message comes from display_number, so -1.0 shows as -1 and -1e-7 as -0.0000001,
  // never in exponent form.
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
    // Designated initializers leave every count empty, so only the cost is under test.
    if (c.turn_cost) p.turn = TokenCounts{.cost_usd = c.turn_cost};
    if (c.cumulative_cost) p.cumulative = TokenCounts{.cost_usd = c.cumulative_cost};
    const auto r = p.validate();
    if (!c.problem) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << *c.problem;
      EXPECT_EQ(r.error().kind(), ObserverPayloadError::Kind::InvalidPayloadField);
      EXPECT_EQ(r.error().message(), "invalid payload field: " + *c.problem);
    }
  }
  // Counts without costs pass.
  auto p = minimal();
  p.turn = TokenCounts{5, 6, 11, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_TRUE(p.validate());
}

// display_number writes a plain decimal with no trailing .0 and no exponent, keeps the sign of
// -0.0 as "-0", and spells NaN and the infinities as NaN, inf and -inf.
TEST(AgentTurnMetric, DisplayNumber) {
  const std::pair<double, const char*> cases[] = {
      {-1.0, "-1"},       {-0.25, "-0.25"},     {-0.01, "-0.01"}, {0.0, "0"},
      {-0.0, "-0"},       {123.456, "123.456"}, {1e-7, "0.0000001"},
      {2.5e3, "2500"},    {kNaN, "NaN"},        {kInf, "inf"},    {-kInf, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(display_number(value), text) << text;
}

// The owner decrypts exactly the record's JSON; the frame author is the sender.
TEST(AgentTurnMetric, EncryptsForTheOwner) {
  const auto agent = nostr::Keys::generate();
  const auto owner = nostr::Keys::generate();
  auto p = minimal();
  p.model = "m";
  p.turn = TokenCounts{10, 20, 30, 0.002, std::nullopt, std::nullopt};
  p.stop_reason = StopReason::EndTurn;
  const auto cipher = encrypt_agent_turn_metric(agent, owner.public_key(), p);
  ASSERT_TRUE(cipher) << cipher.error().message();

  nostr::UnsignedEvent frame;
  // The test sets the frame kind itself; decrypt_observer_payload decrypts the content using the
  // owner's keys and the agent who signed the event.
  frame.kind = 24200;
  frame.content = *cipher;
  const auto event = nostr::sign_event(frame, agent, 1700000000);
  const auto plain = tessary_pruv_core::observer::decrypt_observer_payload(owner, event);
  ASSERT_TRUE(plain) << plain.error().message();
  // Both sides are dumped from parsed JSON, so the comparison does not depend on how to_json lays
  // out its text.
  EXPECT_EQ(platform::dump(*plain), platform::dump(*platform::parse_strict(p.to_json())));

  // Anyone else cannot read it.
  const auto other = tessary_pruv_core::observer::decrypt_observer_payload(nostr::Keys::generate(), event);
  // A key that is not the owner's fails at NIP-44 decryption and is reported with kind Nip44.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ObserverPayloadError::Kind::Nip44);
}

TEST(AgentTurnMetric, InvalidOrOversizedRecordIsNotEncrypted) {
  const auto agent = nostr::Keys::generate();
  const auto owner = nostr::Keys::generate();
  auto bad = minimal();
  bad.turn = TokenCounts{.cost_usd = -0.01};
  bad.cumulative = TokenCounts{.cost_usd = kNaN};
  // Validation runs before encryption; with both costs bad, only the turn error is returned.
  const auto refused = encrypt_agent_turn_metric(agent, owner.public_key(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid payload field: turn.costUsd must be finite and non-negative (got -0.01)");

  // Fill the JSON to the plaintext limit, then one byte past it.
  auto sized = minimal();
  // overhead is the JSON length minus the harness text, so a harness of 65535 - overhead
  // characters makes the JSON exactly 65535 bytes. This shows the limit is inclusive and counts
  // the JSON text itself.
  const auto overhead = sized.to_json().size() - sized.harness.size();
  sized.harness = std::string(65535 - overhead, 'h');
  ASSERT_EQ(sized.to_json().size(), 65535u);
  EXPECT_TRUE(encrypt_agent_turn_metric(agent, owner.public_key(), sized));
  sized.harness += 'h';
  const auto too_big = encrypt_agent_turn_metric(agent, owner.public_key(), sized);
  ASSERT_FALSE(too_big);
  // One byte past the limit is refused, and the message gives the actual size.
  EXPECT_EQ(too_big.error().message(), "observer plaintext exceeds 65535 bytes (got 65536)");
}
