// Observer frames against nostr-tools (tests/interop/core_peer.mjs): the
// owner's client opens our telemetry frames, and the control frames it seals
// are accepted only when signed by the owner and fresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config_test_support.hpp"
#include "observer_test_support.hpp"
#include "tessary_pruv_acp/observer/publisher.hpp"
#include "testsupport/paths.hpp"

namespace {

using namespace tessary_pruv_acp::observer;
using namespace observer_test;
using platform::json;

// Writes the request to a temp file, feeds that file to the Node peer script on standard input,
// and parses its standard output as JSON. A non-zero exit fails the test and yields an empty
// array, so the callers' size checks fail instead of parsing broken output.
json ask_peer(const json& request) {
  testsupport::TempDir dir;
  const auto input = dir.path() / "request.json";
  std::ofstream(input, std::ios::binary) << request.dump();
  const auto script = testsupport::source_dir() / "tests/interop/core_peer.mjs";
  auto result = testsupport::run_command("node '" + script.string() + "' < '" + input.string() + "'");
  EXPECT_EQ(result.status, 0) << result.out;
  return result.status == 0 ? json::parse(result.out) : json::array();
}

// Skips every test in this fixture when the nostr-tools package is not installed under the test
// node_modules directory.
class InteropObserverFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(testsupport::node_modules() / "nostr-tools"))
      GTEST_SKIP() << "tests/node_modules is not installed";
  }
};

TEST_F(InteropObserverFrames, TheOwnerOpensOurTelemetryFrames) {
  auto hub = ObserverHandle::in_process();
  ObserverPublisherInputs in{hub, nullptr, agent(), owner().public_key()};
  std::vector<ObserverEvent> events;
  ObserverEvent small;
  small.seq = 1;
  small.timestamp = "2026-03-01T14:05:09.870+00:00";
  small.kind = "turn_started";
  small.channel_id = "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
  // The small event holds nested arrays and multi-byte text. The big one below has a 70000-byte
  // text, which is over the event budget.
  small.payload = {{"source", "channel"}, {"triggeringEventIds", {"ab"}}, {"note", "caf\xC3\xA9 \xF0\x9F\x9A\x80"}};
  ObserverEvent big = small;
  big.seq = 2;
  big.kind = "acp_read";
  big.payload = {{"text", std::string(70000, 'x')}};
  json items = json::array();
  std::vector<std::string> expected;
  for (auto e : {small, big}) {
    auto frame = build_telemetry_frame(in, e, 1772373909);
    ASSERT_TRUE(frame) << frame.error();
    // The frame was built from the untrimmed copy, but the expected plaintext is the budgeted
    // record. The frame must therefore carry the trimmed form, not the 70000-byte original.
    fit_observer_event_to_budget(e);
    expected.push_back(e.to_json());
    // The owner's secret key goes to the peer so it can open the frame the way the owner's client
    // would.
    items.push_back({{"sk", owner().secret_key().to_secret_hex()}, {"event", json::parse(frame->to_json())}});
    EXPECT_EQ(frame->tags, (std::vector<nostr::Tag>{{"p", owner().public_key().to_hex()},
                                                    {"agent", agent().public_key().to_hex()},
                                                    {"frame", "telemetry"}}));
  }
  auto answers = ask_peer({{"op", "open_frames"}, {"items", items}});
  ASSERT_EQ(answers.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(answers[i].contains("error")) << answers[i];
    EXPECT_TRUE(answers[i]["valid"].get<bool>());
    EXPECT_EQ(answers[i]["plaintext"], expected[i]);
  }
  // The trimmed big record is below the budget, so the plaintext check above covered an event that
  // was actually cut.
  EXPECT_LT(expected[1].size(), kEventBudget);
}

TEST_F(InteropObserverFrames, ControlFramesFromTheOwnersClient) {
  const std::int64_t now = nostr::unix_now();
  const std::string control = R"({"type":"cancel_turn","channelId":"0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f"})";
  // Asks the peer to encrypt the cancel_turn control to the agent, sign it with signer at
  // created_at, and mark it as a control frame.
  auto seal = [&](const nostr::Keys& signer, std::int64_t created_at) {
    return json{{"sk", signer.secret_key().to_secret_hex()},
                {"recipient", agent().public_key().to_hex()},
                {"plaintext", control},
                {"frame", "control"},
                {"created_at", created_at}};
  };
  auto sealed = ask_peer({{"op", "seal_frames"},
                          {"items", {seal(owner(), now), seal(owner(), now - 301), seal(stranger(), now)}}});
  ASSERT_EQ(sealed.size(), 3u);
  std::vector<nostr::Event> frames;
  for (const auto& s : sealed) frames.push_back(*nostr::Event::from_json(s.dump()));
  // A stranger's frame that claims the owner as its author.
  nostr::Event forged = frames[2];
  // The forged frame keeps the stranger's id and signature but claims the owner's key. It must
  // fail signature verification instead of passing the owner check.
  forged.pubkey = owner().public_key();

  struct Case {
    const char* name;
    nostr::Event frame;
    int cancels;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"owner, fresh", frames[0], 1, ""},
      {"owner, stale", frames[1], 0, "observer control frame outside freshness window — dropping"},
      {"stranger", frames[2], 0, "observer control frame from non-owner — dropping"},
      {"forged author", forged, 0, "observer control frame failed signature verification"},
  };
  // Each case gets its own pool, replay guard and hub, so one case cannot affect the next. Only
  // the fresh owner frame cancels the running turn and records one hub event. Each rejected frame
  // logs exactly one warning and emits nothing.
  for (const auto& c : cases) {
    config_test::LogCapture log;
    FakePool pool;
    pool.turn_running = true;
    ControlReplayGuard seen;
    auto hub = ObserverHandle::in_process();
    handle_relay_observer_control_event(agent(), c.frame, pool, hub, owner().public_key().to_hex(), now, seen);
    EXPECT_EQ(pool.cancels, c.cancels) << c.name;
    if (c.warning.empty()) {
      EXPECT_TRUE(log.messages().empty()) << c.name;
      ASSERT_EQ(hub.snapshot().size(), 1u);
      EXPECT_EQ(hub.snapshot()[0].payload, (json{{"type", "cancel_turn"}, {"status", "sent"}}));
    } else {
      EXPECT_EQ(log.messages(), std::vector<std::string>{c.warning}) << c.name;
      EXPECT_TRUE(hub.snapshot().empty()) << c.name;
    }
  }
}

}  // namespace
