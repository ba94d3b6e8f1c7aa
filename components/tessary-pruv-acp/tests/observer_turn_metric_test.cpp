// The turn metric: its payload from the usage tracker, the encrypted event
// and what is logged when it cannot be published.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config_test_support.hpp"
#include "observer_test_support.hpp"
#include "tessary_pruv_acp/observer/turn_metric.hpp"

namespace {

using namespace tessary_pruv_acp::observer;
using namespace observer_test;
using platform::json;
using namespace std::chrono_literals;
namespace acp = tessary_pruv_acp::acp;
namespace metric = tessary_pruv_core::agent_turn_metric;

// This is the same instant as in the observer tests, at millisecond precision. The payload
// timestamp therefore has three fraction digits and ends in Z.
const auto kNow = std::chrono::system_clock::time_point{std::chrono::milliseconds{1772373909870}};
const auto kChannel = tessary_pruv_sdk::Uuid::parse("0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");

// Two turns of one session through the usage tracker.
std::vector<acp::TurnUsage> two_turns(std::optional<double> first_cost, std::optional<double> second_cost) {
  // Cumulative totals of 100/20 and then 150/35 tokens make the second turn's delta 50/15. Each
  // take() closes one turn.
  acp::UsageTracker tracker;
  std::vector<acp::TurnUsage> out;
  const std::pair<std::uint64_t, std::uint64_t> totals[] = {{100, 20}, {150, 35}};
  const std::optional<double> costs[] = {first_cost, second_cost};
  for (int i = 0; i < 2; ++i) {
    tracker.begin_turn("s-1");
    tracker.record("s-1", acp::UsageUpdatePayload{0, 0, totals[i].first, totals[i].second, costs[i], "m-1"});
    out.push_back(*tracker.take());
  }
  return out;
}

json payload_json(const acp::TurnUsage& usage) {
  return json::parse(build_turn_metric_payload("tessary-pruv-agent", usage, kChannel, "turn-9",
                                               metric::StopReason::EndTurn, kNow)
                         .to_json());
}

TEST(TurnMetric, PayloadFromTheUsageOfEachTurn) {
  // Costs of 0.10 and then 0.25 make the second turn's cost delta 0.15.
  auto turns = two_turns(0.10, 0.25);
  const json first = payload_json(turns[0]);
  EXPECT_EQ(first["turnSeq"], 1);
  // The first turn has no earlier totals to subtract, so its turn member is null and deltaReliable
  // is false. Only the cumulative block is filled, and its totalTokens is null because none was
  // reported.
  EXPECT_EQ(first["turn"], nullptr);
  EXPECT_EQ(first["deltaReliable"], false);
  EXPECT_EQ(first["cumulative"],
            (json{{"inputTokens", 100}, {"outputTokens", 20}, {"totalTokens", nullptr}, {"costUsd", 0.10}}));
  EXPECT_EQ(first["timestamp"], "2026-03-01T14:05:09.870Z");
  EXPECT_EQ(first["channelId"], "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
  EXPECT_EQ(first["sessionId"], "s-1");
  EXPECT_EQ(first["turnId"], "turn-9");
  EXPECT_EQ(first["harness"], "tessary-pruv-agent");
  EXPECT_EQ(first["model"], "m-1");
  EXPECT_EQ(first["stopReason"], "end_turn");

  const json second = payload_json(turns[1]);
  EXPECT_EQ(second["deltaReliable"], true);
  EXPECT_EQ(second["turn"]["inputTokens"], 50);
  EXPECT_EQ(second["turn"]["outputTokens"], 15);
  EXPECT_EQ(second["turn"]["totalTokens"], nullptr);
  EXPECT_NEAR(second["turn"]["costUsd"].get<double>(), 0.15, 1e-12);
  EXPECT_FALSE(second["turn"].contains("cacheReadTokens"));

  // A missing second cost nulls only the cost delta; the token delta stays reliable.
  const json no_cost = payload_json(two_turns(0.10, std::nullopt)[1]);
  EXPECT_EQ(no_cost["turn"]["costUsd"], nullptr);
  EXPECT_EQ(no_cost["deltaReliable"], true);

  // The record keeps its member order.
  const std::string text =
      build_turn_metric_payload("h", turns[0], std::nullopt, "t", metric::StopReason::Cancelled, kNow).to_json();
  EXPECT_TRUE(text.starts_with(R"({"harness":"h","model":"m-1","channelId":null,"sessionId":"s-1","turnId":"t",)"
                               R"("turnSeq":1,"timestamp":)"))
      << text;
}

TEST(TurnMetric, TheEventIsEncryptedForTheOwner) {
  const auto payload =
      build_turn_metric_payload("h", two_turns(0.1, 0.2)[1], kChannel, "t", metric::StopReason::EndTurn, kNow);
  // The event has kind 44200 with p and agent tags but no frame tag, unlike telemetry frames. It
  // must verify and decrypt with the owner's key back to the same record.
  auto event = build_turn_metric_event(agent(), owner().public_key(), payload, 1772373909);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->kind, 44200);
  EXPECT_EQ(event->tags, (std::vector<nostr::Tag>{{"p", owner().public_key().to_hex()},
                                                  {"agent", agent().public_key().to_hex()}}));
  EXPECT_TRUE(event->verify());
  auto opened = tessary_pruv_core::observer::decrypt_observer_payload(owner(), *event);
  ASSERT_TRUE(opened);
  EXPECT_EQ(platform::dump(*opened), platform::dump(json::parse(payload.to_json())));
}

struct RecordingSubmitter final : EventSubmitter {
  std::vector<nostr::Event> submitted;
  std::optional<std::string> fail;
  platform::async::TimeSource* slow = nullptr;  // answers after 4 s on this clock
  // The event is recorded before any wait or failure, so a timed-out or refused submit still
  // counts as submitted.
  platform::async::Task<std::expected<json, std::string>> submit_event(nostr::Event event) override {
    submitted.push_back(std::move(event));
    if (slow) co_await platform::async::sleep_for(*slow, std::chrono::seconds(4));
    if (fail) co_return std::unexpected(*fail);
    co_return json{{"accepted", true}};
  }
};

TEST(TurnMetric, PublishingSkipsFailsAndLogs) {
  struct Case {
    const char* name;
    bool usage, owner;
    std::optional<double> cost;
    std::optional<std::string> relay_error;
    std::size_t submitted;
    std::string warning;
    bool slow = false;
  };
  const std::vector<Case> cases = {
      {"published", true, true, 0.2, std::nullopt, 1, ""},
      {"no usage", false, true, 0.2, std::nullopt, 0, ""},
      {"no owner", true, false, 0.2, std::nullopt, 0, ""},
      {"negative cost", true, true, -0.5, std::nullopt, 0,
       "NIP-AM: encrypt failed: invalid payload field: cumulative.costUsd must be finite and non-negative (got -0.5)"},
      {"relay refuses", true, true, 0.2, "HTTP error: 503", 1, "NIP-AM: publish failed: HTTP error: 503"},
      {"relay too slow", true, true, 0.2, std::nullopt, 1, "NIP-AM: publish timed out", true},
  };
  for (const auto& c : cases) {
    config_test::LogCapture log;
    // Lets warnings on the pool::metrics target through while info stays on for the crate. The
    // filter is reset to the default at the end of each case.
    logging::set_filter("tessary_pruv_acp=info,pool::metrics=warn");
    platform::async::VirtualTime clock;
    RecordingSubmitter rest;
    rest.fail = c.relay_error;
    if (c.slow) rest.slow = &clock;
    TurnMetricContext ctx{&rest, &agent(), std::nullopt, "h", &clock, {}};
    if (c.owner) ctx.owner = owner().public_key();
    std::optional<acp::TurnUsage> usage;
    // The first turn is used and its accumulated cost is overwritten with the case's cost, so a
    // negative cost reaches the payload check.
    if (c.usage) usage = two_turns(0.1, c.cost)[0];
    if (usage) usage->accumulated_cost = c.cost;
    boost::asio::io_context io;
    bool done = false;
    // The completion handler sets done whether the coroutine returned or threw.
    boost::asio::co_spawn(io, publish_agent_turn_metric(ctx, usage, kChannel, "s-1", "t-1", metric::StopReason::EndTurn),
                          [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(clock.run_until(io, [&] { return done; })) << c.name;
    // The slow submitter would answer after 4 s, but publishing gives up at 3 s of virtual time.
    // Every other case ends without advancing the clock.
    EXPECT_EQ(clock.now() - platform::async::VirtualTime::kStart, c.slow ? 3s : 0s) << c.name;
    EXPECT_EQ(rest.submitted.size(), c.submitted) << c.name;
    // With no usage or no owner, publishing is skipped silently. Each other failure logs one
    // warning on pool::metrics with the session and turn ids. A negative cost fails before
    // anything is submitted.
    if (c.warning.empty()) {
      EXPECT_TRUE(log.records().empty()) << c.name;
    } else {
      ASSERT_EQ(log.records().size(), 1u) << c.name;
      EXPECT_EQ(log.records()[0].message, c.warning) << c.name;
      EXPECT_EQ(log.records()[0].target, "pool::metrics");
      EXPECT_EQ(log.records()[0].fields, " session_id=s-1 turn_id=t-1");
    }
    logging::set_filter(logging::kDefaultLogFilter);
  }
}

}  // namespace
