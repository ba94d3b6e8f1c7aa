// REQ messages, channel discovery's reading of the relay's answers, the
// published event shapes, and the reconnect ladders on virtual time.
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "tessary_pruv_acp/relay/reconnect.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"

namespace {

using namespace tessary_pruv_acp::relay;
using namespace std::chrono_literals;
using config_test::LogCapture;
using platform::json;

// Tests the pure relay helpers and the reconnect state machines. It checks the REQ and CLOSE
// frames, how the members and metadata answers from the relay's query endpoint become a map of
// discovered channels, the typing and presence events, and the HTTP base URL. It then drives the
// autonomous and persistent ladders with a fixed wall time, so every jittered wait is an exact
// number. The resubscription tests build a BgState by hand, call plan_resubscription, and then
// feed each step's outcome back through complete_reconnect_resubscribe.
const ChannelId kA = *ChannelId::parse("0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
const ChannelId kB = *ChannelId::parse("1f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
const std::string kAgent(64, 'a');
// Every reconnect test passes this same wall time, so each nominal wait comes out scaled the same
// way; for example, 1 s becomes 800ms and 2 s becomes 1600ms.
const WallTime kWhole = WallTime{std::chrono::seconds(1772373909)};  // jitter factor 0.8
// This is a monotonic instant far from zero, so adding a gate to it cannot underflow; the
// rate-limit entries below are compared against it.
const Instant kNow = Instant{} + 1000h;

// Filter keys come out in sorted order ("#h", "#p", "kinds", "since"). A watermark is turned into
// since by taking off 5 s, as in 1000 → 995 and 2000 → 1995, and it is clamped at 0 (3 → 0). With
// no watermark, the current time given is used, and a negative value also clamps to 0.
TEST(RelayReq, FiltersAreWrittenWithSortedKeys) {
  const std::string a = kA.to_string();
  struct Case {
    const char* name;
    std::string req;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"every kind, no mention", channel_req(kA, {std::nullopt, false}, std::nullopt, kAgent, 1700000000),
       R"(["REQ","ch-)" + a + R"(",{"#h":[")" + a + R"("],"since":1700000000}])"},
      {"kinds and mention", channel_req(kA, {std::vector<std::uint32_t>{9, 46010}, true}, 1000, kAgent, 1700000000),
       R"(["REQ","ch-)" + a + R"(",{"#h":[")" + a + R"("],"#p":[")" + kAgent + R"("],"kinds":[9,46010],"since":995}])"},
      {"watermark below the offset", channel_req(kA, {std::nullopt, false}, 3, kAgent, 1700000000),
       R"(["REQ","ch-)" + a + R"(",{"#h":[")" + a + R"("],"since":0}])"},
      {"membership", membership_req(2000, kAgent, 1700000000),
       R"(["REQ","membership-notif",{"#p":[")" + kAgent + R"("],"kinds":[44100,44101],"since":1995}])"},
      {"membership from now", membership_req(std::nullopt, kAgent, -5),
       R"(["REQ","membership-notif",{"#p":[")" + kAgent + R"("],"kinds":[44100,44101],"since":0}])"},
      {"observer control", observer_control_req(kAgent, 1700000000),
       R"(["REQ","agent-observer-control",{"#p":[")" + kAgent + R"("],"kinds":[24200],"since":1700000000}])"},
      {"close", close_req("ch-" + a), R"(["CLOSE","ch-)" + a + R"("])"},
  };
  // The case name is streamed into each failure so that a broken row can be found.
  for (const auto& c : cases) EXPECT_EQ(c.req, c.expected) << c.name;
}

// A metadata event; each extra tag is given as JSON text.
json metadata(const std::string& id, std::vector<std::string> extra = {}) {
  json tags = json::array({json::array({"d", id})});
  for (auto& t : extra) tags.push_back(json::parse(t));
  return {{"kind", 39000}, {"tags", tags}};
}

// The members answer keeps only entries whose "d" tag parses as a channel id. An entry with no
// tags, or whose "d" fails to parse, adds nothing. The undashed upper-case form parses to kB.
TEST(RelayDiscovery, MembersAndTheirMetadata) {
  const json members = json::parse(R"([{"tags":[["d",")" + kA.to_string() + R"("],["p","x"]]},
                                        {"tags":[["d","not-a-uuid"],["d"]]},
                                        {"tags":[["d","1F2C9D4E1A2B4C3D8E9F0A1B2C3D4E5F"]]},
                                        {"no":"tags"}])");
  auto ids = member_channels_from_answer(members);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<ChannelId>{kA, kB}));
  // A non-array answer is an error, not an empty list.
  EXPECT_EQ(member_channels_from_answer(json::object()).error().message(),
            "HTTP error: expected JSON array from /query (members)");
  // The metadata query asks for the metadata kind, with the member ids as "#d" values.
  EXPECT_EQ(channel_metadata_filter({kA}), (json{{"kinds", {39000}}, {"#d", {kA.to_string()}}}));

  struct Case {
    const char* name;
    json answer;
    std::map<ChannelId, DiscoveredChannel> expected;
  };
  // A member with no metadata gets "unknown" as both name and type. A member that has metadata but
  // no name tag gets the name "unknown" and a type from its tags. Only archived="true" drops a
  // channel.
  const std::vector<Case> cases = {
      {"named and typed",
       json::array({metadata(kA.to_string(), {R"(["name","general"])", R"(["private"])"}), metadata(kB.to_string(), {R"(["t","dm"])"})}),
       {{kA, {"general", "private"}}, {kB, {"unknown", "dm"}}}},
      {"archived is left out",
       json::array({metadata(kA.to_string(), {R"(["archived","true"])"}), metadata(kB.to_string(), {R"(["archived","false"])"})}),
       {{kB, {"unknown", "stream"}}}},
      {"no metadata", json::array(), {{kA, {"unknown", "unknown"}}, {kB, {"unknown", "unknown"}}}},
      {"answer not an array", json::object(), {{kA, {"unknown", "unknown"}}, {kB, {"unknown", "unknown"}}}},
      {"later tags override", json::array({metadata(kA.to_string(), {R"(["name","a"])", R"(["name","b"])",
                                                                     R"(["archived","true"])", R"(["archived","no"])"})}),
       {{kA, {"b", "stream"}}, {kB, {"unknown", "unknown"}}}},
  };
  // A metadata answer that is not an array is treated as no metadata at all, not as an error.
  for (const auto& c : cases) EXPECT_EQ(merge_discovered_channels({kA, kB}, c.answer), c.expected) << c.name;
  // A member listed twice keeps its metadata.
  EXPECT_EQ(merge_discovered_channels({kA, kA}, json::array({metadata(kA.to_string(), {R"(["name","general"])"})})),
            (std::map<ChannelId, DiscoveredChannel>{{kA, {"general", "stream"}}}));
}

// Either "hidden" or t=dm gives dm, and dm wins over "private". "private" with any value, or
// t=private, gives private. In the shown case a later t tag with a non-string value ends in
// stream. A tag key with the wrong case is ignored, as are an empty tag and a non-array entry.
TEST(RelayDiscovery, ChannelTypeFromTags) {
  struct Case {
    json tags;
    const char* type;
  };
  for (const auto& c : {Case{json::parse("[]"), "stream"}, Case{json::parse(R"([["hidden"]])"), "dm"},
                        Case{json::parse(R"([["t","dm"],["private"]])"), "dm"},
                        Case{json::parse(R"([["private","yes"]])"), "private"},
                        Case{json::parse(R"([["t","private"]])"), "private"},
                        Case{json::parse(R"([["t","dm"],["t",5]])"), "stream"},
                        Case{json::parse(R"([["T","dm"],[],7])"), "stream"}})
    EXPECT_EQ(channel_type_from_tags(c.tags), c.type) << c.tags;
}

TEST(RelayPublishing, TypingPresenceAndTheEventFrame) {
  const auto keys = nostr::Keys::generate();
  const std::string root(64, 'r'), reply(64, 'e');
  using T = std::vector<nostr::Tag>;
  struct Case {
    const char* name;
    std::optional<std::string> root, reply;
    T tags;
  };
  // An "e" reply tag is added only when there is a reply target. A root tag is added only when it
  // differs from that target, and a root with no target adds nothing.
  const std::vector<Case> cases = {
      {"no thread", std::nullopt, std::nullopt, T{{"h", kA.to_string()}}},
      {"root is the target", reply, reply, T{{"h", kA.to_string()}, {"e", reply, "", "reply"}}},
      {"root without target", root, std::nullopt, T{{"h", kA.to_string()}}},
      {"both", root, reply, T{{"h", kA.to_string()}, {"e", root, "", "root"}, {"e", reply, "", "reply"}}},
  };
  for (const auto& c : cases) {
    auto e = build_typing_event(keys, kA, c.root, c.reply, 1700000000);
    EXPECT_EQ(e.kind, 20002);
    EXPECT_EQ(e.content, "");
    EXPECT_EQ(e.tags, c.tags) << c.name;
    // Each built event must carry a valid signature from the generated keys.
    EXPECT_TRUE(e.verify());
  }
  auto presence = build_presence_event(keys, "online", 1700000000);
  EXPECT_EQ(presence.kind, 20001);
  EXPECT_EQ(presence.content, "online");
  EXPECT_TRUE(presence.tags.empty());
  // The EVENT frame wraps the event's own JSON text without changing it.
  EXPECT_EQ(event_frame(presence), "[\"EVENT\"," + presence.to_json() + "]");
}

TEST(RelayRest, BaseUrlChangesOnlyTheScheme) {
  struct Case {
    const char* url;
    const char* base;
  };
  for (const auto& c : {Case{"ws://localhost:3000", "http://localhost:3000"},
                        Case{"wss://relay.example/", "https://relay.example"},
                        Case{"wss://relay.example/path/ws://x//", "https://relay.example/path/ws://x"},
                        Case{"https://already", "https://already"}})
    EXPECT_EQ(rest_base_url(c.url), c.base);
}

TEST(RelayReconnect, AutonomousLadder) {
  LogCapture log;
  AutonomousReconnect r("ws://relay");
  EXPECT_EQ(r.begin().kind, LadderStep::Kind::Connect);
  // Ten DNS failures wait flat and consume no attempt; the eleventh counts.
  for (int i = 0; i < 10; ++i) {
    // Each DNS failure waits a flat 2 s (1600ms after jitter) and leaves the attempt counter at 1.
    EXPECT_EQ(r.on_connect_failed("no such host", true, kWhole), (LadderStep{LadderStep::Kind::Wait, 1600ms}));
    EXPECT_EQ(r.attempt(), 1u);
  }
  std::vector<std::chrono::nanoseconds> waits;
  // The eleventh DNS failure is counted like any other failure and gets the first backoff wait,
  // 800ms.
  LadderStep step = r.on_connect_failed("no such host", true, kWhole);
  while (step.kind == LadderStep::Kind::Wait) {
    waits.push_back(step.wait);
    r.on_wait_over();
    step = r.on_connect_failed("refused", false, kWhole);
  }
  EXPECT_EQ(step.kind, LadderStep::Kind::GiveUp);
  // The waits are 1, 2, 4 and 8 s scaled by 0.8. After them, attempt 5 of 5 fails and the ladder
  // gives up instead of waiting again.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{800ms, 1600ms, 3200ms, 6400ms}));
  EXPECT_EQ(r.attempt(), 5u);
  // The first line is logged by begin(), before any failure happens.
  EXPECT_EQ(log.messages()[0], "autonomous reconnect attempt 1/5 to ws://relay…");
  EXPECT_EQ(log.messages()[1], "autonomous reconnect DNS failure (1/10), flat retry in 2.0s: no such host");
  EXPECT_NE(std::find(log.messages().begin(), log.messages().end(), "retrying autonomous reconnect in 6.4s"),
            log.messages().end());
}

TEST(RelayReconnect, PersistentLadderNeverEnds) {
  std::uint64_t stored = 0;
  PersistentReconnect r("ws://relay", stored);
  std::vector<std::chrono::nanoseconds> waits;
  r.begin();
  for (int i = 0; i < 9; ++i) {
    // Every third step is a handshake drop. It climbs the rung just as a refused connect does.
    auto step = i % 3 == 2 ? r.on_handshake_drop(kWhole) : r.on_connect_failed("refused", false, kWhole);
    ASSERT_EQ(step.kind, LadderStep::Kind::Wait);
    waits.push_back(step.wait);
    // A DNS failure in between does not move the rung.
    EXPECT_EQ(r.on_connect_failed("dns", true, kWhole).wait, 1600ms);
  }
  // The waits double from 800ms up to 25600ms (32 s × 0.8). From there they stay at 48s (60 s ×
  // 0.8) no matter how many failures follow.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 48s, 48s,
                                                           48s}));
  EXPECT_EQ(stored, 8u);  // the last rung used
  // A new ladder that reads the stored rung index (8) starts at the top rung, so its very first
  // wait is already 48s.
  PersistentReconnect again("ws://relay", stored);
  EXPECT_EQ(again.on_resubscribe_failed(kWhole).wait, 48s);
}

// kA has both a filter and a watermark and gets a channel REQ. kB has no filter, so it is only
// parked for retry. Membership and the observer-control subscription come after the channels, in
// that order.
TEST(RelayReconnect, ResubscriptionPlan) {
  LogCapture log;
  BgState s;
  for (const auto& c : {kA, kB}) s.subscriptions[c] = "ch-" + c.to_string();
  s.filters[kA] = {std::nullopt, false};  // kB has lost its filter
  s.last_seen[kA] = 1000;
  s.dropped_since[kA] = 900;
  s.membership_wanted = true;
  s.membership_since = 2000;
  s.observer_control_wanted = true;
  s.rate_limited_pending[kB] = kNow;

  // kNow equals kB's pending instant, so its rate-limit entry counts as expired and is cleared.
  auto plan = plan_resubscription(s, true, kAgent, kNow, 1700000000);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].kind, Resubscribe::Kind::Channel);
  EXPECT_NE(plan[0].frame.find("\"since\":895"), std::string::npos);  // the dropped event is asked for again
  EXPECT_EQ(plan[1].kind, Resubscribe::Kind::Membership);
  EXPECT_EQ(plan[2].kind, Resubscribe::Kind::ObserverControl);
  EXPECT_TRUE(s.resubscribe_retry.contains(kB));
  EXPECT_TRUE(s.rate_limited_pending.empty());

  // A successful channel step clears that channel's dropped watermark.
  EXPECT_TRUE(complete_reconnect_resubscribe(s, plan[0], true));
  EXPECT_FALSE(s.dropped_since.contains(kA));
  // A failed channel step parks the channel in resubscribe_retry and returns true, so the caller
  // carries on with the rest of the plan. A failed membership step returns false.
  EXPECT_TRUE(complete_reconnect_resubscribe(s, plan[0], false));  // parked, the plan goes on
  EXPECT_TRUE(s.resubscribe_retry.contains(kA));
  EXPECT_FALSE(complete_reconnect_resubscribe(s, plan[1], false));

  // While the relay rate-limits, everything is parked until the gate.
  BgState gated = s;
  gated.resubscribe_retry.clear();
  gated.filters[kB] = {std::nullopt, false};
  // A 30 s gate, scaled by 0.8, lasts 24 s. While it holds, the plan is empty and each
  // subscription is recorded as pending until kNow + 24s.
  gated.set_rate_limit_gate(30, kNow, kWhole);
  EXPECT_TRUE(plan_resubscription(gated, true, kAgent, kNow, 1700000000).empty());
  EXPECT_EQ(gated.rate_limited_pending.size(), 2u);
  EXPECT_EQ(gated.rate_limited_pending[kA], kNow + 24s);
  EXPECT_TRUE(gated.membership_resub_pending);
  EXPECT_TRUE(gated.observer_control_resub_pending);
}

}  // namespace
