// Owner control frames: the checks in order (signature, owner, freshness,
// replay, decryption), the two controls and their answers.
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "observer_test_support.hpp"
#include "tessary_pruv_acp/observer/control.hpp"

namespace {

using namespace tessary_pruv_acp::observer;
using namespace observer_test;
using platform::json;
using config_test::LogCapture;

// Fixed receive time passed to the handler as "now"; frames within 300 s either side of it are
// fresh.
constexpr std::int64_t kNow = 1772373909;
// Every answer must come back on this lowercase id, even when a frame names the channel in upper
// case.
const std::string kChannel = "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";

struct Outcome {
  std::vector<json> answers;  // control_result payloads
  std::vector<std::string> warnings;
  FakePool pool;
};

// Runs one frame through the handler against an in-process observer hub and collects its answers
// and log lines. A caller may pass its own replay guard so consecutive frames share replay state;
// the pool is copied back so its counters can be read.
Outcome handle(const nostr::Event& frame, FakePool pool = {}, ControlReplayGuard* guard = nullptr) {
  LogCapture log;
  logging::set_filter("tessary_pruv_acp=debug");
  auto hub = ObserverHandle::in_process();
  ControlReplayGuard own;
  handle_relay_observer_control_event(agent(), frame, pool, hub, owner().public_key().to_hex(), kNow,
                                      guard ? *guard : own);
  Outcome out;
  // Each answer must be a channel-level control_result with no agent index.
  for (const auto& e : hub.snapshot()) {
    EXPECT_EQ(e.kind, "control_result");
    EXPECT_EQ(e.agent_index, std::nullopt);
    EXPECT_EQ(e.channel_id, kChannel);
    out.answers.push_back(e.payload);
  }
  out.warnings = log.messages();
  out.pool = pool;
  // Restores the default filter so the debug level does not leak into other tests.
  logging::set_filter(logging::kDefaultLogFilter);
  return out;
}

// Each bad frame must produce exactly one warning, the first check it fails, and no answer or
// cancel.
TEST(ObserverControl, FramesAreCheckedInOrder) {
  struct Case {
    const char* name;
    nostr::Event frame;
    std::string warning;  // empty: handled
  };
  const json cancel = {{"type", "cancel_turn"}, {"channelId", kChannel}};
  auto tampered = control_frame(owner(), cancel, kNow);
  // Changes one content character while keeping the signature, so verification fails.
  tampered.content[10] = tampered.content[10] == 'A' ? 'B' : 'A';
  auto bad_sig = control_frame(owner(), cancel, kNow);
  // Flips the lowest bit of the first signature byte.
  bad_sig.sig[0] ^= 1;
  const std::vector<Case> cases = {
      {"fresh", control_frame(owner(), cancel, kNow), ""},
      {"300 s old", control_frame(owner(), cancel, kNow - 300), ""},
      {"300 s ahead", control_frame(owner(), cancel, kNow + 300), ""},
      {"301 s old", control_frame(owner(), cancel, kNow - 301),
       "observer control frame outside freshness window — dropping"},
      {"301 s ahead", control_frame(owner(), cancel, kNow + 301),
       "observer control frame outside freshness window — dropping"},
      {"stranger", control_frame(stranger(), cancel, kNow), "observer control frame from non-owner — dropping"},
      {"tampered content", tampered, "observer control frame failed signature verification"},
      {"bad signature", bad_sig, "observer control frame failed signature verification"},
      {"not for us", control_frame(owner(), cancel, kNow, stranger().public_key()),
       "failed to decrypt observer control frame: "},
  };
  for (const auto& c : cases) {
    FakePool pool;
    // A running turn makes an accepted cancel answer "sent" with one cancel.
    pool.turn_running = true;
    auto out = handle(c.frame, pool);
    if (c.warning.empty()) {
      EXPECT_EQ(out.answers, std::vector<json>{(json{{"type", "cancel_turn"}, {"status", "sent"}})}) << c.name;
      EXPECT_EQ(out.pool.cancels, 1) << c.name;
    } else {
      EXPECT_TRUE(out.answers.empty()) << c.name;
      EXPECT_EQ(out.pool.cancels, 0) << c.name;
      ASSERT_EQ(out.warnings.size(), 1u) << c.name;
      EXPECT_TRUE(out.warnings[0].starts_with(c.warning)) << c.name << ": " << out.warnings[0];
    }
  }
}

// The same frame twice through one guard: handled once, then dropped as a replay.
TEST(ObserverControl, AReplayedFrameIsIgnored) {
  ControlReplayGuard guard;
  FakePool pool;
  pool.turn_running = true;
  const auto frame = control_frame(owner(), {{"type", "cancel_turn"}, {"channelId", kChannel}}, kNow);
  EXPECT_EQ(handle(frame, pool, &guard).pool.cancels, 1);
  auto again = handle(frame, pool, &guard);
  EXPECT_EQ(again.pool.cancels, 0);
  EXPECT_EQ(again.warnings, std::vector<std::string>{"observer control frame replayed — dropping"});
}

TEST(ObserverControl, ReplayGuardStaysBounded) {
  ControlReplayGuard guard(3);
  // Ids differ only in their first byte.
  auto id = [](std::uint8_t n) {
    nostr::EventId e{};
    e[0] = n;
    return e;
  };
  // Arguments are the id, the frame's created_at and the current time.
  for (std::uint8_t n = 0; n < 3; ++n) EXPECT_TRUE(guard.first_time(id(n), kNow + n, kNow));
  EXPECT_FALSE(guard.first_time(id(1), kNow + 1, kNow));
  EXPECT_TRUE(guard.first_time(id(9), kNow, kNow));  // full: the oldest (id 0) goes
  EXPECT_EQ(guard.size(), 3u);
  // Id 0 was evicted, so it counts as new again.
  EXPECT_TRUE(guard.first_time(id(0), kNow, kNow));
  // Entries that left the freshness window are dropped.
  EXPECT_TRUE(guard.first_time(id(7), kNow + 1000, kNow + 1000));
  // At now = kNow + 1000 the earlier entries, created between kNow and kNow + 2, fall outside the
  // window, leaving only id 7.
  EXPECT_EQ(guard.size(), 1u);
}

TEST(ObserverControl, ControlsAndTheirAnswers) {
  struct Case {
    const char* name;
    json control;
    bool turn_running;
    bool signal_ok;
    SwitchOutcome idle;
    std::optional<json> answer;
    std::string log;
  };
  // An upper-case channel id is accepted; handle() checks the answer carries the lowercase form.
  const std::string upper = "0F2C9D4E-1A2B-4C3D-8E9F-0A1B2C3D4E5F";
  // cancel_turn answers from the signal result; switch_model with a running turn answers "sent" or
  // "turn_ending", and without one reports the pool's idle SwitchOutcome; malformed frames get no
  // answer, only a log line.
  const std::vector<Case> cases = {
      {"cancel sent", {{"type", "cancel_turn"}, {"channelId", kChannel}}, true, true, SwitchOutcome::NoSession,
       json{{"type", "cancel_turn"}, {"status", "sent"}}, ""},
      {"cancel, signal taken", {{"type", "cancel_turn"}, {"channelId", kChannel}}, true, false,
       SwitchOutcome::NoSession, json{{"type", "cancel_turn"}, {"status", "no_active_turn"}}, ""},
      {"cancel, bad channel", {{"type", "cancel_turn"}, {"channelId", "general"}}, true, true,
       SwitchOutcome::NoSession, std::nullopt, "observer cancel_turn control frame missing valid channelId"},
      {"switch sent", {{"type", "switch_model"}, {"channelId", upper}, {"modelId", "m2"}}, true, true,
       SwitchOutcome::NoSession, json{{"type", "switch_model"}, {"status", "sent"}, {"modelId", "m2"}}, ""},
      {"switch, turn ending", {{"type", "switch_model"}, {"channelId", kChannel}, {"modelId", "m2"}}, true, false,
       SwitchOutcome::Switched, json{{"type", "switch_model"}, {"status", "turn_ending"}, {"modelId", "m2"}}, ""},
      {"switch idle", {{"type", "switch_model"}, {"channelId", kChannel}, {"modelId", "m2"}}, false, true,
       SwitchOutcome::Switched, json{{"type", "switch_model"}, {"status", "switched"}, {"modelId", "m2"}}, ""},
      {"switch unsupported", {{"type", "switch_model"}, {"channelId", kChannel}, {"modelId", "m2"}}, false, true,
       SwitchOutcome::UnsupportedModel,
       json{{"type", "switch_model"}, {"status", "unsupported_model"}, {"modelId", "m2"}}, ""},
      {"switch, no session", {{"type", "switch_model"}, {"channelId", kChannel}, {"modelId", "m2"}}, false, true,
       SwitchOutcome::NoSession, json{{"type", "switch_model"}, {"status", "no_active_turn"}, {"modelId", "m2"}},
       ""},
      {"switch without model", {{"type", "switch_model"}, {"channelId", kChannel}}, false, true,
       SwitchOutcome::Switched, std::nullopt, "observer switch_model control frame missing modelId"},
      {"unknown type", {{"type", "reboot"}, {"channelId", kChannel}}, true, true, SwitchOutcome::Switched,
       std::nullopt, "ignoring unknown observer control frame"},
      {"not an object", json::array({1}), true, true, SwitchOutcome::Switched, std::nullopt,
       "ignoring unknown observer control frame"},
  };
  for (const auto& c : cases) {
    FakePool pool;
    pool.turn_running = c.turn_running;
    pool.signal_ok = c.signal_ok;
    // The outcome the fake pool gives when asked to switch an idle channel.
    pool.idle = c.idle;
    auto out = handle(control_frame(owner(), c.control, kNow), pool);
    if (c.answer) {
      EXPECT_EQ(out.answers, std::vector<json>{*c.answer}) << c.name;
    } else {
      EXPECT_TRUE(out.answers.empty()) << c.name;
    }
    if (!c.log.empty()) EXPECT_EQ(out.warnings, std::vector<std::string>{c.log}) << c.name;
    // An idle switch is attempted once only when no turn runs and the frame was answered.
    if (!c.turn_running && c.answer) EXPECT_EQ(out.pool.idle_switches, 1) << c.name;
    if (c.turn_running) EXPECT_EQ(out.pool.idle_switches, 0) << c.name;
  }
}

}  // namespace
