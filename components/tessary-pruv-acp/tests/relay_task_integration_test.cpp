// The relay session against the dev relay's real WebSocket and HTTP: the
// opening ladder, the replay of early frames, reconnection with
// resubscription, keep-alive, the rate gate, membership notices, publishing
// and the REST client. Time is virtual: the pump below lets real I/O run and
// moves the clock to the next deadline only once the relay has gone quiet.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "nostr/event.hpp"
#include "nostr/event_json.hpp"
#include "platform/async/clock.hpp"
#include "testsupport/dev_relay.hpp"
#include "tessary_pruv_acp/relay/connect.hpp"
#include "tessary_pruv_acp/relay/harness_relay.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"

namespace tessary_pruv_acp::relay {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace async = platform::async;
using nlohmann::json;

// Runs a HarnessRelay session against a local dev relay over real WebSocket and HTTP, while every
// session timer runs on VirtualTime. Fixture owns the relay, the io_context and the clock. Its
// pump alternates real I/O with jumps of the clock, and tests script the relay's behaviour through
// its /admin endpoints. Each check reads the relay's log of frames the harness wrote on each
// connection, or the items the session delivered, where ConnectionLost items count the reconnects.
const ChannelId kChannel = *ChannelId::parse("6f1c2a57-3b4d-4e8f-9a0b-1c2d3e4f5a6b");
// The filter asks for kind 9 only, with no mention filter, which matches the events built by
// channel_message.
const ChannelFilter kMessages{std::vector<std::uint32_t>{9}, false};

// Wall-clock seconds come from the system clock, not the virtual clock, because the events are
// signed with real timestamps for the relay.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each message carries the "h" tag of its channel, so a channel subscription's "#h" filter matches
// it.
nostr::Event channel_message(const nostr::Keys& author, const std::string& content, const ChannelId& channel = kChannel) {
  return nostr::sign_event(nostr::UnsignedEvent{9, {{"h", channel.to_string()}}, content}, author, unix_now());
}

struct Fixture {
  // The relay runs outside the io_context; its HTTP admin calls below block the test thread.
  testsupport::DevRelay relay;
  asio::io_context io;
  async::VirtualTime clock;
  nostr::Keys agent = nostr::Keys::generate();
  nostr::Keys author = nostr::Keys::generate();
  std::optional<HarnessRelay> session;
  std::optional<RelayError> connect_error;
  // The items are gathered across every take_items call, so the counts below are totals for the
  // whole test.
  std::vector<RelayEventItem> items;

  RelaySettings settings() {
    RelaySettings s{relay.ws_url(), agent};
    // Pointing the session at the virtual clock makes its backoff, ping and gate timers move only
    // when pump advances the clock.
    s.clock = &clock;
    return s;
  }

  // Runs the io until `done` holds; whenever nothing has happened for a
  // while (the relay is quiet), time jumps to the next deadline.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds guard = 20s) {
    // The guard is measured in real time, not virtual time, so a session that never finishes fails
    // the test instead of hanging.
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      // The io_context stops when it runs out of work, and it must be restarted before it will run
      // handlers again.
      if (io.stopped()) io.restart();
      // Handlers that are already ready run first, so one pass never skips the work it could do.
      if (io.poll_one() > 0) continue;
      // Waiting up to 200 ms of real time lets socket reads and writes from the relay arrive
      // before the test decides the relay has gone quiet.
      if (io.run_one_for(200ms) > 0) continue;
      // Only when no I/O happened is the clock moved, to exactly the next deadline. The max with
      // 0ns keeps an overdue deadline from giving a negative step. With no deadline pending, the
      // loop simply waits on I/O again.
      if (auto next = clock.next_deadline()) clock.advance(io, std::max<async::Clock::duration>(*next - clock.now(), 0ns));
    }
    return true;
  }

  // When this is set, events are read from these receivers instead of from session->events().
  std::optional<ChannelPorts::Receivers> own;  // when the test gave its own ports

  void start(RelaySettings s, std::shared_ptr<InboundPorts> ports = nullptr) {
    // The coroutine stores either the session or the error. The pump condition in start waits for
    // one of the two.
    auto open = [this](RelaySettings s, std::shared_ptr<InboundPorts> ports) -> async::Task<void> {
      auto result = co_await HarnessRelay::connect(std::move(s), std::move(ports));
      if (result) {
        session.emplace(std::move(*result));
      } else {
        connect_error = result.error();
      }
    };
    // An exception escaping the coroutine is rethrown out of the io run, so it fails the test
    // instead of being swallowed.
    asio::co_spawn(io, open(std::move(s), std::move(ports)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ASSERT_TRUE(pump([&] { return session || connect_error; }));
  }
  void connect() {
    start(settings());
    // A failed connect must leave an error, so the message can be shown; this assertion only runs
    // after start has seen either outcome.
    ASSERT_TRUE(session) << connect_error->message();
  }

  template <class F>
  void command(F make) {
    bool done = false;
    // The handler checks that the command itself succeeded, and done lets pump stop.
    asio::co_spawn(io, make(*session), [&](std::exception_ptr e, std::expected<void, RelayError> r) {
      if (e) std::rethrow_exception(e);
      EXPECT_TRUE(r.has_value());
      done = true;
    });
    ASSERT_TRUE(pump([&] { return done; }));
  }

  void take_items() {
    // try_recv empties whatever is buffered without waiting, so the items only grow when pump has
    // let the session run.
    auto& events = own ? own->events : *session->events();
    while (auto item = events.try_recv()) items.push_back(std::move(*item));
  }
  std::vector<std::string> contents() {
    take_items();
    std::vector<std::string> out;
    for (const auto& item : items)
      if (auto* e = std::get_if<TessaryPruvEvent>(&item)) out.push_back(e->event.content);
    return out;
  }
  std::size_t markers() {
    take_items();
    // Each ConnectionLost item is one dropped connection, which the tests use as a count of
    // reconnects.
    return std::count_if(items.begin(), items.end(), [](const auto& i) { return std::holds_alternative<ConnectionLost>(i); });
  }
  bool wait_for_contents(std::size_t n) {
    return pump([&] { return contents().size() >= n; });
  }

  // Empty while the relay's listener is down.
  json ws_log() const {
    // During a relay restart the admin request throws, and the empty array makes every count read
    // as zero for that moment.
    try {
      return json::parse(testsupport::http_request(relay.port(), "GET", "/admin/ws/log").body);
    } catch (const std::runtime_error&) {
      return json::array();
    }
  }
  // Waits (in real time: it is the relay's own timer) for the listener.
  void wait_for_listener() const {
    // It tries up to 200 times at 50 ms intervals, about 10 s in total. If the listener never
    // comes back, it returns quietly.
    for (int i = 0; i < 200; ++i) {
      try {
        testsupport::http_request(relay.port(), "GET", "/admin/ws/stats");
        return;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  void admin(const std::string& path, const json& body) {
    auto reply = testsupport::http_request(relay.port(), "POST", path, body.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // The frames of a type the harness wrote, as parsed JSON.
  std::vector<json> sent(const std::string& type) const {
    std::vector<json> out;
    for (const auto& entry : ws_log()) {
      // Only text frames are considered; entries of any other type are skipped.
      if (entry["type"] != "text") continue;
      auto frame = json::parse(entry["data"].get<std::string>());
      // Element 0 of a relay frame is its type, such as "REQ", "AUTH", "EVENT" or "CLOSE".
      if (frame[0] == type) out.push_back(frame);
    }
    return out;
  }
  std::set<int> connections_with(const std::string& type) const {
    std::set<int> out;
    for (const auto& entry : ws_log())
      if (entry["type"] == "text" && json::parse(entry["data"].get<std::string>())[0] == type)
        out.insert(entry["conn"].get<int>());
    return out;
  }
  // The REQs for a subscription on one connection (numbered from 0).
  std::size_t reqs(int conn, const std::string& sub) const {
    std::size_t n = 0;
    for (const auto& entry : ws_log()) {
      if (entry["conn"] != conn || entry["type"] != "text") continue;
      auto frame = json::parse(entry["data"].get<std::string>());
      // This adds one for each REQ on this connection whose subscription id matches.
      n += frame[0] == "REQ" && frame[1] == sub;
    }
    return n;
  }
  bool wait_for_sent(const std::string& type, std::size_t n) {
    return pump([&] { return sent(type).size() >= n; });
  }
};

TEST(IntegrationRelaySession, InitialConnectRetriesTransientFailuresAndStopsOnLastingOnes) {
  struct Case {
    const char* name;
    json plans;
    bool connects;
    const char* error;  // the start of the final error's text
  };
  // A 503 on the upgrade and an AUTH refusal whose message starts with "error:" (after leading
  // spaces) are both retried, and the session connects. A 401, or a refusal marked "restricted:",
  // ends the opening ladder with a terminal error.
  const Case cases[] = {
      {"upgrade answered 503 once", json::array({{{"refuse", {{"status", 503}}}}}), true, ""},
      {"upgrade answered 401", json::array({{{"refuse", {{"status", 401}}}}}), false, "WebSocket error"},
      {"AUTH refused with error:", json::array({{{"auth", {{"accept", false}, {"message", "  error: busy"}}}}}), true, ""},
      {"AUTH refused as restricted", json::array({{{"auth", {{"accept", false}, {"message", "restricted: no"}}}}}), false,
       "Auth failed: restricted: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Each plan entry scripts one connection, in order, so the second attempt meets default
    // behaviour.
    f.admin("/admin/ws/plans", c.plans);
    f.start(f.settings());
    EXPECT_EQ(f.session.has_value(), c.connects) << (f.connect_error ? f.connect_error->message() : "");
    if (!c.connects) {
      ASSERT_TRUE(f.connect_error);
      EXPECT_TRUE(f.connect_error->message().starts_with(c.error)) << f.connect_error->message();
      EXPECT_TRUE(is_terminal_connect_error(*f.connect_error));
    }
  }
}

TEST(IntegrationRelaySession, AHostThatDoesNotResolveUsesTheWholeInitialLadder) {
  Fixture f;
  RelaySettings s = f.settings();
  s.relay_url = "ws://relay.nonexistent.invalid/";
  const auto begin = f.clock.now();
  f.start(s);
  ASSERT_TRUE(f.connect_error);
  EXPECT_TRUE(is_dns_error(*f.connect_error)) << f.connect_error->message();
  // Six attempts, 1 + 2 + 4 + 8 + 16 s apart, each wait jittered to 80-90 %.
  EXPECT_GE(f.clock.now() - begin, 24s);
  EXPECT_LT(f.clock.now() - begin, 29s);
}

TEST(IntegrationRelaySession, FramesBeforeTheAuthAnswerAreHandledFirstInOrder) {
  Fixture f;
  const auto early = channel_message(f.author, "early");
  const auto before_ok = channel_message(f.author, "before ok");
  const std::string sub = channel_sub_id(kChannel);
  // Frames are sent both before the challenge and before the OK to AUTH. The same event id is sent
  // twice, to check that it is deduplicated.
  f.admin("/admin/ws/plans",
          json::array({{{"before_challenge", json::array({json::array({"EVENT", sub, json::parse(early.to_json())}),
                                                          json::array({"NOTICE", "hello"})})},
                        {"auth", {{"before", json::array({json::array({"EVENT", sub, json::parse(before_ok.to_json())}),
                                                          json::array({"EVENT", sub, json::parse(early.to_json())})})}}}}}));
  f.connect();
  ASSERT_TRUE(f.wait_for_contents(2));
  // The replayed duplicate is dropped.
  EXPECT_EQ(f.contents(), (std::vector<std::string>{"early", "before ok"}));
}

TEST(IntegrationRelaySession, ReconnectsAfterARestartAndResubscribesFromTheWatermark) {
  Fixture f;
  f.connect();
  // Asking for the last 60 s lets the subscription take in events from just before it was made.
  f.command([](HarnessRelay& r) { return r.subscribe_channel(kChannel, kMessages, unix_now() - 60); });
  ASSERT_TRUE(f.wait_for_sent("REQ", 1));

  const auto live = channel_message(f.author, "live");
  f.admin("/admin/ws/publish", json::array({json::parse(live.to_json())}));
  ASSERT_TRUE(f.wait_for_contents(1));

  const auto missed = channel_message(f.author, "while down");
  // The event published during the outage is only available from storage, so it arrives only if
  // the new REQ's since reaches back far enough.
  f.admin("/admin/ws/restart", {{"down_ms", 150}, {"during", json::array({json::parse(missed.to_json())})}});
  ASSERT_TRUE(f.wait_for_contents(2));
  EXPECT_EQ(f.contents(), (std::vector<std::string>{"live", "while down"}));
  // Exactly one ConnectionLost marker is emitted for the single restart.
  EXPECT_EQ(f.markers(), 1u);

  // The new REQ starts 5 s before the newest event seen.
  const auto reqs = f.sent("REQ");
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs.back()[1], channel_sub_id(kChannel));
  // The watermark is the newest event seen, taken back 5 s, matching the offset in channel_req.
  EXPECT_EQ(reqs.back()[2]["since"].get<std::int64_t>(), live.created_at - 5);
}

TEST(IntegrationRelaySession, CommandsDuringAnOutageAreKeptAndShutdownEndsTheWait) {
  Fixture f;
  f.connect();
  f.admin("/admin/ws/restart", {{"down_ms", 400}});
  // Waiting for the marker makes sure the subscribe command below is given while the session is
  // disconnected.
  ASSERT_TRUE(f.pump([&] { return f.markers() == 1; }));
  // Recorded while the task waits between attempts, sent once it is back.
  f.command([](HarnessRelay& r) { return r.subscribe_channel(kChannel, kMessages, unix_now()); });
  // Connection 1 is the one after the restart; the kept command's REQ must show up there exactly
  // once.
  ASSERT_TRUE(f.pump([&] { return f.reqs(1, channel_sub_id(kChannel)) == 1; }));

  f.admin("/admin/ws/restart", {{"down_ms", 1500}});
  ASSERT_TRUE(f.pump([&] { return f.markers() == 2; }));
  // For 300 ms of real time the relay is still down, so the session is between retries when
  // shutdown is called.
  f.pump([] { return false; }, 300ms);  // a few refused attempts
  bool done = false;
  asio::co_spawn(f.io, f.session->shutdown(), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(f.pump([&] { return done; }, 1s));
  // Once the relay's listener is back, a further 200 ms of pumping would show any reconnect that
  // shutdown failed to cancel.
  f.wait_for_listener();
  f.pump([] { return false; }, 200ms);
  // Only the first connection and the one after the first restart ever authenticated.
  EXPECT_EQ(f.connections_with("AUTH").size(), 2u);
}

TEST(IntegrationRelaySession, ReconnectCommandReplacesAHealthyConnection) {
  Fixture f;
  f.connect();
  f.command([](HarnessRelay& r) { return r.subscribe_channel(kChannel, kMessages, unix_now()); });
  f.command([](HarnessRelay& r) { return r.reconnect(); });
  // The subscription is sent again on the new connection, and the old one is replaced without any
  // ConnectionLost item.
  ASSERT_TRUE(f.pump([&] { return f.connections_with("REQ").size() == 2; }));
  EXPECT_EQ(f.markers(), 0u);
}

TEST(IntegrationRelaySession, UnansweredPingsMakeTheConnectionDead) {
  Fixture f;
  // With pongs dropped, the session sees its ping go unanswered.
  f.admin("/admin/ws/plans", json::array({{{"drop_pongs", true}}}));
  f.connect();
  // The first ping goes out at once; the tick 30 s later finds no pong.
  ASSERT_TRUE(f.pump([&] { return f.markers() == 1; }, 30s));
  // The replacement connection authenticates afresh, which gives a second AUTH connection.
  ASSERT_TRUE(f.pump([&] { return f.connections_with("AUTH").size() == 2; }));
}

TEST(IntegrationRelaySession, RateLimitedClosedIsRenewedAfterTheGate) {
  Fixture f;
  f.connect();
  f.command([](HarnessRelay& r) { return r.subscribe_channel(kChannel, kMessages, unix_now()); });
  ASSERT_TRUE(f.wait_for_sent("REQ", 1));
  const auto before = f.clock.now();
  // A CLOSED with "rate-limited:" and "retry in 3" sets the gate to 3 s, and the REQ is then sent
  // again on the same connection.
  f.admin("/admin/ws/send", json::array({json::array({"CLOSED", channel_sub_id(kChannel), "rate-limited: retry in 3"})}));
  ASSERT_TRUE(f.wait_for_sent("REQ", 2));
  // Not before the gate (3 s, jittered down to at most 20 %).
  EXPECT_GE(f.clock.now() - before, 2400ms);
  EXPECT_EQ(f.markers(), 0u);
}

TEST(IntegrationRelaySession, ARateLimitedNoticeDefersTheNextRequest) {
  Fixture f;
  // Giving every challenge the same text makes the relay accept the session's second AUTH answer.
  f.admin("/admin/ws/plans", json::array({{{"challenge", "same"}}}));
  f.connect();
  // A rate-limited NOTICE does not close anything, but it gates the next request by the given 4 s.
  f.admin("/admin/ws/send", json::array({json::array({"NOTICE", "rate-limited: slow down, retry in 4"})}));
  // The NOTICE has been read once a later frame has been answered.
  f.admin("/admin/ws/send", json::array({json::array({"AUTH", "same"})}));
  ASSERT_TRUE(f.wait_for_sent("AUTH", 2));
  const auto before = f.clock.now();
  f.command([](HarnessRelay& r) { return r.subscribe_channel(kChannel, kMessages, unix_now()); });
  ASSERT_TRUE(f.wait_for_sent("REQ", 1));
  EXPECT_GE(f.clock.now() - before, 3200ms);  // 4 s jittered to at least 80 %
  EXPECT_EQ(f.markers(), 0u);
}

TEST(IntegrationRelaySession, ObserverFramesWithoutAnAnswerAreSentAgainAfterAReconnect) {
  Fixture f;
  // In silent mode the relay never answers EVENT frames with OK, so the published frame stays
  // unconfirmed.
  f.admin("/admin/ws/plans", json::array({{{"event", {{"silent", true}}}}}));
  f.connect();
  auto frame = nostr::sign_event(nostr::UnsignedEvent{24200, {{"p", f.author.public_key().to_hex()}}, "x"}, f.agent,
                                 unix_now());
  f.command([&](HarnessRelay& r) { return r.publish_event(frame); });
  ASSERT_TRUE(f.wait_for_sent("EVENT", 1));
  f.admin("/admin/ws/restart", {{"down_ms", 100}});
  // After the restart, the unconfirmed frame is written again on the new connection with the same
  // event id.
  ASSERT_TRUE(f.wait_for_sent("EVENT", 2));
  const auto events = f.sent("EVENT");
  EXPECT_EQ(events[0][1]["id"], frame.id_hex());
  EXPECT_EQ(events[1][1]["id"], frame.id_hex());
  EXPECT_EQ(f.connections_with("EVENT"), (std::set<int>{0, 1}));
}

TEST(IntegrationRelaySession, ClosedSubscriptionsAreRenewedDroppedOrReconnected) {
  struct Case {
    const char* message;
    std::size_t reqs_on_first_connection;  // the REQ again, or not
    std::size_t markers;                   // a reconnect
  };
  // An "error:" CLOSED renews the REQ on the same connection. A "restricted:" one drops the
  // subscription. An "auth-required:" one forces a reconnect, and the new connection subscribes
  // again.
  const Case cases[] = {
      {"error: shutting down subscription", 2, 0},
      {"restricted: not a channel member", 1, 0},
      {"auth-required: authenticate again", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    f.connect();
    f.command([](HarnessRelay& r) { return r.subscribe_channel(kChannel, kMessages, unix_now()); });
    ASSERT_TRUE(f.wait_for_sent("REQ", 1));
    f.admin("/admin/ws/send", json::array({json::array({"CLOSED", channel_sub_id(kChannel), c.message})}));
    // A later command's REQ shows the task has read on past the CLOSED.
    f.command([](HarnessRelay& r) { return r.subscribe_membership_notifications(); });
    const std::string sub = channel_sub_id(kChannel);
    ASSERT_TRUE(f.pump([&] {
      // Membership's REQ goes on whichever connection is current. That is connection 0 in the
      // first two cases and connection 1 after a reconnect.
      return f.markers() == c.markers && f.reqs(c.markers, std::string(kMembershipSubId)) == 1 &&
             f.reqs(0, sub) == c.reqs_on_first_connection;
    }));
    // After a reconnect the new connection carries the channel again.
    if (c.markers) EXPECT_TRUE(f.pump([&] { return f.reqs(1, sub) == 1; }));
  }
}

TEST(IntegrationRelaySession, MidSessionAuthIsAnsweredAndARefusalReconnects) {
  Fixture f;
  f.admin("/admin/ws/plans", json::array({{{"challenge", "first"}}}));
  f.connect();
  // The session answers a mid-session challenge on the same connection without reconnecting.
  f.admin("/admin/ws/send", json::array({json::array({"AUTH", "first"})}));
  ASSERT_TRUE(f.wait_for_sent("AUTH", 2));
  EXPECT_EQ(f.connections_with("AUTH"), std::set<int>{0});
  // The relay refuses an answer to a challenge it never gave.
  f.admin("/admin/ws/send", json::array({json::array({"AUTH", "other"})}));
  ASSERT_TRUE(f.pump([&] { return f.markers() == 1 && f.connections_with("AUTH").size() == 2; }));
}

TEST(IntegrationRelaySession, AFloodIntoAFullEventChannelLosesNothing) {
  Fixture f;
  // The inbound channel holds four items, so the burst of 60 is bound to overflow it.
  auto [ports, receivers] = ChannelPorts::make(4);
  f.own.emplace(std::move(receivers));
  f.start(f.settings(), ports);
  ports.reset();
  ASSERT_TRUE(f.session);
  f.command([](HarnessRelay& r) { return r.subscribe_channel(kChannel, kMessages, unix_now() - 60); });
  ASSERT_TRUE(f.wait_for_sent("REQ", 1));
  json burst = json::array();
  for (int i = 0; i < 60; ++i) burst.push_back(json::parse(channel_message(f.author, "f" + std::to_string(i)).to_json()));
  f.admin("/admin/ws/publish", burst);
  // Nobody reads while the burst arrives: most of it is dropped at first.
  ASSERT_TRUE(f.pump([&] { return f.sent("REQ").size() >= 2; }));
  ASSERT_TRUE(f.wait_for_contents(60));
  auto got = f.contents();
  // All 60 contents are distinct and 60 items arrived in total, so nothing was lost or delivered
  // twice.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 60u);
  EXPECT_EQ(got.size(), 60u);
}

TEST(IntegrationRelaySession, MembershipNoticesCountOnlyWhenTheRelaySignedThem) {
  Fixture f;
  f.connect();
  f.command([](HarnessRelay& r) { return r.subscribe_membership_notifications(); });
  ASSERT_TRUE(f.wait_for_sent("REQ", 1));
  const std::string agent = f.agent.public_key().to_hex();
  // A forged notice from someone else, then the relay's own.
  auto forged = nostr::sign_event(
      nostr::UnsignedEvent{kKindMemberRemoved, {{"h", kChannel.to_string()}, {"p", agent}}, "forged"}, f.author,
      unix_now());
  f.admin("/admin/ws/send", json::array({json::array({"EVENT", kMembershipSubId, json::parse(forged.to_json())})}));
  f.admin("/admin/ws/membership", {{"kind", kKindMemberAdded}, {"channel", kChannel.to_string()}, {"p", agent}});
  // Only the relay-signed "member added" notice is delivered.
  ASSERT_TRUE(f.pump([&] { f.take_items(); return !f.items.empty(); }));
  ASSERT_EQ(f.items.size(), 1u);
  EXPECT_EQ(std::get<TessaryPruvEvent>(f.items[0]).event.kind, kKindMemberAdded);
}

TEST(IntegrationRelaySession, PublishesTypingPresenceAndObserverFrames) {
  Fixture f;
  f.connect();
  // Passing no root but a reply target gives an "h" tag and a single "e" reply tag, as checked at
  // the end.
  auto typing = f.session->typing_event(kChannel, std::nullopt, std::string(64, 'a'));
  // try_publish_event queues the event without waiting; presence and the observer frame are then
  // sent after it, in order.
  ASSERT_TRUE(f.session->try_publish_event(typing));
  f.command([](HarnessRelay& r) { return r.publish_presence("online"); });
  auto frame = nostr::sign_event(nostr::UnsignedEvent{24200, {{"p", f.author.public_key().to_hex()}}, "x"}, f.agent,
                                 unix_now());
  // The publisher's publish_event reports failure as a string instead of a RelayError.
  auto publisher = f.session->event_publisher();
  bool done = false;
  asio::co_spawn(f.io, publisher->publish_event(frame), [&](std::exception_ptr, std::expected<void, std::string> r) {
    EXPECT_TRUE(r.has_value());
    done = true;
  });
  ASSERT_TRUE(f.wait_for_sent("EVENT", 3));
  ASSERT_TRUE(done);
  std::vector<int> kinds;
  for (const auto& e : f.sent("EVENT")) kinds.push_back(e[1]["kind"].get<int>());
  // The relay logged the three frames in the order they were given: typing, presence, then the
  // observer frame.
  EXPECT_EQ(kinds, (std::vector<int>{20002, 20001, 24200}));
  EXPECT_EQ(f.sent("EVENT")[0][1]["tags"], json::parse(R"([["h","6f1c2a57-3b4d-4e8f-9a0b-1c2d3e4f5a6b"],)"
                                                        R"(["e","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","","reply"]])"));
}

TEST(IntegrationRelaySession, ShutdownClosesTheSessionAndEndsTheEventChannel) {
  Fixture f;
  f.connect();
  bool done = false;
  asio::co_spawn(f.io, f.session->shutdown(), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(f.pump([&] { return done; }));
  ASSERT_TRUE(f.pump([&] {
    auto r = f.session->events()->try_recv();
    // Disconnected, not just empty, shows that the session has closed the sending side of its
    // event channel.
    return !r && r.error() == async::TryRecvError::Disconnected;
  }));
  // Publishing after shutdown is refused.
  EXPECT_FALSE(f.session->try_publish_event(channel_message(f.agent, "late")));
}

TEST(IntegrationRelayRest, RetriesTransientAnswersAndSignsEveryAttempt) {
  struct Case {
    const char* name;
    json steps;
    bool ok;
    std::size_t attempts;
    const char* error;
  };
  // A 503 is retried, up to four attempts in all. A 400 fails at once. A 200 with an empty body
  // succeeds and yields JSON null.
  const Case cases[] = {
      {"three 503 then success", json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}}), true, 4, ""},
      {"four 503", json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}, {{"status", 503}}}), false, 4,
       "returned HTTP 503 Service Unavailable"},
      {"400 at once", json::array({{{"status", 400}}}), false, 1, "returned HTTP 400 Bad Request"},
      {"empty answer", json::array({{{"status", 200}, {"body", ""}}}), true, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.connect();
    // Clearing the request log drops the traffic from connecting, so only the submit attempts are
    // counted.
    f.relay.clear_requests();
    f.relay.script("/events", c.steps);
    auto client = f.session->rest_client();
    std::optional<std::expected<json, RelayError>> result;
    auto event = channel_message(f.agent, "hello");
    asio::co_spawn(f.io, client.submit_event(event), [&](std::exception_ptr e, std::expected<json, RelayError> r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
    });
    ASSERT_TRUE(f.pump([&] { return result.has_value(); }));
    EXPECT_EQ(result->has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(result->error().message().find(c.error), std::string::npos) << result->error().message();
    } else if (c.steps[0].contains("body")) {
      EXPECT_TRUE((*result)->is_null());
    }
    auto requests = f.relay.requests();
    ASSERT_EQ(requests.size(), c.attempts);
    std::set<std::string> authorizations;
    for (const auto& r : requests) authorizations.insert(r["headers"]["authorization"].get<std::string>());
    // A distinct authorization header on each attempt shows that every retry is signed again.
    EXPECT_EQ(authorizations.size(), c.attempts);  // a fresh nonce each time
    // With no auth_tag in the settings, no x-auth-tag header is sent.
    EXPECT_FALSE(requests[0]["headers"].contains("x-auth-tag"));
  }
}

TEST(IntegrationRelayRest, SendsTheAttestationTagAndReadsQueries) {
  Fixture f;
  RelaySettings s = f.settings();
  // The attestation tag is sent as the header's JSON array text, with the elements in the same
  // order.
  s.auth_tag = std::vector<std::string>{"auth", "abc", "kind=9", "def"};
  f.start(s);
  ASSERT_TRUE(f.session);
  f.relay.clear_requests();
  auto client = f.session->rest_client();
  // The REST base URL is the relay's WebSocket URL with the http scheme.
  EXPECT_EQ(client.base_url(), f.relay.http_url());
  std::optional<std::expected<json, RelayError>> result;
  asio::co_spawn(f.io, client.query(json::array({{{"kinds", {9}}, {"limit", 1}}})),
                 [&](std::exception_ptr e, std::expected<json, RelayError> r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                 });
  ASSERT_TRUE(f.pump([&] { return result.has_value(); }));
  ASSERT_TRUE(result->has_value()) << result->error().message();
  EXPECT_TRUE((*result)->is_array());
  auto requests = f.relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["x-auth-tag"], R"(["auth","abc","kind=9","def"])");
}

TEST(IntegrationRelayRest, DiscoversTheAgentsChannelsWithoutArchivedOnes) {
  Fixture f;
  f.connect();
  const auto general = *ChannelId::parse("0a000000-0000-4000-8000-000000000001");
  const auto old = *ChannelId::parse("0a000000-0000-4000-8000-000000000002");
  const auto bare = *ChannelId::parse("0a000000-0000-4000-8000-000000000003");
  const auto elsewhere = *ChannelId::parse("0a000000-0000-4000-8000-000000000004");
  const std::string agent = f.agent.public_key().to_hex();
  const std::string other = f.author.public_key().to_hex();
  auto event = [&](std::uint16_t kind, std::vector<nostr::Tag> tags) {
    return json::parse(nostr::sign_event(nostr::UnsignedEvent{kind, std::move(tags), ""}, f.author, unix_now()).to_json());
  };
  json seeded = json::array();
  // The agent is listed as a member of general, old and bare; elsewhere lists only another key.
  for (const auto& c : {general, old, bare})
    seeded.push_back(event(kKindChannelMembers, {{"d", c.to_string()}, {"p", agent}}));
  seeded.push_back(event(kKindChannelMembers, {{"d", elsewhere.to_string()}, {"p", other}}));
  seeded.push_back(event(kKindChannelMetadata, {{"d", general.to_string()}, {"name", "general"}}));
  // old carries archived="true" and is left out even though the agent is a member.
  seeded.push_back(event(kKindChannelMetadata, {{"d", old.to_string()}, {"name", "old"}, {"archived", "true"}}));
  seeded.push_back(event(kKindChannelMetadata, {{"d", elsewhere.to_string()}, {"name", "elsewhere"}, {"private"}}));
  f.relay.seed(seeded);

  std::optional<std::expected<std::map<ChannelId, DiscoveredChannel>, RelayError>> result;
  auto discover = [&]() -> async::Task<void> { result = co_await f.session->discover_channels(); };
  asio::co_spawn(f.io, discover(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ASSERT_TRUE(f.pump([&] { return result.has_value(); }));
  ASSERT_TRUE(result->has_value()) << result->error().message();
  // bare has no metadata, so it comes back as "unknown"/"unknown". elsewhere has metadata but the
  // agent is not a member, so it does not appear.
  const std::map<ChannelId, DiscoveredChannel> expected{{general, {"general", "stream"}}, {bare, {"unknown", "unknown"}}};
  EXPECT_EQ(**result, expected);
}

// Thirty restarts of the relay while events are published between and
// during the outages: each reaches the session's output exactly once.
TEST(IntegrationRelaySoak, EveryEventArrivesExactlyOnceAcrossThirtyRestarts) {
  Fixture f;
  f.connect();
  f.command([](HarnessRelay& r) { return r.subscribe_channel(kChannel, kMessages, unix_now() - 60); });
  ASSERT_TRUE(f.wait_for_sent("REQ", 1));
  std::vector<std::string> expected;
  int n = 0;
  auto next = [&] {
    auto e = channel_message(f.author, "m" + std::to_string(n++));
    expected.push_back(e.content);
    return json::parse(e.to_json());
  };
  // Each round publishes three live events and two during the outage, 151 events in all with the
  // tail.
  for (int round = 0; round < 30; ++round) {
    json live = json::array({next(), next(), next()});
    f.admin("/admin/ws/publish", live);
    json during = json::array({next(), next()});
    // The outage lasts 60 to 100 ms, varying with the round.
    f.admin("/admin/ws/restart", {{"down_ms", 60 + 10 * (round % 5)}, {"during", during}});
    ASSERT_TRUE(f.wait_for_contents(expected.size())) << "round " << round;
  }
  json tail = json::array({next()});
  f.admin("/admin/ws/publish", tail);
  ASSERT_TRUE(f.wait_for_contents(expected.size()));
  f.pump([] { return false; }, 200ms);  // anything duplicated would arrive now
  auto got = f.contents();
  std::multiset<std::string> counted(got.begin(), got.end());
  for (const auto& content : expected) EXPECT_EQ(counted.count(content), 1u) << content;
  EXPECT_EQ(got.size(), expected.size());
  // There is one ConnectionLost per restart. Thirty restarts need at least 31 authenticated
  // connections, counting the first.
  EXPECT_EQ(f.markers(), 30u);
  EXPECT_GE(f.connections_with("AUTH").size(), 31u);
}

}  // namespace
}  // namespace tessary_pruv_acp::relay
