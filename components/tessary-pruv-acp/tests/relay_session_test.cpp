// The relay session's decisions without a socket: frame parsing, the
// de-duplication, the rate gate, inbound handling and re-subscription after
// CLOSED, all on virtual time.
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "tessary_pruv_acp/relay/inbound.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"

namespace {

using namespace tessary_pruv_acp::relay;
using namespace std::chrono_literals;
using config_test::LogCapture;
using platform::json;
namespace logging = tessary_pruv_acp::logging;

const Instant kNow = Instant{} + 1000h;
// Whole-second wall time for the jitter, which scales a 30 s hint to 24 s; adding just under a
// second to it changes the factor.
const WallTime kWholeSecond = WallTime{std::chrono::seconds(1772373909)};  // jitter factor 0.8
// The same second in Unix seconds; an event dated kNowSecs minus n is n seconds old.
constexpr std::int64_t kNowSecs = 1772373909;
const ChannelId kChannel = *ChannelId::parse("0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f");
const nostr::Keys kAuthor = nostr::Keys::generate();
const nostr::Keys kRelay = nostr::Keys::generate();
const std::string kAgent(64, 'a');

// The content includes created_at, so events with different timestamps get different ids.
nostr::Event signed_event(std::int64_t created_at, std::vector<nostr::Tag> tags = {}, const nostr::Keys& by = kAuthor,
                          std::uint16_t kind = 9) {
  return nostr::sign_event({kind, std::move(tags), "hello " + std::to_string(created_at)}, by, created_at);
}

std::string frame(std::string_view sub, const nostr::Event& e) {
  return "[\"EVENT\",\"" + std::string(sub) + "\"," + e.to_json() + "]";
}

// result applies to every send, and only Delivered keeps the item. capacity and used feed the
// backpressure check.
struct Ports final : InboundPorts {
  std::vector<TessaryPruvEvent> events;
  std::vector<nostr::Event> controls;
  TrySend result = TrySend::Delivered;
  std::size_t capacity = 256;
  std::size_t used = 0;
  TrySend try_send_event(TessaryPruvEvent e) override {
    if (result == TrySend::Delivered) events.push_back(std::move(e));
    return result;
  }
  TrySend try_send_control(nostr::Event e) override {
    if (result == TrySend::Delivered) controls.push_back(std::move(e));
    return result;
  }
  std::size_t event_capacity() const override { return capacity; }
  std::size_t event_used() const override { return used; }
};

// The relay's own key is left unset; the cases that need it set relay_self.
InboundContext context() { return {kAgent, std::nullopt, kNow, kWholeSecond, kNowSecs}; }

// The channel is subscribed as ch-<uuid> with a filter for kind 9, the state most inbound tests
// start from.
BgState subscribed() {
  BgState s;
  s.subscriptions[kChannel] = "ch-" + kChannel.to_string();
  s.filters[kChannel] = {std::vector<std::uint32_t>{9}, false};
  return s;
}

// Variant indexes 0 to 5 are EVENT, OK, EOSE, CLOSED, NOTICE and AUTH. An OK without flag and
// text, and a NOTICE without text, still parse. An EVENT without a body, an OK with a non-string
// id, an empty array or an unknown type give Unexpected message. An object or non-JSON text gives
// a JSON error.
TEST(RelayMessageParse, EveryFrameKind) {
  auto e = signed_event(1);
  struct Case {
    std::string text;
    std::size_t variant;  // index in RelayMessage::value, or npos for an error
    std::string error;
  };
  const std::size_t err = std::string::npos;
  const std::vector<Case> cases = {
      {frame("ch-x", e), 0, ""},
      {R"(["OK","abc",true,"saved"])", 1, ""},
      {R"(["OK","abc"])", 1, ""},
      {R"(["EOSE","s"])", 2, ""},
      {R"(["CLOSED","s"])", 3, ""},
      {R"(["NOTICE"])", 4, ""},
      {R"(["AUTH","challenge"])", 5, ""},
      {R"(["EVENT","s"])", err, R"(Unexpected message: ["EVENT","s"])"},
      {R"(["OK",1])", err, R"(Unexpected message: ["OK",1])"},
      {R"([])", err, "Unexpected message: []"},
      {R"(["HELLO"])", err, "Unexpected message: unknown message type: HELLO"},
      {R"({"a":1})", err, "JSON error: "},
      {"not json", err, "JSON error: "},
  };
  for (const auto& c : cases) {
    auto m = parse_relay_message(c.text);
    if (c.variant == err) {
      ASSERT_FALSE(m) << c.text;
      // Only the prefix is compared, since the rest of a JSON error comes from the parser.
      EXPECT_TRUE(m.error().message().starts_with(c.error)) << m.error().message();
    } else {
      ASSERT_TRUE(m) << c.text << ": " << m.error().message();
      EXPECT_EQ(m->value.index(), c.variant) << c.text;
    }
  }
  // A non-bool accepted flag reads as false, and a non-string message as empty.
  auto ok = parse_relay_message(R"(["OK","abc","yes",5])");
  EXPECT_EQ(std::get<RelayMessage::Ok>(ok->value).accepted, false);
  EXPECT_EQ(std::get<RelayMessage::Ok>(ok->value).message, "");
}

// With capacity 12000, each generation holds 6000 ids. When the current one fills, it retires and
// lookups check both. Here first, 5998 a-ids and last-before-rotation make the 6000 that rotate.
// Then 6000 b-ids rotate again and drop the generation holding first.
TEST(RelayDedup, TwoGenerationsRotateAtHalfTheCapacity) {
  TwoGenDedup d(12000);
  EXPECT_TRUE(d.insert("first"));
  EXPECT_FALSE(d.insert("first"));
  for (int i = 1; i < 5999; ++i) d.insert("a" + std::to_string(i));
  EXPECT_TRUE(d.insert("last-before-rotation"));  // the 6000th: the generation retires
  // Still found in the retired generation after one rotation.
  EXPECT_FALSE(d.insert("first"));
  EXPECT_FALSE(d.insert("last-before-rotation"));
  for (int i = 0; i < 6000; ++i) d.insert("b" + std::to_string(i));  // second rotation
  EXPECT_TRUE(d.insert("first"));  // two rotations back: accepted again
  EXPECT_LE(d.size(), 12000u);
  // remove forgets the id, so it is accepted again.
  d.remove("first");
  EXPECT_TRUE(d.insert("first"));
}

// The number is read after a lowercase retry in. A fraction is cut to whole seconds and a space
// before s is allowed. A capital R, a missing number or an overflowing one gives nullopt.
TEST(RelayRateGate, RetryHintsAndTheGate) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> secs;
  };
  for (const auto& c : {Case{"rate-limited: retry in 30s", 30}, Case{"rate-limited: retry in 12.5 s", 12},
                        Case{"rate-limited: Retry in 12", std::nullopt}, Case{"retry in ", std::nullopt},
                        Case{"retry in 99999999999999999999", std::nullopt}})
    EXPECT_EQ(parse_rate_limit_retry_secs(c.text), c.secs) << c.text;

  BgState s;
  EXPECT_EQ(s.set_rate_limit_gate(30, kNow, kWholeSecond), kNow + 24s);
  EXPECT_EQ(s.set_rate_limit_gate(1, kNow, kWholeSecond), kNow + 24s);  // never shortened
  EXPECT_EQ(s.check_rate_gate(kNow + 24s - 1ns), kNow + 24s);
  // The gate opens at exactly its deadline, and the check clears rate_limit_until.
  EXPECT_EQ(s.check_rate_gate(kNow + 24s), std::nullopt);
  EXPECT_FALSE(s.rate_limit_until);
  // Zero means no hint: the default 5 s times 0.8 gives 4 s.
  EXPECT_EQ(s.set_rate_limit_gate(0, kNow, kWholeSecond), kNow + 4s);  // 5 s, jittered
  // At .999999999 s past the whole second, the 30 s hint lands between 26.7 and 26.9 s, a factor
  // near 0.89.
  const auto top = s.set_rate_limit_gate(30, kNow, kWholeSecond + 999'999'999ns) - kNow;
  EXPECT_GT(top, 26.7s);
  EXPECT_LT(top, 26.9s);
}

// The first copy is delivered with its channel id and moves last_seen to its created_at; the
// repeat is dropped with a debug line.
TEST(RelayInbound, ChannelEventsReachTheMainLoopOnce) {
  LogCapture log;
  // The duplicate line is logged only at debug. The filter is restored at the end so later tests
  // see the default.
  logging::set_filter("tessary_pruv_acp=debug");
  BgState s = subscribed();
  Ports ports;
  const auto e = signed_event(kNowSecs - 10);
  EXPECT_EQ(handle_text_message(s, frame("ch-" + kChannel.to_string(), e), context(), ports).kind,
            InboundStep::Kind::Keep);
  handle_text_message(s, frame("ch-" + kChannel.to_string(), e), context(), ports);
  ASSERT_EQ(ports.events.size(), 1u);
  EXPECT_EQ(ports.events[0].channel_id, kChannel);
  EXPECT_EQ(s.last_seen[kChannel], kNowSecs - 10);
  EXPECT_EQ(log.messages().back(), "dropping duplicate event for channel " + kChannel.to_string());

  // A forged copy (someone else's signature under the author's key) never counts.
  auto forged = signed_event(kNowSecs - 5, {}, nostr::Keys::generate());
  // Swapping in the author's pubkey breaks the signature, so the event is neither delivered nor
  // allowed to move last_seen.
  forged.pubkey = kAuthor.public_key();
  handle_text_message(s, frame("ch-" + kChannel.to_string(), forged), context(), ports);
  EXPECT_EQ(ports.events.size(), 1u);
  EXPECT_EQ(s.last_seen[kChannel], kNowSecs - 10);
  // A bad signature under a real event's id does not shadow the real event.
  const auto real = signed_event(kNowSecs - 4);
  auto bad_sig = real;
  // Flipping one signature bit keeps the id. The rejected copy must stay out of the
  // de-duplication, or the real event after it would be dropped as a repeat.
  bad_sig.sig[5] ^= 1;
  handle_text_message(s, frame("ch-" + kChannel.to_string(), bad_sig), context(), ports);
  handle_text_message(s, frame("ch-" + kChannel.to_string(), real), context(), ports);
  ASSERT_EQ(ports.events.size(), 2u);
  EXPECT_EQ(ports.events[1].event.sig, real.sig);
  logging::set_filter(logging::kDefaultLogFilter);
}

// With the main loop full, the event is dropped but not remembered as seen. proactive_resubscribe
// is set and dropped_since keeps its created_at, so channel_since restarts there and the
// redelivered copy is accepted.
TEST(RelayInbound, AFullChannelDropsTheEventAndAsksForItAgain) {
  LogCapture log;
  BgState s = subscribed();
  Ports ports;
  ports.result = TrySend::Full;
  const auto e = signed_event(kNowSecs - 100);
  handle_text_message(s, frame("ch-" + kChannel.to_string(), e), context(), ports);
  EXPECT_TRUE(s.proactive_resubscribe);
  EXPECT_EQ(s.dropped_since[kChannel], kNowSecs - 100);
  EXPECT_EQ(s.channel_since(kChannel), kNowSecs - 100);
  // Redelivered after the re-subscription: accepted this time.
  ports.result = TrySend::Delivered;
  handle_text_message(s, frame("ch-" + kChannel.to_string(), e), context(), ports);
  EXPECT_EQ(ports.events.size(), 1u);
  // A closed main-loop channel turns into a Reconnect step.
  ports.result = TrySend::Closed;
  EXPECT_EQ(handle_text_message(s, frame("ch-" + kChannel.to_string(), signed_event(1)), context(), ports).kind,
            InboundStep::Kind::Reconnect);
}

TEST(RelayInbound, BackpressureWarningFromFourFifths) {
  struct Case {
    std::size_t capacity, used;
    bool warned;
  };
  // At capacity 256 the warning starts between 203 and 204 used; a one-slot channel warns even
  // when empty.
  for (const auto& c : {Case{256, 203, false}, Case{256, 204, true}, Case{1, 0, true}}) {
    LogCapture log;
    BgState s = subscribed();
    Ports ports;
    ports.capacity = c.capacity;
    ports.used = c.used;
    handle_text_message(s, frame("ch-" + kChannel.to_string(), signed_event(5)), context(), ports);
    const auto m = log.messages();
    EXPECT_EQ(std::count(m.begin(), m.end(), "event channel at ≥80% capacity — backpressure imminent"),
              c.warned ? 1 : 0)
        << c.capacity << "/" << c.used;
  }
}

// On the membership subscription, when the relay key is known the signer must be the relay;
// otherwise any signer passes. The h tag must hold a channel UUID, and a delivered notice carries
// that channel and moves membership_since to its created_at.
TEST(RelayInbound, MembershipNotices) {
  struct Case {
    const char* name;
    std::vector<nostr::Tag> tags;
    const nostr::Keys* signer;
    bool relay_known;
    bool delivered;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"relay-signed", {{"h", kChannel.to_string()}, {"p", kAgent}}, &kRelay, true, true, ""},
      {"relay key unknown", {{"h", kChannel.to_string()}}, &kAuthor, false, true, ""},
      {"someone else", {{"h", kChannel.to_string()}}, &kAuthor, true, false,
       "membership notification not signed by the relay — dropping"},
      {"no h tag", {{"p", kAgent}}, &kRelay, true, false, "membership notification missing h tag — dropping"},
      {"h not a UUID", {{"h", "general"}}, &kRelay, true, false, "membership notification missing h tag — dropping"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    BgState s;
    Ports ports;
    auto ctx = context();
    // relay_self is set only where the relay key is known, so both signer rules are covered.
    if (c.relay_known) ctx.relay_self = kRelay.public_key();
    handle_text_message(s, frame(kMembershipSubId, signed_event(kNowSecs - 1, c.tags, *c.signer, 44100)), ctx, ports);
    EXPECT_EQ(ports.events.size(), c.delivered ? 1u : 0u) << c.name;
    if (c.delivered) {
      EXPECT_EQ(ports.events[0].channel_id, kChannel);
      EXPECT_EQ(s.membership_since, kNowSecs - 1);
    } else {
      EXPECT_EQ(log.messages(), std::vector<std::string>{c.warning}) << c.name;
    }
  }
}

// Events on the observer-control subscription go to the control port, while an EVENT for an
// unknown subscription is only logged.
TEST(RelayInbound, ControlFramesOkAndNotices) {
  LogCapture log;
  BgState s;
  Ports ports;
  auto control = signed_event(kNowSecs, {}, kAuthor, 24200);
  handle_text_message(s, frame(kObserverControlSubId, control), context(), ports);
  EXPECT_EQ(ports.controls.size(), 1u);
  handle_text_message(s, frame("sub-x", signed_event(1)), context(), ports);
  EXPECT_EQ(log.messages().back(), "received EVENT for unknown subscription sub-x");

  // OK: an auth rejection rebuilds the connection; anything else acknowledges.
  auto f1 = signed_event(1, {}, kAuthor, 24200);
  auto f2 = signed_event(2, {}, kAuthor, 24200);
  s.track_observer_in_flight(f1);
  s.track_observer_in_flight(f2);
  // A rejected OK for an in-flight frame removes it from tracking and keeps the connection. An
  // auth-required OK rebuilds the connection even for an unknown id.
  EXPECT_EQ(handle_text_message(s, R"(["OK",")" + f1.id_hex() + R"(",false,"rate-limited: slow down"])", context(),
                                ports)
                .kind,
            InboundStep::Kind::Keep);
  EXPECT_EQ(s.observer_in_flight.size(), 1u);
  EXPECT_EQ(handle_text_message(s, R"(["OK","x",false,"auth-required: log in"])", context(), ports).kind,
            InboundStep::Kind::Reconnect);

  // A rate-limit NOTICE arms the gate and moves unacknowledged frames back.
  s.park_gated_observer_frame(f1);
  // The 30 s hint times 0.8 arms the gate for 24 s, and the unacknowledged f2 moves from in-flight
  // into the gated queue ahead of the parked f1.
  handle_text_message(s, R"(["NOTICE","rate-limited: retry in 30"])", context(), ports);
  EXPECT_EQ(s.rate_limit_until, kNow + 24s);
  ASSERT_EQ(s.gated_observer_frames.size(), 2u);
  EXPECT_EQ(s.gated_observer_frames[0].id, f2.id);  // the in-flight one goes first
  EXPECT_TRUE(s.observer_in_flight.empty());
  EXPECT_EQ(log.messages().back(), "rate-limit gate armed via NOTICE until ~24.0s from now");

  // An AUTH challenge mid-session yields an Authenticate step carrying the challenge text.
  auto auth = handle_text_message(s, R"(["AUTH","c-1"])", context(), ports);
  EXPECT_EQ(auth.kind, InboundStep::Kind::Authenticate);
  EXPECT_EQ(auth.challenge, "c-1");
}

// On a channel, a not-a-member or access-revoked CLOSED drops the subscription but keeps the
// connection. Any other restriction, or auth-required anywhere in the text, reconnects with the
// subscription kept. A rate-limited CLOSED queues the channel behind the gate. An error
// resubscribes, as it also does for the membership and observer-control ids. An unknown id is
// ignored.
TEST(RelayInbound, ClosedSubscriptions) {
  const std::string sub = "ch-" + kChannel.to_string();
  struct Case {
    const char* name;
    std::string sub;
    std::string message;
    InboundStep::Kind step;
    bool still_subscribed;
  };
  const std::vector<Case> cases = {
      {"not a member", sub, "restricted: not a channel member", InboundStep::Kind::Keep, false},
      {"access revoked", sub, "restricted: channel access revoked", InboundStep::Kind::Keep, false},
      {"other restriction", sub, "restricted: banned", InboundStep::Kind::Reconnect, true},
      {"auth anywhere", sub, "error: auth-required", InboundStep::Kind::Reconnect, true},
      {"rate-limited", sub, "rate-limited: retry in 10", InboundStep::Kind::Keep, true},
      {"error", sub, "error: shutting down", InboundStep::Kind::Resubscribe, true},
      {"membership", std::string(kMembershipSubId), "error: x", InboundStep::Kind::Resubscribe, true},
      {"observer", std::string(kObserverControlSubId), "error: x", InboundStep::Kind::Resubscribe, true},
      {"unknown", "other", "error: x", InboundStep::Kind::Keep, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    BgState s = subscribed();
    s.last_seen[kChannel] = 1000;
    Ports ports;
    const json closed = json::array({"CLOSED", c.sub, c.message});
    auto step = handle_text_message(s, closed.dump(), context(), ports);
    EXPECT_EQ(step.kind, c.step) << c.name;
    EXPECT_EQ(s.subscriptions.contains(kChannel), c.still_subscribed) << c.name;
    // The 10 s hint times 0.8 gives the 8 s deadline.
    if (std::string_view(c.name) == "rate-limited") EXPECT_EQ(s.rate_limited_pending[kChannel], kNow + 8s);
    if (std::string_view(c.name) == "error") {
      // The renewed REQ starts at 995, five seconds before last_seen 1000.
      EXPECT_EQ(step.resubscribe.frame,
                R"(["REQ",")" + sub + R"(",{"#h":[")" + kChannel.to_string() + R"("],"kinds":[9],"since":995}])");
      // dropped_since is set to show that a successful renewal clears it; a failed write makes
      // complete_resubscribe return false.
      s.dropped_since[kChannel] = 900;
      EXPECT_TRUE(complete_resubscribe(s, step.resubscribe, true));
      EXPECT_FALSE(s.dropped_since.contains(kChannel));
      EXPECT_FALSE(complete_resubscribe(s, step.resubscribe, false));
    }
  }
  // A channel without its filter cannot be renewed safely.
  BgState s = subscribed();
  // With the filter gone the REQ cannot be rebuilt, so the step is Reconnect rather than
  // Resubscribe.
  s.filters.clear();
  Ports ports;
  EXPECT_EQ(handle_text_message(s, json::array({"CLOSED", sub, "error: x"}).dump(), context(), ports).kind,
            InboundStep::Kind::Reconnect);
}

}  // namespace
