// Opening the relay session without a socket: connect-error classes, the
// initial connect ladder, the NIP-42 exchange with its kept frames, the AUTH
// frame and the keep-alive, on virtual time.
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "platform/environment.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/relay/connect.hpp"

namespace {

using namespace tessary_pruv_acp::relay;
using namespace std::chrono_literals;
using config_test::LogCapture;
using W = WebSocketFailure::Kind;

// Whole-second wall time that drives the jitter; with it the ladder's doubling waits come out at
// 800 ms, 1.6 s and so on.
const WallTime kWhole = WallTime{std::chrono::seconds(1772373909)};  // jitter factor 0.8
const Instant kNow = Instant{} + 1000h;

// event_channel_capacity reads the buffer size from the environment. A missing, empty,
// non-numeric, negative, overflowing or blank-prefixed value, or a lone high byte, falls back to
// 256. Zero is raised to 1, and a leading plus is accepted, so +300 gives 300.
TEST(RelayConnect, EventBufferCapacity) {
  struct Case {
    std::optional<std::string> value;
    std::size_t capacity;
  };
  for (const auto& c : {Case{std::nullopt, 256}, Case{"", 256}, Case{"abc", 256}, Case{"-5", 256}, Case{"0", 1},
                        Case{"1", 1}, Case{"+300", 300}, Case{"2", 2}, Case{"99999999999999999999999", 256},
                        Case{" 5", 256}, Case{"\xff", 256}}) {
    platform::MapEnvironment env;
    // The variable is set only when the case has a value, so the unset path is checked apart from
    // the empty string.
    if (c.value) env.set(std::string(kEventBufferVar), *c.value);
    EXPECT_EQ(event_channel_capacity(env), c.capacity) << c.value.value_or("(unset)");
  }
}

// A missing challenge, a closed connection and a timeout are retried. JSON, HTTP and
// unexpected-message errors stop the retries. An auth failure is retried when its reason, after
// leading blanks, starts with error:, and stops on restricted:.
TEST(RelayConnect, WhichErrorsAreWorthAnotherAttempt) {
  // The detail fields are failure kind, certificate flag, reset flag and upgrade status, where 0
  // means none. I/O is retried unless the certificate flag is set, a protocol error only with the
  // reset flag, and an upgrade answer only for 503, 429 and 408.
  auto ws = [](W kind, bool cert = false, bool reset = false, unsigned status = 0) {
    return RelayError::websocket("ws failure", {kind, cert, reset, status});
  };
  struct Case {
    const char* name;
    RelayError error;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {"no challenge", {RelayError::Kind::NoAuthChallenge}, false},
      {"closed", RelayError::connection_closed(), false},
      {"timeout", {RelayError::Kind::Timeout}, false},
      {"json", RelayError::json("x"), true},
      {"http", RelayError::http("invalid relay URL: x"), true},
      {"unexpected", RelayError::unexpected("x"), true},
      {"auth error: (after blanks)", RelayError::auth_failed("  error: try later"), false},
      {"auth restricted", RelayError::auth_failed("restricted: not allowed"), true},
      {"closed normally", ws(W::ClosedNormally), false},
      {"write buffer full", ws(W::WriteBufferFull), false},
      {"io", ws(W::Io), false},
      {"io with a bad certificate", ws(W::Io, true), true},
      {"protocol, reset", ws(W::Protocol, false, true), false},
      {"protocol, other", ws(W::Protocol), true},
      {"upgrade answered 503", ws(W::HttpResponse, false, false, 503), false},
      {"upgrade answered 429", ws(W::HttpResponse, false, false, 429), false},
      {"upgrade answered 408", ws(W::HttpResponse, false, false, 408), false},
      {"upgrade answered 401", ws(W::HttpResponse, false, false, 401), true},
      {"tls configuration", ws(W::TlsConfig), true},
      {"url", ws(W::Url), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_terminal_connect_error(c.error), c.terminal) << c.name;

  // is_dns_error goes by the message text, so a name-lookup failure counts and a refused
  // connection of the same I/O kind does not.
  EXPECT_TRUE(is_dns_error(RelayError::websocket("failed to lookup address information: Name or service not known",
                                                 {W::Io})));
  EXPECT_FALSE(is_dns_error(RelayError::websocket("Connection refused (os error 111)", {W::Io})));
}

// Six failures give five waits: a 1 s base doubled each time and scaled by 0.8 makes 0.8, 1.6,
// 3.2, 6.4 and 12.8 s. The sixth failure returns a non-wait step and ends the loop.
TEST(RelayConnect, InitialLadderRetriesFiveTimesUnlessTerminal) {
  LogCapture log;
  InitialConnect ladder;
  std::vector<std::chrono::nanoseconds> waits;
  LadderStep step = ladder.on_failure({RelayError::Kind::NoAuthChallenge}, kWhole);
  while (step.kind == LadderStep::Kind::Wait) {
    waits.push_back(step.wait);
    // attempt() ends at 5, the number of completed waits, not the six failures reported.
    ladder.on_wait_over();
    step = ladder.on_failure(RelayError::connection_closed(), kWhole);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{800ms, 1600ms, 3200ms, 6400ms, 12800ms}));
  EXPECT_EQ(ladder.attempt(), 5u);
  // The retry line is the second message captured; 800 ms is printed as 0.8s and attempts count
  // from 1.
  EXPECT_EQ(log.messages()[1], "retrying initial relay connect (attempt 1) in 0.8s");

  // A fresh ladder handed a terminal error gives up on the first failure with no wait.
  InitialConnect stops;
  EXPECT_EQ(stops.on_failure(RelayError::auth_failed("restricted: no"), kWhole).kind, LadderStep::Kind::GiveUp);
  EXPECT_EQ(log.messages().back(), "initial relay connect failed with terminal error: Auth failed: restricted: no");
}

// Frames that arrive before the challenge, and between sending AUTH and its OK, are buffered in
// arrival order. A repeated AUTH challenge is left out of the buffer, and the OK ends the exchange
// as Authenticated.
TEST(RelayConnect, HandshakeKeepsEarlyFramesInOrder) {
  const auto keys = nostr::Keys::generate();
  const auto event = nostr::sign_event({9, {}, "early"}, keys, 100);
  const std::string early = "[\"EVENT\",\"ch-x\"," + event.to_json() + "]";
  AuthHandshake h;
  EXPECT_EQ(h.on_text(early).kind, AuthHandshake::Step::Kind::Continue);
  EXPECT_EQ(h.on_text(R"(["NOTICE","hello"])").kind, AuthHandshake::Step::Kind::Continue);
  auto challenge = h.on_text(R"(["AUTH","c-1"])");
  ASSERT_EQ(challenge.kind, AuthHandshake::Step::Kind::Challenge);
  EXPECT_EQ(challenge.challenge, "c-1");
  h.auth_sent();
  EXPECT_EQ(h.on_text(R"(["AUTH","c-2"])").kind, AuthHandshake::Step::Kind::Continue);  // kept, skipped on replay
  EXPECT_EQ(h.on_text(R"(["EOSE","ch-x"])").kind, AuthHandshake::Step::Kind::Continue);
  EXPECT_EQ(h.on_text(R"(["OK","a",true,""])").kind, AuthHandshake::Step::Kind::Authenticated);
  EXPECT_EQ(h.take_buffer(),
            (std::vector<std::string>{early, R"(["NOTICE","hello"])", R"(["EOSE","ch-x"])"}));

  // An OK with accepted false fails the handshake, and the error carries the relay's reason after
  // the Auth failed prefix.
  AuthHandshake refused;
  refused.on_text(R"(["AUTH","c"])");
  refused.auth_sent();
  auto step = refused.on_text(R"(["OK","a",false,"restricted: not a member"])");
  ASSERT_EQ(step.kind, AuthHandshake::Step::Kind::Failed);
  EXPECT_EQ(step.error->message(), "Auth failed: restricted: not a member");
  // A frame of unknown type fails at once, even before any challenge.
  EXPECT_EQ(AuthHandshake().on_text(R"(["WHAT"])").error->message(), "Unexpected message: unknown message type: WHAT");
}

// The frame is ["AUTH", event], where the event is a signed kind-22242 event with tags relay, then
// challenge, then the extra tag appended unchanged.
TEST(RelayConnect, AuthFrame) {
  const auto keys = nostr::Keys::generate();
  const std::vector<std::string> tag = {"auth", std::string(64, 'b'), "kind=9", std::string(128, 'c')};
  auto frame = auth_frame(keys, "wss://relay.example", "c-1", tag, 1700000000);
  ASSERT_TRUE(frame);
  const auto parsed = platform::json::parse(*frame);
  EXPECT_EQ(parsed[0], "AUTH");
  auto event = nostr::Event::from_json(parsed[1].dump());
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->verify());
  EXPECT_EQ(event->kind, 22242);
  EXPECT_EQ(event->tags, (std::vector<nostr::Tag>{{"relay", "wss://relay.example"}, {"challenge", "c-1"},
                                                  nostr::Tag(tag)}));
  // An https relay URL is refused with an HTTP error that names the scheme.
  EXPECT_EQ(auth_frame(keys, "https://relay.example", "c", std::nullopt, 1).error().message(),
            "HTTP error: invalid relay URL: unsupported scheme https");
}

// The first tick pings. A tick while that ping is unanswered does nothing. After the pong, the
// tick at 30 s pings again, and the tick at 60 s, with that ping still unanswered, reports the
// connection dead.
TEST(RelayConnect, KeepAlive) {
  LogCapture log;
  KeepAlive k(kNow);
  EXPECT_EQ(k.on_tick(kNow), KeepAlive::Action::SendPing);  // the first tick fires at once
  k.on_ping_sent();
  EXPECT_EQ(k.on_tick(kNow + 5s), KeepAlive::Action::Nothing);
  k.on_pong(kNow + 6s);
  EXPECT_EQ(k.on_tick(kNow + 30s), KeepAlive::Action::SendPing);
  k.on_ping_sent();
  EXPECT_EQ(k.on_tick(kNow + 60s), KeepAlive::Action::Dead);  // no pong for 54 s
  EXPECT_EQ(log.messages().back(), "no pong received within 10s — connection dead, reconnecting");

  // became_stable turns true only once more than 60 s have passed since the start: false at
  // exactly 60 s, true 1 ns later.
  EXPECT_FALSE(k.became_stable(kNow + 60s));
  EXPECT_TRUE(k.became_stable(kNow + 60s + 1ns));
  EXPECT_FALSE(k.became_stable(kNow + 90s));  // once per connection
  // reset begins a new connection period, so stability is reported again 61 s after it.
  k.reset(kNow + 100s);
  EXPECT_TRUE(k.became_stable(kNow + 161s));
}

}  // namespace
