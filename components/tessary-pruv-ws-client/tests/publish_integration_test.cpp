// One-shot publishing against the dev relay's WebSocket, whose NIP-42
// checks use nostr-tools; each fault is scripted for one connection. Time
// limits are shortened so that no test waits long.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_ws_client/connection.hpp"
#include "testsupport/dev_relay.hpp"

namespace tessary_pruv_ws_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::DevRelay;
using tessary_pruv_cli::CliError;
using tessary_pruv_cli::TessaryPruvClient;

// The JSON form of kAuthTag. The client is given both, and one test checks that the tag sent on
// the wire parses back to this text.
const std::string kAuthJson =
    R"(["auth",")" + std::string(64, 'b') + R"(","kind=20001",")" + std::string(128, 'c') + R"("])";
const nostr::Tag kAuthTag{"auth", std::string(64, 'b'), "kind=20001", std::string(128, 'c')};

// Each wait gets 400 ms inside a 5 s publish-wide limit, so a scripted silence fails quickly.
connection::PublishLimits short_limits() {
  connection::PublishLimits limits;
  limits.whole = 5s;
  limits.auth_challenge = 400ms;
  limits.auth_ok = 400ms;
  limits.event_ok = 400ms;
  return limits;
}

// One dev relay serves the whole suite. Every test starts from a reset relay and an empty
// WebSocket script and log.
class IntegrationWsPublish : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new DevRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void SetUp() override {
    relay_->reset();
    admin("POST", "/admin/ws/reset");
  }
  // Every admin call must answer 200 with a JSON body; json::parse throws if the body is not JSON.
  static json admin(const std::string& method, const std::string& path, const std::string& body = {}) {
    auto reply = testsupport::http_request(relay_->port(), method, path, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }
  // Wraps one plan in an array, scripting the faults for a single connection.
  static void plan(const json& p) { admin("POST", "/admin/ws/plans", json::array({p}).dump()); }
  // What the connections sent, as parsed text frames and pongs.
  static json log() { return admin("GET", "/admin/ws/log"); }
  // Only text entries are kept and their data parsed, so pongs and the closing entry never show up
  // as frames.
  static std::vector<json> sent_frames() {
    std::vector<json> out;
    for (const auto& entry : log())
      if (entry["type"] == "text") out.push_back(json::parse(entry["data"].get<std::string>()));
    return out;
  }

  // An empty base means the dev relay's HTTP URL. with_auth hands the client the attestation tag
  // together with its JSON text, and value() throws if creation fails.
  TessaryPruvClient client(bool with_auth = false, std::string base = {}) {
    if (base.empty()) base = relay_->http_url();
    return TessaryPruvClient::create(base, keys_, with_auth ? std::optional(kAuthTag) : std::nullopt,
                                     with_auth ? std::optional(kAuthJson) : std::nullopt)
        .value();
  }
  nostr::Event presence(const TessaryPruvClient& c) {
    return c.sign_event(nostr::UnsignedEvent{20001, {nostr::Tag{"status", "online"}}, "online"}).value();
  }
  tessary_pruv_cli::CliResult<std::string> publish(const TessaryPruvClient& c, const nostr::Event& e,
                                                   connection::PublishLimits limits = short_limits()) {
    return c.publish_ephemeral_event(e, limits);
  }
  // The display text of a failed publish (all WebSocket failures are Other).
  std::string failure(const json& p, connection::PublishLimits limits = short_limits()) {
    // Plans the fault, then publishes a fresh presence event from a new client. Success becomes
    // the text succeeded, so callers compare strings alike. A failure must be kind Other with exit
    // code 4, and its message is returned.
    plan(p);
    auto c = client();
    auto r = publish(c, presence(c), limits);
    if (r) return "succeeded";
    EXPECT_EQ(r.error().kind(), CliError::Kind::Other) << r.error().display();
    EXPECT_EQ(r.error().exit_code(), 4);
    return r.error().message();
  }
  static bool event_was_sent() {
    for (const auto& f : sent_frames())
      if (f[0] == "EVENT") return true;
    return false;
  }

  static DevRelay* relay_;
  nostr::Keys keys_ = nostr::Keys::generate();
};
DevRelay* IntegrationWsPublish::relay_ = nullptr;

TEST_F(IntegrationWsPublish, AuthenticatesThenPublishesThenCloses) {
  auto c = client();
  auto event = presence(c);
  auto r = publish(c, event);
  ASSERT_TRUE(r) << r.error().display();
  // The publish result is this JSON text, with keys in the order accepted, event_id, message.
  EXPECT_EQ(*r, R"({"accepted":true,"event_id":")" + event.id_hex() + R"(","message":""})");

  auto frames = sent_frames();
  // Exactly two frames go out, AUTH then EVENT, and the log ends with the connection closed, so
  // nothing else is sent.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][0], "AUTH");
  const json& auth = frames[0][1];
  EXPECT_EQ(auth["kind"], 22242);
  EXPECT_EQ(auth["pubkey"], keys_.public_key().to_hex());
  ASSERT_EQ(auth["tags"].size(), 2u);  // challenge and relay only
  EXPECT_EQ(auth["tags"][0][0], "challenge");
  EXPECT_EQ(auth["tags"][1], json::array({"relay", relay_->ws_url()}));
  EXPECT_EQ(frames[1], json::array({"EVENT", json::parse(event.to_json())}));
  EXPECT_EQ(log().back()["type"], "closed");
}

TEST_F(IntegrationWsPublish, AttestationIsTheLastTagOfTheAuthEvent) {
  auto c = client(true);
  auto r = publish(c, presence(c));
  ASSERT_TRUE(r) << r.error().display();
  const json auth = sent_frames().at(0)[1];
  ASSERT_EQ(auth["tags"].size(), 3u);
  EXPECT_EQ(auth["tags"][2], json::parse(kAuthJson));
}

TEST_F(IntegrationWsPublish, ChallengeFaults) {
  EXPECT_EQ(failure({{"no_challenge", true}}), "No AUTH challenge received from relay");
  EXPECT_TRUE(sent_frames().empty());

  // Reset between attempts so each sent_frames call sees only the attempt just made.
  admin("POST", "/admin/ws/reset");
  // The challenge limit is inclusive: 1025 bytes is refused before any frame is sent, while 1024
  // bytes is accepted and echoed whole in the challenge tag.
  EXPECT_EQ(failure({{"challenge_len", 1025}}), "Authentication failed: challenge exceeds 1024 bytes");
  EXPECT_TRUE(sent_frames().empty());

  admin("POST", "/admin/ws/reset");
  EXPECT_EQ(failure({{"challenge_len", 1024}}), "succeeded");
  EXPECT_EQ(sent_frames().at(0)[1]["tags"][0][1], std::string(1024, 'c'));
}

TEST_F(IntegrationWsPublish, UnrelatedMessagesAreQueuedAndPingsAnswered) {
  // A NOTICE, an OK for another event, a binary frame and a ping arrive before the challenge. More
  // pings and stray messages arrive before the auth OK and before the event OK. None of them ends
  // the publish, and the pongs logged as p-1, p-2, p-3 show that each of the three waits answers
  // pings.
  const json others = json::array({json::array({"NOTICE", "welcome"}), json::array({"OK", std::string(64, 'e'), true, ""}),
                                   {{"binary", "ignored"}}, {{"ping", "p-1"}}});
  EXPECT_EQ(failure({{"before_challenge", others},
                     {"auth", {{"before", json::array({{{"ping", "p-2"}}, json::array({"EOSE", "x"})})}}},
                     {"event", {{"before", json::array({{{"ping", "p-3"}}, json::array({"AUTH", "again"})})}}}}),
            "succeeded");
  std::vector<std::string> pongs;
  for (const auto& entry : log())
    if (entry["type"] == "pong") pongs.push_back(entry["data"]);
  EXPECT_EQ(pongs, (std::vector<std::string>{"p-1", "p-2", "p-3"}));
}

TEST_F(IntegrationWsPublish, QueuedMessagesDoNotMoveTheDeadline) {
  // A NOTICE every 40 ms and no challenge: the 400 ms wait still ends.
  const auto start = std::chrono::steady_clock::now();
  // With a frame every 40 ms, a wait restarted by each frame would never end. Finishing under 3 s
  // shows the 400 ms wait counts from its own start.
  EXPECT_EQ(failure({{"no_challenge", true}, {"drip", {{"frame", json::array({"NOTICE", "tick"})}, {"every_ms", 40}}}}),
            "No AUTH challenge received from relay");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Likewise while waiting for the event's OK.
  EXPECT_EQ(failure({{"event", {{"silent", true}}},
                     {"drip", {{"frame", json::array({"OK", std::string(64, '0'), true, ""})}, {"every_ms", 40}}}}),
            "Timeout waiting for relay message");
}

TEST_F(IntegrationWsPublish, AFloodingRelayEndsThePublish) {
  json notices = json::array();
  // i runs from 0 to MAX_BACKLOG_MESSAGES inclusive, one notice more than the backlog may hold.
  // The challenge wait is raised to 4 s so the overflow, not a timeout, ends the publish.
  for (std::size_t i = 0; i <= connection::MAX_BACKLOG_MESSAGES; ++i) notices.push_back(json::array({"NOTICE", "n"}));
  auto limits = short_limits();
  limits.auth_challenge = 4s;
  EXPECT_EQ(failure({{"no_challenge", true}, {"before_challenge", notices}}, limits),
            "WebSocket error: more than 10000 unrelated relay messages queued");
}

TEST_F(IntegrationWsPublish, ConnectionKeepsWhatArrivedBeforeTheChallenge) {
  plan({{"before_challenge", json::array({json::array({"NOTICE", "a"}), json::array({"OK", "ff", true, ""})})},
        {"challenge", "abc"}});
  auto connection = connection::NostrWsConnection::connect(relay_->ws_url());
  ASSERT_TRUE(connection) << connection.error().display();
  EXPECT_EQ(connection->relay_url(), relay_->ws_url());
  auto challenge = connection->wait_for_auth_challenge(1s);
  ASSERT_TRUE(challenge) << challenge.error().display();
  EXPECT_EQ(*challenge, "abc");
  // Both frames sent before the challenge stay queued. The OK for ff is then taken from that queue
  // within 1 ms, leaving only the NOTICE.
  EXPECT_EQ(connection->backlog_size(), 2u);
  // An OK already queued is found without reading.
  auto ok = connection->wait_for_ok("ff", 1ms);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->accepted);
  EXPECT_EQ(connection->backlog_size(), 1u);
  connection->disconnect();
}

TEST_F(IntegrationWsPublish, MalformedFramesEndThePublish) {
  // Text that is not JSON, an unknown type, and an OK whose id is a number each end the publish
  // with the parser's own error text.
  const std::string json_error = failure({{"before_challenge", json::array({{{"raw", "hello"}}})}});
  EXPECT_TRUE(json_error.starts_with("JSON error: ")) << json_error;
  EXPECT_EQ(failure({{"before_challenge", json::array({json::array({"PING"})})}}),
            "Unexpected relay message: unknown message type: PING");
  EXPECT_EQ(failure({{"auth", {{"before", json::array({json::array({"OK", 1})})}}}}),
            R"(Unexpected relay message: ["OK",1])");
}

TEST_F(IntegrationWsPublish, RefusalsOfAuthAndEvent) {
  // A refused AUTH is reported with the relay's message and stops the publish before any EVENT
  // frame.
  EXPECT_EQ(failure({{"auth", {{"accept", false}, {"message", "auth-required: bad"}}}}),
            "Authentication failed: auth-required: bad");
  EXPECT_FALSE(event_was_sent());

  auto c = client();
  plan({{"event", {{"accept", false}, {"message", "blocked: not today"}}}});
  auto refused = publish(c, presence(c));
  ASSERT_FALSE(refused);
  // A refused event, unlike the WebSocket failures, maps to a Relay error with status 400 and exit
  // code 2.
  EXPECT_EQ(refused.error().kind(), CliError::Kind::Relay);
  EXPECT_EQ(refused.error().status(), 400);
  EXPECT_EQ(refused.error().message(), "blocked: not today");
  EXPECT_EQ(refused.error().exit_code(), 2);

  // An OK with two elements is a refusal with an empty message.
  plan({{"event", {{"short", true}}}});
  auto short_ok = publish(c, presence(c));
  ASSERT_FALSE(short_ok);
  EXPECT_EQ(short_ok.error().status(), 400);
  EXPECT_EQ(short_ok.error().message(), "");
}

TEST_F(IntegrationWsPublish, ClosedConnectionsAndTimeouts) {
  // Closing after the auth step, ending the stream, or resetting it all fail the publish. A reset
  // may surface either as a closed connection or as a WebSocket error.
  EXPECT_EQ(failure({{"auth", {{"after", {{"close", true}}}}}}), "Connection closed unexpectedly");
  EXPECT_EQ(failure({{"auth", {{"after", {{"end", true}}}}}}), "Connection closed unexpectedly");
  const std::string reset = failure({{"auth", {{"after", {{"reset", true}}}}}});
  EXPECT_TRUE(reset == "Connection closed unexpectedly" || reset.starts_with("WebSocket error: ")) << reset;
  // A close frame from a relay that keeps TCP open ends the wait at once,
  // long before its limit, whichever wait is running.
  auto patient = short_limits();
  // At 30 s per wait no timeout can occur within the test, so the closed-connection text can only
  // come from the close frame.
  patient.whole = 60s;
  patient.auth_challenge = patient.auth_ok = patient.event_ok = 30s;
  for (const json& p : {json{{"before_challenge", json::array({{{"close_keep_open", true}}})}},
                        json{{"auth", {{"after", {{"close_keep_open", true}}}}}}})
    EXPECT_EQ(failure(p, patient), "Connection closed unexpectedly") << p;
  // Clears the log so that event_was_sent below looks only at the silent-auth attempt.
  admin("POST", "/admin/ws/reset");
  EXPECT_EQ(failure({{"auth", {{"silent", true}}}}), "Timeout waiting for relay message");
  EXPECT_FALSE(event_was_sent());
  EXPECT_EQ(failure({{"event", {{"silent", true}}}}), "Timeout waiting for relay message");

  // The publish-wide limit wins over a longer wait.
  auto limits = short_limits();
  // With 300 ms overall and 10 s for the challenge, the overall limit fires first. It reports a
  // timeout, not the missing-challenge text seen when the challenge wait itself runs out.
  limits.whole = 300ms;
  limits.auth_challenge = 10s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure({{"no_challenge", true}}, limits), "Timeout waiting for relay message");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(IntegrationWsPublish, ConnectionFailures) {
  // A closed port, TLS towards the plain relay, and a refused handshake all fail while connecting.
  // An ftp scheme is a WebSocket error, while text with no parsable URL is a UrlParse error.
  auto closed = client(false, "http://127.0.0.1:" + std::to_string(DevRelay::closed_port()));
  auto r = publish(closed, presence(closed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CliError::Kind::Other);
  EXPECT_TRUE(r.error().message().starts_with("WebSocket error: ")) << r.error().message();

  // TLS towards a server that does not speak it.
  auto tls = client(false, "https://127.0.0.1:" + std::to_string(relay_->port()));
  auto t = publish(tls, presence(tls));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("WebSocket error: ")) << t.error().message();

  // A handshake refused by the server (no WebSocket at this path).
  auto bad = connection::NostrWsConnection::connect("ws://127.0.0.1:" + std::to_string(relay_->port()) + "/x y");
  EXPECT_FALSE(bad);

  auto unsupported = connection::NostrWsConnection::connect("ftp://127.0.0.1/");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind(), error::WsClientError::Kind::WebSocket);
  auto unparsable = connection::NostrWsConnection::connect("::");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), error::WsClientError::Kind::UrlParse);
}

TEST_F(IntegrationWsPublish, LiveSubscribersReceiveThePublishedEvent) {
  // A second connection subscribes first; the published ephemeral event is
  // delivered to it.
  auto watcher_keys = nostr::Keys::generate();
  // The watcher authenticates and subscribes to kind 20001 before the publish, so the published
  // presence event is delivered to it live.
  auto watcher = connection::NostrWsConnection::connect(relay_->ws_url());
  ASSERT_TRUE(watcher);
  auto challenge = watcher->wait_for_auth_challenge(1s);
  ASSERT_TRUE(challenge);
  ASSERT_TRUE(watcher->authenticate(watcher_keys, *challenge, std::nullopt, 1s));
  ASSERT_TRUE(watcher->send_raw(json::array({"REQ", "live", {{"kinds", {20001}}}})));

  auto c = client();
  auto event = presence(c);
  ASSERT_TRUE(publish(c, event));
  // The EOSE and then the event arrive; wait for an OK that never comes to
  // let the backlog fill, then look.
  auto none = watcher->wait_for_ok("none", 300ms);
  EXPECT_FALSE(none);
  // wait_for_ok leaves the frames it does not match in the backlog, so the EOSE and the event both
  // stay queued.
  EXPECT_EQ(watcher->backlog_size(), 2u);
}

}  // namespace
}  // namespace tessary_pruv_ws_client
