// Engram and observer payloads against nostr-tools (tests/interop/core_peer.mjs):
// the peer opens what we seal and seals what we open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tessary_pruv_core/engram.hpp"
#include "tessary_pruv_core/observer.hpp"
#include "testsupport/paths.hpp"

namespace {

using nlohmann::json;
using namespace tessary_pruv_core;

// Writes the request to a temporary file, runs the node peer script with that file as stdin, and
// parses its stdout as JSON. On a non-zero exit the failure is recorded and an empty array is
// returned, so callers then fail on their size checks.
json ask_peer(const json& request) {
  testsupport::TempDir dir;
  const auto input = dir.path() / "request.json";
  std::ofstream(input, std::ios::binary) << request.dump();
  const auto script = testsupport::source_dir() / "tests/interop/core_peer.mjs";
  auto result = testsupport::run_command("node '" + script.string() + "' < '" + input.string() + "'");
  EXPECT_EQ(result.status, 0) << result.out;
  return result.status == 0 ? json::parse(result.out) : json::array();
}

// Turns the event's own JSON text into a json value for embedding in a request.
json event_json(const nostr::Event& e) { return json::parse(e.to_json()); }

class InteropCoreNip44 : public ::testing::Test {
 protected:
  // Tests are skipped, not failed, when the peer library is not installed.
  void SetUp() override {
    if (!std::filesystem::exists(testsupport::node_modules() / "nostr-tools"))
      GTEST_SKIP() << "tests/node_modules is not installed";
  }
  // Each test gets fresh agent and owner keys.
  nostr::Keys agent_ = nostr::Keys::generate();
  nostr::Keys owner_ = nostr::Keys::generate();
};

TEST_F(InteropCoreNip44, PeerOpensOurEngrams) {
  // The bodies cover quotes and a newline, multibyte and control bytes, an absent value, and a
  // value that brings the plaintext close to its limit.
  const std::vector<engram::Body> bodies = {
      engram::Body::core("I review patches.\n\"carefully\""),
      engram::Body::memory("mem/plan/q3", std::string("ship \xf0\x9f\x9a\x80 \x01 caf\xc3\xa9")),
      engram::Body::memory("mem/old", std::nullopt),
      engram::Body::memory("mem/big", std::string(65535 - 30, 'x')),
  };
  json items = json::array();
  for (const auto& body : bodies) {
    auto event = engram::build_event(agent_, owner_.public_key(), body, 1700000000);
    ASSERT_TRUE(event) << event.error().message();
    // Read once by the owner and once by the agent itself.
    items.push_back({{"sk", owner_.secret_key().to_secret_hex()}, {"peer", agent_.public_key().to_hex()},
                     {"event", event_json(*event)}});
    items.push_back({{"sk", agent_.secret_key().to_secret_hex()}, {"peer", owner_.public_key().to_hex()},
                     {"event", event_json(*event)}});
  }
  auto answers = ask_peer({{"op", "open_engrams"}, {"items", items}});
  ASSERT_EQ(answers.size(), items.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    ASSERT_FALSE(a.contains("error")) << a;
    EXPECT_TRUE(a["valid"].get<bool>());
    EXPECT_EQ(a["plaintext"], bodies[i / 2].to_json_bytes());
    // The peer re-derives the d tag from the body's slug, and tags[0] is where build_event puts
    // the d tag.
    EXPECT_EQ(a["d_rederived"], items[i]["event"]["tags"][0][1]);
  }
}

TEST_F(InteropCoreNip44, WeOpenThePeersEngrams) {
  const std::vector<engram::Body> bodies = {engram::Body::core("profile"),
                                            engram::Body::memory("mem/a-b_c/9", std::string("value \xe2\x9c\x93"))};
  json items = json::array();
  for (const auto& body : bodies)
    items.push_back({{"sk", agent_.secret_key().to_secret_hex()}, {"owner", owner_.public_key().to_hex()},
                     {"plaintext", body.to_json_bytes()}, {"slug", body.slug()}, {"created_at", 1700000001}});
  auto events = ask_peer({{"op", "seal_engrams"}, {"items", items}});
  ASSERT_EQ(events.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto event = nostr::Event::from_json(events[i].dump());
    ASSERT_TRUE(event);
    // Opened from the owner's side: the expected agent and owner are checked, then the owner's
    // secret and the agent's public key decrypt the content.
    auto body = engram::validate_and_decrypt(*event, agent_.public_key(), owner_.public_key(), owner_.secret_key(),
                                             agent_.public_key());
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, bodies[i]);
  }
}

TEST_F(InteropCoreNip44, ObserverFramesBothWays) {
  // Payloads need not be objects: a bare boolean and an array holding null are included, as is a
  // 60000-byte string.
  const std::vector<json> payloads = {json{{"kind", "turn_started"}, {"text", "caf\xc3\xa9 \xf0\x9f\x9a\x80"}},
                                      json(true), json::array({1, nullptr, "x"}),
                                      json{{"blob", std::string(60000, 'y')}}};
  json opens = json::array();
  for (const auto& payload : payloads) {
    auto content = observer::encrypt_observer_payload(agent_, owner_.public_key(), payload);
    ASSERT_TRUE(content) << content.error().message();
    // Frames go from agent to owner under the telemetry frame name and are signed by the agent.
    auto frame = observer::build_agent_observer_frame(owner_.public_key().to_hex(), agent_.public_key().to_hex(),
                                                      "telemetry", *content);
    ASSERT_TRUE(frame);
    opens.push_back({{"sk", owner_.secret_key().to_secret_hex()},
                     {"event", event_json(nostr::sign_event(*frame, agent_, 1700000000))}});
  }
  auto answers = ask_peer({{"op", "open_frames"}, {"items", opens}});
  ASSERT_EQ(answers.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_FALSE(answers[i].contains("error")) << answers[i];
    EXPECT_TRUE(answers[i]["valid"].get<bool>());
    // The peer returns the plaintext as a string; parsing it compares values rather than text.
    EXPECT_EQ(json::parse(answers[i]["plaintext"].get<std::string>()), payloads[i]);
  }

  // The owner's control frames, sealed by the peer, open here.
  json seals = json::array();
  // In the other direction the owner seals control frames to the agent, which opens them with its
  // own keys.
  for (const auto& payload : payloads)
    seals.push_back({{"sk", owner_.secret_key().to_secret_hex()}, {"recipient", agent_.public_key().to_hex()},
                     {"plaintext", payload.dump()}, {"frame", "control"}});
  auto events = ask_peer({{"op", "seal_frames"}, {"items", seals}});
  ASSERT_EQ(events.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto event = nostr::Event::from_json(events[i].dump());
    ASSERT_TRUE(event);
    auto value = observer::decrypt_observer_payload(agent_, *event);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, payloads[i]);
  }
}

}  // namespace
