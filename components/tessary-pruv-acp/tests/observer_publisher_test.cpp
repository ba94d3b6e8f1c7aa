// The publisher's decisions: chunk coalescing, the size budget and pacing on
// virtual time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config_test_support.hpp"
#include "observer_test_support.hpp"
#include "tessary_pruv_acp/observer/publisher.hpp"

namespace {

using namespace tessary_pruv_acp::observer;
using platform::json;
using namespace std::chrono_literals;

// Builds an acp_read event that carries a session/update text chunk. The message_id and the update
// kind decide which run the chunk joins. The timestamp "t<seq>" shows which chunk's timestamp
// survives a merge.
ObserverEvent chunk(std::uint64_t seq, std::string message_id, std::string text,
                    std::string kind = "agent_message_chunk") {
  ObserverEvent e;
  e.seq = seq;
  e.timestamp = "t" + std::to_string(seq);
  e.kind = "acp_read";
  e.agent_index = 0;
  e.channel_id = "c";
  e.session_id = "s";
  e.turn_id = "t";
  e.payload = {{"method", "session/update"},
               {"params", {{"sessionId", "s"},
                           {"update", {{"sessionUpdate", kind},
                                       {"messageId", message_id},
                                       {"content", {{"type", "text"}, {"text", text}}}}}}}};
  return e;
}

// A non-chunk event with an empty payload, used to force the coalescer to flush.
ObserverEvent plain(std::uint64_t seq) {
  ObserverEvent e;
  e.seq = seq;
  e.kind = "turn_completed";
  e.payload = json::object();
  return e;
}

std::string text_of(const ObserverEvent& e) { return e.payload["params"]["update"]["content"]["text"]; }

std::vector<std::uint64_t> seqs(const std::vector<ObserverEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

// Nothing is released while the run is open. flush() then yields one event with the texts joined
// in order, carrying the last chunk's seq and timestamp.
TEST(ObserverCoalescer, ChunksOfOneMessageBecomeOneEvent) {
  ObserverChunkCoalescer c;
  EXPECT_TRUE(c.ingest(chunk(1, "m1", "Hel")).empty());
  EXPECT_TRUE(c.ingest(chunk(2, "m1", "lo")).empty());
  auto out = c.flush();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text_of(out[0]), "Hello");
  EXPECT_EQ(out[0].seq, 2u);
  EXPECT_EQ(out[0].timestamp, "t2");
  EXPECT_TRUE(c.empty());
}

TEST(ObserverCoalescer, RunsAreKeptApartAndFlushedInTheOrderTheyBegan) {
  ObserverChunkCoalescer c;
  c.ingest(chunk(1, "m1", "a"));
  c.ingest(chunk(2, "m2", "x"));
  c.ingest(chunk(3, "m1", "b"));
  c.ingest(chunk(4, "m1", "t", "agent_thought_chunk"));  // another update kind: another run
  // Runs keyed by message and update kind stay separate. The non-chunk event first flushes every
  // open run in the order each began: m1 at seq 1, m2 at 2, the thought at 4. Each run carries its
  // last seq, and the plain event follows, giving 3, 2, 4, 5.
  auto out = c.ingest(plain(5));  // a non-chunk event flushes first
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(seqs(out), (std::vector<std::uint64_t>{3, 2, 4, 5}));
  EXPECT_EQ(text_of(out[0]), "ab");
  EXPECT_EQ(text_of(out[1]), "x");
}

TEST(ObserverCoalescer, ARunThatWouldReachTheLimitFlushesEverything) {
  ObserverChunkCoalescer c;
  c.ingest(chunk(1, "m1", std::string(59999, 'a')));
  c.ingest(chunk(2, "m2", "other"));
  // Adding 1 byte to the 59999-byte m1 run would make 60000, which is not below the limit. Both
  // open runs go out (seqs 1 and 2), and "b" opens a fresh run.
  auto out = c.ingest(chunk(3, "m1", "b"));  // 59999 + 1 = 60000: not below the limit
  EXPECT_EQ(seqs(out), (std::vector<std::uint64_t>{1, 2}));
  auto rest = c.flush();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(text_of(rest[0]), "b");
}

TEST(ObserverCoalescer, EventsThatAreNotTextChunksPassThrough) {
  ObserverChunkCoalescer c;
  auto no_text = chunk(1, "m1", "a");
  no_text.payload["params"]["update"]["content"] = {{"type", "image"}};
  // A chunk whose content is not text, and an update such as tool_call, is returned at once rather
  // than held.
  EXPECT_EQ(seqs(c.ingest(no_text)), std::vector<std::uint64_t>{1});
  auto other_update = chunk(2, "m1", "a", "tool_call");
  EXPECT_EQ(seqs(c.ingest(other_update)), std::vector<std::uint64_t>{2});
}

TEST(ObserverBudget, LeafShrinkThresholds) {
  struct Case {
    std::string text;
    bool shrinks;
  };
  const std::string e_acute = "\xC3\xA9";
  std::string wide;
  // Over the threshold, 6200 bytes of two-byte characters must shrink just as ASCII text does.
  for (int i = 0; i < 3100; ++i) wide += e_acute;  // 6200 bytes, cut points inside characters
  // With 3000-byte ends, 6024 bytes elide 24 bytes against a 23-byte marker, so the text shrinks.
  // At 6023 bytes, eliding 23 saves nothing, so the text stays as it is.
  for (const auto& c : {Case{"", false}, Case{std::string(6000, 'a'), false}, Case{std::string(6023, 'a'), false},
                        Case{std::string(6024, 'a'), true}, Case{wide, true}})
    EXPECT_EQ(leaf_shrinks(c.text), c.shrinks) << c.text.size();
}

TEST(ObserverBudget, TheLongestTextIsCutToItsEnds) {
  ObserverEvent e = plain(1);
  e.payload = {{"big", std::string(3000, 'h') + std::string(60000, 'm') + std::string(3000, 't')},
               {"small", "keep"},
               {"other", std::string(4000, 'o')}};
  // Only the longest string is cut. Its 66000 bytes become the first and last 3000 bytes around a
  // marker naming the 60000 bytes removed. That is enough to fit, so the 4000-byte and short
  // strings are untouched.
  fit_observer_event_to_budget(e);
  EXPECT_LT(e.to_json().size(), kEventBudget);
  EXPECT_EQ(e.payload["big"], std::string(3000, 'h') + "\xE2\x80\xA6[elided 60000 bytes]\xE2\x80\xA6" +
                                  std::string(3000, 't'));
  EXPECT_EQ(e.payload["small"], "keep");
  EXPECT_EQ(e.payload["other"], std::string(4000, 'o'));

  // Already within the budget: untouched.
  ObserverEvent small = plain(2);
  // A 60000-byte text on its own fits the budget, so nothing is cut.
  small.payload = {{"x", std::string(60000, 'x')}};
  fit_observer_event_to_budget(small);
  EXPECT_EQ(small.payload["x"], std::string(60000, 'x'));
}

TEST(ObserverBudget, CutsRespectCharacterBoundaries) {
  ObserverEvent e = plain(1);
  std::string text = "a";
  // The text is 1 + 35000*3 = 105001 bytes. A 3000-byte head would end inside a three-byte
  // character; the last boundary is at 1 + 999*3 = 2998. The head is pulled back to 2998 bytes and
  // the record still parses.
  for (int i = 0; i < 35000; ++i) text += "\xE2\x82\xAC";  // euro signs after one ASCII byte
  e.payload = {{"t", text}};
  fit_observer_event_to_budget(e);
  const std::string cut = e.payload["t"];
  EXPECT_LT(e.to_json().size(), kEventBudget);
  EXPECT_TRUE(platform::parse(e.to_json()).has_value());
  EXPECT_EQ(cut.substr(0, 2998), text.substr(0, 2998));  // head ends on a boundary at or below 3000
}

TEST(ObserverBudget, ManySmallTextsAreElidedAsAWhole) {
  ObserverEvent e = plain(1);
  e.kind = "acp_read";
  json many = json::array();
  // Twelve 6000-byte strings total 72000 bytes, which is over the budget. Each string is below the
  // length where cutting saves anything, so the whole payload is replaced by a note naming the
  // kind and the compact payload's original size.
  for (int i = 0; i < 12; ++i) many.push_back(std::string(6000, 'x'));
  e.payload = {{"items", many}};
  const auto original = platform::dump(e.payload).size();
  fit_observer_event_to_budget(e);
  EXPECT_EQ(e.payload, (json{{"elided", "acp_read payload too large"}, {"originalBytes", original}}));
}

TEST(ObserverPacer, SpacingAndTheSlidingMinute) {
  const Instant start{1000h};
  // The pacer is created at start, and its first slot is 167 ms later. A returned time means the
  // caller must wait until then; an empty result means the slot was taken.
  ObserverPublishPacer pacer(start);
  EXPECT_EQ(pacer.try_acquire(start), start + 167ms);
  auto now = start + 167ms;
  EXPECT_FALSE(pacer.try_acquire(now));
  // Spacing counts from the last slot that was taken, not from the refused call.
  EXPECT_EQ(pacer.try_acquire(now + 100ms), now + 167ms);
  // 89 more at the least spacing: 90 in about 15 s.
  for (int i = 0; i < 89; ++i) {
    now += 167ms;
    ASSERT_FALSE(pacer.try_acquire(now)) << i;
  }
  now += 167ms;
  const Instant oldest = start + 167ms;
  // Ninety slots were taken in about 15 s, which is the most allowed per sliding minute. The 91st
  // is allowed only when the oldest slot, at start + 167 ms, turns 60 s old.
  EXPECT_EQ(pacer.try_acquire(now), oldest + 60s);
  EXPECT_EQ(pacer.try_acquire(oldest + 60s - 1ns), oldest + 60s);
  // At exactly 60 s the oldest slot no longer counts.
  EXPECT_FALSE(pacer.try_acquire(oldest + 60s));
  // The window slides on: the second oldest turns 60 s old just as the
  // spacing allows the next one.
  EXPECT_EQ(pacer.try_acquire(oldest + 60s + 100ms), oldest + 60s + 167ms);
  EXPECT_FALSE(pacer.try_acquire(oldest + 60s + 167ms));
}

// A relay session that takes every frame at once and notes when.
struct RecordingPublisher final : RelayEventPublisher {
  explicit RecordingPublisher(platform::async::TimeSource& c) : clock(c) {}
  platform::async::TimeSource& clock;
  std::vector<std::pair<Instant, nostr::Event>> frames;
  platform::async::Task<std::expected<void, std::string>> publish_event(nostr::Event event) override {
    frames.emplace_back(clock.now(), std::move(event));
    co_return std::expected<void, std::string>{};
  }
  // The event record inside frame i, as the owner reads it.
  json opened(std::size_t i) const {
    auto plain = tessary_pruv_core::observer::decrypt_observer_payload(observer_test::owner(), frames.at(i).second);
    EXPECT_TRUE(plain);
    return plain ? *plain : json();
  }
};

class ObserverPublisherTask : public ::testing::Test {
 protected:
  // Spawns the publisher loop detached on io_. It makes progress only while the test drives the
  // virtual clock.
  void start() {
    in_ = {hub_, publisher_, observer_test::agent(), observer_test::owner().public_key()};
    boost::asio::co_spawn(io_, run_relay_observer_publisher(in_, clock_), boost::asio::detached);
  }
  bool run_until_published(std::size_t n) {
    return clock_.run_until(io_, [&] { return publisher_->frames.size() >= n; });
  }
  json chunk_payload(const std::string& text) { return chunk(0, "m1", text).payload; }

  platform::async::VirtualTime clock_;  // outlives the context and its coroutines
  boost::asio::io_context io_;
  ObserverHandle hub_ = ObserverHandle::in_process();
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>(clock_);
  // start() replaces these inputs with ones that include the recording publisher instead of null.
  ObserverPublisherInputs in_{hub_, nullptr, observer_test::agent(), observer_test::owner().public_key()};
};

TEST_F(ObserverPublisherTask, ReplaysThenMergesChunksAtTheTick) {
  const auto started = clock_.now();
  // This event is emitted before the task starts, so it is found by replaying the ring. It goes
  // out at the pacer's first slot, 167 ms in.
  hub_.emit("harness_started", std::nullopt, {}, {{"relayObserver", true}});
  start();
  ASSERT_TRUE(run_until_published(1));
  EXPECT_EQ(publisher_->frames[0].first, started + 167ms);
  EXPECT_EQ(publisher_->opened(0)["kind"], "harness_started");
  EXPECT_EQ(publisher_->frames[0].second.tags[2], (nostr::Tag{"frame", "telemetry"}));

  const ObserverContext ctx{"c", "s", "t", std::nullopt};
  hub_.emit("acp_read", 0, ctx, chunk_payload("Hel"));
  clock_.advance(io_, 100ms);
  hub_.emit("acp_read", 0, ctx, chunk_payload("lo"));
  // The two chunks (seqs 2 and 3) wait in the coalescer. turn_completed flushes them as one frame
  // with seq 3 and text "Hello", and its own frame follows at least 167 ms later.
  hub_.emit("turn_completed", 0, ctx, json::object());
  ASSERT_TRUE(run_until_published(3));
  const json merged = publisher_->opened(1);
  EXPECT_EQ(merged["seq"], 3);
  EXPECT_EQ(merged["payload"]["params"]["update"]["content"]["text"], "Hello");
  EXPECT_EQ(publisher_->opened(2)["kind"], "turn_completed");
  EXPECT_GE(publisher_->frames[2].first - publisher_->frames[1].first, 167ms);
  // The replayed event is not published a second time.
  clock_.advance(io_, 5s);
  EXPECT_EQ(publisher_->frames.size(), 3u);

  // A lone chunk waits for the next tick of the 500 ms timer.
  hub_.emit("acp_read", 0, ctx, chunk_payload("tail"));
  const auto emitted = clock_.now();
  ASSERT_TRUE(run_until_published(4));
  // The wait is bounded by one timer tick: the frame goes out at most 500 ms after the emit.
  EXPECT_LE(publisher_->frames[3].first - emitted, 500ms);
  EXPECT_EQ(publisher_->opened(3)["payload"]["params"]["update"]["content"]["text"], "tail");
}

TEST_F(ObserverPublisherTask, AtMostNinetyFramesAMinute) {
  start();
  // Queuing 95 events at once tests both limits: the spacing between neighbouring frames and the
  // 90-per-minute cap.
  for (int i = 0; i < 95; ++i) hub_.emit("turn_liveness", 0, {}, json::object());
  ASSERT_TRUE(run_until_published(95));
  const auto& f = publisher_->frames;
  for (std::size_t i = 1; i < f.size(); ++i) EXPECT_GE(f[i].first - f[i - 1].first, 167ms) << i;
  // The first 90 frames go out back to back at 167 ms, with 89 gaps in all. The 91st waits until
  // the first frame is a full minute old. Every later frame is at least 60 s after the one 90
  // places before it.
  EXPECT_EQ(f[89].first - f[0].first, 89 * 167ms);
  EXPECT_EQ(f[90].first, f[0].first + 60s);
  for (std::size_t i = 90; i < f.size(); ++i) EXPECT_GE(f[i].first - f[i - 90].first, 60s) << i;
}

TEST_F(ObserverPublisherTask, ALaggingSubscriptionIsReported) {
  config_test::LogCapture log;
  start();
  // Polling lets the task subscribe before the burst. Without it, the events would be read from
  // the replay ring instead of overflowing the subscription.
  io_.poll();  // the task subscribes and waits
  // 1100 events against a 1024-event subscription buffer lose the first 76. The log reports
  // dropped=76, and the first frame carries seq 77.
  for (int i = 0; i < 1100; ++i) hub_.emit("turn_liveness", 0, {}, json::object());
  ASSERT_TRUE(run_until_published(1));
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ(log.records()[0].message, "relay observer publisher lagged");
  EXPECT_EQ(log.records()[0].fields, " dropped=76");
  EXPECT_EQ(publisher_->opened(0)["seq"], 77);
}

}  // namespace
