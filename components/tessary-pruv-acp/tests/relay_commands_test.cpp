// Relay commands on a live connection, their recorded intent, and the paced
// drain of rate-limited work, step by step on virtual time.
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "tessary_pruv_acp/relay/commands.hpp"

namespace {

using namespace tessary_pruv_acp::relay;
using namespace std::chrono_literals;
using config_test::LogCapture;
using RC = RelayCommand;

const ChannelId kA = *ChannelId::parse("0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
const ChannelId kB = *ChannelId::parse("1f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
const Instant kNow = Instant{} + 1000h;
const WallTime kWhole = WallTime{std::chrono::seconds(1772373909)};  // jitter factor 0.8
const nostr::Keys kKeys = nostr::Keys::generate();

CommandContext at(Instant now) { return {std::string(64, 'a'), now, 1700000000}; }

nostr::Event event_of_kind(std::uint16_t kind, std::int64_t created_at = 1) {
  return nostr::sign_event({kind, {}, ""}, kKeys, created_at);
}

// Runs one command on a connection whose writes succeed or fail.
struct Run {
  bool keep;
  std::optional<std::string> written;
};
Run run(BgState& s, RC command, bool write_ok = true, Instant now = kNow) {
  auto step = begin_connected_command(s, command, at(now));
  if (!step.write) return {true, std::nullopt};
  return {finish_connected_command(s, std::move(command), step, write_ok), step.frame};
}

TEST(RelayCommands, SubscribeSendsOrRecordsIntent) {
  BgState s;
  s.startup_watermark = 5000;
  auto r = run(s, {RC::Subscribe{kA, {std::nullopt, false}, std::nullopt}});
  EXPECT_TRUE(r.keep);
  ASSERT_TRUE(r.written);
  EXPECT_NE(r.written->find("\"since\":4995"), std::string::npos);  // from the start-up watermark
  EXPECT_EQ(s.subscriptions[kA], "ch-" + kA.to_string());

  // A failed REQ keeps the intent and asks for a new connection.
  LogCapture log;
  auto failed = run(s, {RC::Subscribe{kB, {std::vector<std::uint32_t>{9}, true}, 7000}}, false);
  EXPECT_FALSE(failed.keep);
  EXPECT_EQ(s.subscriptions[kB], "ch-" + kB.to_string());
  EXPECT_EQ(s.initial_since[kB], 7000);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"subscribe REQ failed for channel " + kB.to_string() +
                                     " — recording intent for reconnect"});
}

TEST(RelayCommands, WhileRateGatedNothingIsSent) {
  BgState s;
  s.set_rate_limit_gate(30, kNow, kWhole);  // until kNow + 24 s
  // Two subscribes for one channel: the later filter wins, the first since stays.
  EXPECT_FALSE(run(s, {RC::Subscribe{kA, {std::nullopt, false}, 100}}).written);
  EXPECT_FALSE(run(s, {RC::Subscribe{kA, {std::vector<std::uint32_t>{9}, false}, 200}}).written);
  EXPECT_EQ(s.rate_limited_pending.size(), 1u);
  EXPECT_EQ(s.rate_limited_pending[kA], kNow + 24s);
  EXPECT_EQ(s.filters[kA].kinds, std::vector<std::uint32_t>{9});
  EXPECT_EQ(s.initial_since[kA], 100);

  EXPECT_FALSE(run(s, {RC::SubscribeMembership{}}).written);
  EXPECT_TRUE(s.membership_wanted && s.membership_resub_pending);
  EXPECT_FALSE(run(s, {RC::SubscribeObserverControl{}}).written);
  EXPECT_TRUE(s.observer_control_wanted && s.observer_control_resub_pending);

  // A typing event is dropped for good; an observer frame is parked.
  EXPECT_FALSE(run(s, {RC::PublishEvent{event_of_kind(20002)}}).written);
  EXPECT_FALSE(run(s, {RC::PublishEvent{event_of_kind(24200)}}).written);
  EXPECT_EQ(s.gated_observer_frames.size(), 1u);

  // With the gate open, a new frame still queues behind the parked one.
  EXPECT_FALSE(run(s, {RC::PublishEvent{event_of_kind(24200, 2)}}, true, kNow + 25s).written);
  EXPECT_EQ(s.gated_observer_frames.size(), 2u);
  EXPECT_EQ(s.gated_observer_frames.back().created_at, 2);
}

TEST(RelayCommands, PublishUnsubscribeAndWatermark) {
  BgState s;
  auto frame = event_of_kind(24200);
  auto sent = run(s, {RC::PublishEvent{frame}});
  EXPECT_EQ(sent.written, "[\"EVENT\"," + frame.to_json() + "]");
  EXPECT_EQ(s.observer_in_flight.size(), 1u);
  EXPECT_TRUE(run(s, {RC::PublishEvent{event_of_kind(24200, 3)}}, false).keep);  // failed: parked, connection kept
  EXPECT_EQ(s.gated_observer_frames.size(), 1u);
  EXPECT_TRUE(run(s, {RC::PublishEvent{event_of_kind(20001)}}, false).keep);

  // Unsubscribing a channel never subscribed sends nothing but clears its state.
  s.last_seen[kB] = 10;
  EXPECT_FALSE(run(s, {RC::Unsubscribe{kB}}).written);
  EXPECT_FALSE(s.last_seen.contains(kB));
  run(s, {RC::Subscribe{kA, {std::nullopt, false}, 100}});
  EXPECT_EQ(run(s, {RC::Unsubscribe{kA}}).written, "[\"CLOSE\",\"ch-" + kA.to_string() + "\"]");
  EXPECT_TRUE(s.subscriptions.empty());

  run(s, {RC::SetStartupWatermark{900}});
  EXPECT_EQ(s.startup_watermark, 900);
  EXPECT_EQ(s.membership_since, 900);
  auto membership = run(s, {RC::SubscribeMembership{}});
  EXPECT_NE(membership.written->find("\"since\":895"), std::string::npos);
}

TEST(RelayCommands, IntentWithoutAConnection) {
  BgState s;
  apply_command_to_state(s, {RC::Subscribe{kA, {std::nullopt, true}, std::nullopt}}, 1234);
  EXPECT_EQ(s.initial_since[kA], 1234);
  apply_command_to_state(s, {RC::PublishEvent{event_of_kind(24200)}}, 0);
  apply_command_to_state(s, {RC::PublishEvent{event_of_kind(20002)}}, 0);
  EXPECT_EQ(s.gated_observer_frames.size(), 1u);
  apply_command_to_state(s, {RC::SubscribeMembership{}}, 0);
  apply_command_to_state(s, {RC::Reconnect{}}, 0);
  EXPECT_TRUE(s.membership_wanted);
  apply_command_to_state(s, {RC::Unsubscribe{kA}}, 0);
  EXPECT_FALSE(s.subscriptions.contains(kA));
  EXPECT_FALSE(s.initial_since.contains(kA));
}

// Runs one drain step; `ok` decides each write. Returns the kinds written
// (successfully or not) and the next deadline.
struct Step {
  std::vector<DrainItem::Kind> tried;
  std::optional<Instant> deadline;
};
Step drain(BgState& s, Instant now, const std::function<bool(const DrainItem&)>& ok = {}) {
  PacedDrainStep step(s, at(now));
  Step out;
  while (auto item = step.next()) {
    out.tried.push_back(item->kind);
    const bool written = ok ? ok(*item) : true;
    step.complete(std::move(*item), written);
  }
  out.deadline = step.next_deadline();
  return out;
}

TEST(RelayPacedDrain, OneItemPerStepAfterTheGate) {
  using K = DrainItem::Kind;
  BgState s;
  s.set_rate_limit_gate(30, kNow, kWhole);
  run(s, {RC::Subscribe{kA, {std::nullopt, false}, 100}});
  run(s, {RC::SubscribeMembership{}});
  run(s, {RC::PublishEvent{event_of_kind(24200)}});
  s.resubscribe_retry.insert(kB);  // kB has no filter: dropped when drained

  // Closed gate: nothing goes; the parked frame asks to be woken at the gate.
  auto closed = drain(s, kNow + 1s);
  EXPECT_TRUE(closed.tried.empty());
  EXPECT_EQ(closed.deadline, kNow + 24s);
  EXPECT_EQ(s.rate_limited_pending[kA], kNow + 24s);  // kB moved there too, with the gate
  EXPECT_EQ(s.rate_limited_pending[kB], kNow + 24s);

  Instant now = kNow + 24s;
  std::vector<K> order;
  for (int i = 0; i < 6; ++i) {
    auto step = drain(s, now);
    order.insert(order.end(), step.tried.begin(), step.tried.end());
    if (!step.deadline) break;
    EXPECT_EQ(*step.deadline, now + 125ms);
    now = *step.deadline;
  }
  EXPECT_EQ(order, (std::vector<K>{K::Membership, K::RateLimitedChannel, K::ObserverFrame}));
  EXPECT_TRUE(s.rate_limited_pending.empty());
  EXPECT_FALSE(s.membership_resub_pending);
  EXPECT_EQ(s.observer_in_flight.size(), 1u);
}

TEST(RelayPacedDrain, FailuresWaitOrMoveOn) {
  using K = DrainItem::Kind;
  LogCapture log;
  BgState s;
  s.filters[kA] = {std::nullopt, false};
  s.rate_limited_pending[kA] = kNow;
  s.observer_control_resub_pending = true;
  s.park_gated_observer_frame(event_of_kind(24200));

  // The observer-control REQ and the channel fail: the frame still goes in
  // this step (the budget was not spent); the channel waits 5 s.
  auto step = drain(s, kNow, [](const DrainItem& i) { return i.kind == K::ObserverFrame; });
  EXPECT_EQ(step.tried, (std::vector<K>{K::ObserverControl, K::RateLimitedChannel, K::ObserverFrame}));
  EXPECT_EQ(s.rate_limited_pending[kA], kNow + 5s);
  EXPECT_TRUE(s.observer_control_resub_pending);
  EXPECT_NE(std::find(log.messages().begin(), log.messages().end(),
                      "drain_rate_limited_pending: REQ failed for channel " + kA.to_string() +
                          " — re-queued with +5s penalty"),
            log.messages().end());
  // Not yet due: only the observer-control REQ is tried again.
  EXPECT_EQ(drain(s, kNow + 4s).tried, std::vector<K>{K::ObserverControl});
  EXPECT_EQ(drain(s, kNow + 5s).tried, std::vector<K>{K::RateLimitedChannel});

  // A frame that cannot be sent goes back to the front and stops the step.
  s.park_gated_observer_frame(event_of_kind(24200, 7));
  s.park_gated_observer_frame(event_of_kind(24200, 8));
  auto stuck = drain(s, kNow + 6s, [](const DrainItem&) { return false; });
  EXPECT_EQ(stuck.tried, std::vector<K>{K::ObserverFrame});
  EXPECT_EQ(s.gated_observer_frames.front().created_at, 7);
  EXPECT_EQ(stuck.deadline, kNow + 6s + 125ms);
}

TEST(RelayPacedDrain, LostFramesAreReportedOnceTheQueueEmpties) {
  LogCapture log;
  BgState s;
  for (int i = 0; i < 258; ++i) s.park_gated_observer_frame(event_of_kind(24200, i));
  EXPECT_EQ(s.observer_frames_dropped, 2u);
  Instant now = kNow;
  while (auto deadline = drain(s, now).deadline) now = *deadline;
  EXPECT_EQ(s.observer_in_flight.size(), 256u);
  EXPECT_EQ(now, kNow + 256 * 125ms);
  EXPECT_EQ(s.observer_frames_dropped, 0u);
  EXPECT_EQ(log.messages().back(), "observer frames lost to gated-queue overflow");
  EXPECT_EQ(log.records().back().fields, " observer_frames_dropped=2");
}

}  // namespace
