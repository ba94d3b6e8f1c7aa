// The observer hub: numbering, the replay ring, fan-out and the event record.
#include <gtest/gtest.h>

#include "tessary_pruv_acp/observer/hub.hpp"

namespace {

using namespace tessary_pruv_acp::observer;
using platform::json;
using namespace std::chrono_literals;
using Recv = platform::async::BroadcastRecvError;

// Builds an in-process hub whose clock always returns the same instant. Every event's timestamp is
// then the fixed string the record tests expect.
ObserverHandle fixed_hub() {
  return ObserverHandle::in_process([] { return std::chrono::system_clock::time_point{1772373909s + 870ms}; });
}

// The ring keeps 1000 events. After 1001 emits numbered from 1, seq 1 has been dropped, which
// leaves seqs 2 through 1001 in emission order.
TEST(ObserverHub, NumbersEventsAndKeepsTheNewestThousand) {
  auto hub = fixed_hub();
  EXPECT_TRUE(hub.snapshot().empty());
  for (int i = 0; i < 1001; ++i) hub.emit("turn_liveness", 0, {}, json::object());
  auto ring = hub.snapshot();
  ASSERT_EQ(ring.size(), 1000u);
  EXPECT_EQ(ring.front().seq, 2u);
  EXPECT_EQ(ring.back().seq, 1001u);
}

TEST(ObserverHub, SubscribersSeeOnlyLaterEventsAndAreToldWhatTheyLost) {
  auto hub = fixed_hub();
  hub.emit("harness_started", std::nullopt, {}, json::object());
  // A subscriber starts empty even though one event was emitted before it subscribed. That earlier
  // event can be reached only through snapshot().
  auto rx = hub.subscribe();
  EXPECT_EQ(rx.try_recv().error().kind, Recv::Kind::Empty);
  hub.emit("turn_started", 1, {}, json::object());
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 2u);
  EXPECT_EQ(hub.snapshot().front().kind, "harness_started");  // the early one is in the ring only

  // The subscription buffers 1024 events. After seq 2 was read, seqs 3 to 1031 arrive and the five
  // oldest, 3 to 7, are overwritten. The next read reports Lagged with a count of 5, and the read
  // after that yields seq 8.
  for (int i = 0; i < 1024 + 5; ++i) hub.emit("acp_read", 0, {}, json::object());
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, Recv::Kind::Lagged);
  EXPECT_EQ(lag.error().lagged, 5u);
  EXPECT_EQ(rx.try_recv()->seq, 3u + 5u);
}

TEST(ObserverHub, EventRecordHasItsFixedMemberOrder) {
  auto hub = fixed_hub();
  // The upper-case channel UUID is written in lower case. The turn context fills sessionId, turnId
  // and startedAt.
  hub.emit("session_resolved", 3, context_for_turn(tessary_pruv_sdk::Uuid::parse("0F2C9D4E-1A2B-4C3D-8E9F-0A1B2C3D4E5F"),
                                                   "s-1", "t-1", "2026-03-01T14:00:00Z"),
           {{"sessionId", "s-1"}, {"isNewSession", true}});
  // With no context, the four context members are written as null while startedAt is left out
  // entirely. Payload keys come out sorted (a before b), multi-byte text stays raw UTF-8, and only
  // the newline is escaped.
  hub.emit("harness_started", std::nullopt, {}, {{"b", 1}, {"a", "\xC3\xA9\n"}});
  const auto ring = hub.snapshot();
  EXPECT_EQ(ring[0].to_json(),
            R"({"seq":1,"timestamp":"2026-03-01T14:05:09.870+00:00","kind":"session_resolved","agentIndex":3,)"
            R"("channelId":"0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f","sessionId":"s-1","turnId":"t-1",)"
            R"("startedAt":"2026-03-01T14:00:00Z","payload":{"isNewSession":true,"sessionId":"s-1"}})");
  EXPECT_EQ(ring[1].to_json(),
            "{\"seq\":2,\"timestamp\":\"2026-03-01T14:05:09.870+00:00\",\"kind\":\"harness_started\","
            "\"agentIndex\":null,\"channelId\":null,\"sessionId\":null,\"turnId\":null,"
            "\"payload\":{\"a\":\"\xC3\xA9\\n\",\"b\":1}}");
}

TEST(ObserverHub, TimestampsCarryOnlyTheFractionDigitsTheyNeed) {
  const auto base = std::chrono::system_clock::time_point{1772373909s};
  struct Case {
    std::chrono::nanoseconds fraction;
    const char* text;
  };
  // Fraction digits come in groups of three: none for a whole second, three for 870 ms, six for
  // 870001 microseconds and nine for a single nanosecond.
  for (const auto& c : {Case{0ns, "2026-03-01T14:05:09+00:00"}, Case{870ms, "2026-03-01T14:05:09.870+00:00"},
                        Case{870001us, "2026-03-01T14:05:09.870001+00:00"},
                        Case{1ns, "2026-03-01T14:05:09.000000001+00:00"}})
    EXPECT_EQ(format_observer_timestamp(base + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.fraction)),
              c.text);
}

TEST(ObserverHub, HarnessEventsCarryNoSecrets) {
  auto hub = fixed_hub();
  const std::string nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
  // The key is passed both as an agent argument and inside an error text. It must not reach any
  // event's JSON by either route.
  emit_harness_started(hub, "ws://relay", "tessary-pruv-agent", {"--key", nsec}, 2);
  emit_runtime_lifecycle(hub, "n-1", "ab", "ws://relay", "failed", "spawn failed: " + nsec);
  emit_runtime_lifecycle(hub, "n-1", "ab", "ws://relay", "ready", std::nullopt);
  // A null hub handle makes this call emit nothing, which is why four calls leave three events in
  // the ring.
  emit_runtime_lifecycle(std::nullopt, "n-1", "ab", "ws://relay", "ready", std::nullopt);
  const auto ring = hub.snapshot();
  ASSERT_EQ(ring.size(), 3u);
  for (const auto& e : ring) EXPECT_EQ(e.to_json().find("nsec1"), std::string::npos) << e.to_json();
  // The harness event reports the parallelism it was given and sets relayObserver to true.
  EXPECT_EQ(ring[0].payload["parallelism"], 2);
  EXPECT_EQ(ring[0].payload["relayObserver"], true);
  // A lifecycle event without an error still carries an explicit null error member.
  EXPECT_EQ(ring[2].payload, (json{{"pubkey", "ab"}, {"relayUrl", "ws://relay"}, {"startNonce", "n-1"},
                                   {"lifecycle", "ready"}, {"error", nullptr}}));
}

}  // namespace
