// The main loop's order of decisions over its two ports: membership notices,
// owner commands, the author gate and rules, queueing with its reaction, the
// mid-turn policy, ticks, the relay's end and the shutdown sequence. The
// ports are small recorders here; the processes and sockets behind them are
// tested with the pool and the relay session.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config_test_support.hpp"
#include "nostr/hex.hpp"
#include "tessary_pruv_acp/main_loop/loop.hpp"

namespace {

namespace ml = tessary_pruv_acp::main_loop;
namespace cfg = tessary_pruv_acp::config;
namespace q = tessary_pruv_acp::queue;
using namespace std::chrono_literals;
using platform::async::Task;

// kChannel is the one channel subscribed by default in Harness::run, and every message() carries
// it in its "h" tag; kOther starts unsubscribed and is reached only through membership notices.
const auto kChannel = *tessary_pruv_sdk::Uuid::parse("6f1c2a3b-0000-4000-8000-000000000001");
const auto kOther = *tessary_pruv_sdk::Uuid::parse("6f1c2a3b-0000-4000-8000-000000000002");

struct Pool : ml::LoopPool {
  std::vector<std::string> calls;
  bool turn_running = false;  // signal_in_flight's answer
  // try_native_steer's answer; with false the Steer policy falls back to the "signal steer" call,
  // as the MidTurnPolicy cases expect.
  bool steer_native = false;
  // has_idle_agent's answer; false makes a Heartbeat tick log "heartbeat_skipped_busy" instead of
  // dispatching.
  bool idle = true;
  // Count reported by invalidate_channel_sessions; the membership test sets 2 and looks for
  // "invalidated=2" in the cleanup record.
  std::size_t sessions = 0;
  // handle's return value; true tells the loop no agent is left, which ends it with
  // LoopEnd::AllAgentsDead.
  bool no_agents_left = false;

  bool handle(ml::PoolInputBox) override {
    calls.push_back("handle");
    return no_agents_left;
  }
  void dispatch_pending() override { calls.push_back("dispatch"); }
  bool try_native_steer(const ml::ChannelId&, const nostr::Event&, const std::string&) override {
    calls.push_back("native steer");
    return steer_native;
  }
  bool signal_in_flight(const ml::ChannelId&, ml::TurnSignal s) override {
    // Indexed by the TurnSignal's integer value, so this order has to follow the enum's
    // declaration order.
    static const char* names[] = {"cancel", "interrupt", "steer", "rotate"};
    calls.push_back(std::string("signal ") + names[static_cast<int>(s)]);
    return turn_running;
  }
  std::size_t invalidate_channel_sessions(const ml::ChannelId&) override {
    calls.push_back("invalidate");
    return sessions;
  }
  bool has_idle_agent() const override { return idle; }
  void dispatch_heartbeat() override { calls.push_back("heartbeat"); }
  void refill_slots() override { calls.push_back("refill"); }
  void channel_removed(const ml::ChannelId&) override { calls.push_back("removed"); }
  void channel_added(const ml::ChannelId&) override { calls.push_back("added"); }
  // Always reports kChannel with empty thread tags, so each Typing tick tries exactly one typing
  // publish.
  std::vector<std::pair<ml::ChannelId, q::ThreadTags>> typing_channels() const override {
    return {{kChannel, {}}};
  }
  void handle_control_frame(const nostr::Event&) override { calls.push_back("control"); }
  Task<void> shutdown(std::chrono::nanoseconds) override {
    calls.push_back("shutdown");
    co_return;
  }
};

struct Relay : ml::LoopRelay {
  std::vector<std::string> calls;
  // Author hex keys that author_allowed refuses, which makes the inbound author gate drop their
  // events.
  std::set<std::string> refused;
  int reconnects_allowed = 1;
  bool typing_full = false;

  // The recorded `since` shows which timestamp the loop resubscribes from; a membership notice
  // created at 500 gives "since 500".
  Task<ml::Done> subscribe_channel_from(ml::ChannelId c, cfg::ChannelFilter, std::int64_t since) override {
    calls.push_back("subscribe " + c.to_string() + " since " + std::to_string(since));
    co_return ml::Done{};
  }
  Task<ml::Done> unsubscribe_channel(ml::ChannelId c) override {
    calls.push_back("unsubscribe " + c.to_string());
    co_return ml::Done{};
  }
  Task<ml::Done> reconnect() override {
    calls.push_back("reconnect");
    // Post-decrement: starting at 1, the first call sees 1 and succeeds, the second sees 0 and
    // fails with "Connection closed".
    if (reconnects_allowed-- > 0) co_return ml::Done{};
    co_return std::unexpected(std::string("Connection closed"));
  }
  ml::Done try_publish_typing(const ml::ChannelId&, const q::ThreadTags&) override {
    calls.push_back("typing");
    if (typing_full) return std::unexpected(std::string("command channel full"));
    return {};
  }
  void refresh_presence() override { calls.push_back("presence"); }
  // Only the first 8 hex characters are recorded; the tests build the same prefix from the event
  // id.
  void add_reaction(std::string id) override { calls.push_back("react " + id.substr(0, 8)); }
  void remove_reactions(std::vector<std::string> ids) override {
    // Only the number of ids is kept, e.g. "unreact 2" for two removed reactions.
    calls.push_back("unreact " + std::to_string(ids.size()));
  }
  Task<ml::Done> publish_offline_presence() override {
    calls.push_back("offline");
    co_return ml::Done{};
  }
  Task<void> shutdown() override {
    calls.push_back("relay shutdown");
    co_return;
  }
  Task<bool> author_allowed(std::string author, ml::ChannelId) override { co_return !refused.contains(author); }
};

// One loop's world: fresh keys for agent, owner and a stranger, the two recorders, a real queue,
// virtual time and a log capture. Each test case builds its own so no state carries over.
struct Harness {
  nostr::Keys agent = nostr::Keys::generate();
  nostr::Keys owner = nostr::Keys::generate();
  nostr::Keys person = nostr::Keys::generate();
  Pool pool;
  Relay relay;
  q::EventQueue queue{cfg::DedupMode::Queue};
  platform::async::VirtualTime clock;
  boost::asio::io_context io;  // after the clock: its pending waits go first
  config_test::LogCapture log;
  std::shared_ptr<cfg::Config> config = std::make_shared<cfg::Config>(agent);
  ml::LoopSettings settings;
  // Rises with each message() and notice(), giving distinct created_at values and, for notices,
  // distinct contents and so distinct ids.
  int created = 1000;

  // Debug level lets the tests match the loop's lower-level log lines too.
  Harness() {
    tessary_pruv_acp::logging::set_filter("tessary_pruv_acp=debug");
    settings.agent_hex = agent.public_key().to_hex();
    settings.owner_hex = owner.public_key().to_hex();
    settings.config = config;
    // The only rule: kind 9 in any channel, and only when the event mentions the agent; a matched
    // event is queued with prompt tag "@mention".
    tessary_pruv_acp::filter::SubscriptionRule mentions;
    mentions.name = "mentions";
    mentions.channels = tessary_pruv_acp::filter::ChannelScope::all();
    mentions.kinds = {9};
    mentions.require_mention = true;
    mentions.prompt_tag = "@mention";
    settings.rules = {mentions};
  }

  // A kind 9 message in kChannel; with `mention` it carries a "p" tag naming the agent, which the
  // mentions rule needs.
  nostr::Event message(const nostr::Keys& author, std::string content, bool mention = true) {
    nostr::UnsignedEvent u;
    u.kind = 9;
    u.content = std::move(content);
    u.tags = {nostr::Tag{"h", kChannel.to_string()}};
    if (mention) u.tags.push_back(nostr::Tag{"p", settings.agent_hex});
    u.allow_self_tag = true;
    return nostr::sign_event(u, author, created++);
  }
  // A notice signed by a throwaway key at an explicit created_at, so tests control the order the
  // loop compares membership notices in.
  nostr::Event notice(std::uint16_t kind, std::int64_t at) {
    nostr::UnsignedEvent u;
    u.kind = kind;
    u.content = std::to_string(created++);  // distinct ids
    return nostr::sign_event(u, nostr::Keys::generate(), at);
  }

  // Runs the loop over `inputs`, then the inbox closes unless an input ended it.
  ml::LoopEnd run(std::vector<ml::LoopInput> inputs, std::set<ml::ChannelId> subscribed = {kChannel}) {
    // All inputs sit in the inbox before the loop starts, so the loop sees them in this order.
    auto [tx, rx] = platform::async::make_channel<ml::LoopInput>(0);
    for (auto& in : inputs) (void)tx.try_send(std::move(in));
    tessary_pruv_acp::filter::FilterRuntime runtime{io.get_executor()};
    ml::MainLoop loop(settings, pool, relay, queue, std::move(subscribed), runtime, clock);
    std::optional<ml::LoopEnd> end;
    // The feeder lets go of the inbox once its inputs are taken, which closes
    // it; a request of the shutdown signal before then reaches the inbox as
    // the signal pump would deliver it.
    auto sender = std::make_shared<std::optional<platform::async::Sender<ml::LoopInput>>>(std::move(tx));
    // Waits for the settings' shutdown signal (the owner's "!shutdown" requests it) and turns it
    // into a ShutdownIn input.
    auto pump = [](auto sender, auto rx) -> Task<void> {
      if (co_await rx.changed() && *sender) (void)(*sender)->try_send(ml::ShutdownIn{});
    };
    boost::asio::co_spawn(io, pump(sender, settings.shutdown.subscribe()), boost::asio::detached);
    // Polls every virtual millisecond until the loop has taken every input, then drops the last
    // sender; the closed inbox ends the loop with ResultChannelClosed.
    auto feeder = [](auto sender, platform::async::Receiver<ml::LoopInput>& rx,
                     platform::async::VirtualTime& clock) -> Task<void> {
      while (rx.size() > 0) co_await platform::async::sleep_for(clock, 1ms);
      sender->reset();
    };
    boost::asio::co_spawn(io, feeder(sender, rx, clock), boost::asio::detached);
    boost::asio::co_spawn(io, [&]() -> Task<void> { end = co_await loop.run(rx); }, boost::asio::detached);
    // Advances virtual time and runs the io_context until the loop has returned.
    clock.run_until(io, [&] { return end.has_value(); });
    // Read while the loop is still alive, for tests that check which channels remain subscribed.
    subscribed_after = loop.subscribed();
    // RelayGone stands for a loop that never reported an end.
    return end.value_or(ml::LoopEnd::RelayGone);
  }
  std::set<ml::ChannelId> subscribed_after;

  std::vector<std::string> messages() const { return log.messages(); }
  // Exact match only; a message with extra text does not count.
  bool logged(const std::string& text) const {
    for (auto& m : log.messages())
      if (m == text) return true;
    return false;
  }
};

// A stranger's mention: reacted to, queued and dispatched, then the closed inbox ends the loop.
TEST(MainLoop, MentionIsQueuedReactedAndDispatched) {
  Harness h;
  auto hello = h.message(h.person, "hello");
  auto end = h.run({ml::RelayEventIn{hello, kChannel}});
  EXPECT_EQ(end, ml::LoopEnd::ResultChannelClosed);
  EXPECT_EQ(h.queue.queued_len(kChannel), 1u);
  // The reaction is the relay's first call, made when the event is queued.
  EXPECT_EQ(h.relay.calls.front(), "react " + nostr::to_hex(hello.id).substr(0, 8));
  EXPECT_EQ(h.pool.calls.front(), "dispatch");
  // The shutdown sequence runs after any end: pool, offline presence, relay.
  EXPECT_EQ(h.pool.calls.back(), "shutdown");
  EXPECT_EQ((std::vector<std::string>(h.relay.calls.end() - 2, h.relay.calls.end())),
            (std::vector<std::string>{"offline", "relay shutdown"}));
  EXPECT_TRUE(h.logged("presence set to offline"));
  EXPECT_EQ(h.messages().back(), "tessary-pruv-acp stopped");
}

TEST(MainLoop, DropsBeforeQueueing) {
  struct Case {
    const char* name;
    std::function<nostr::Event(Harness&)> make;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"own event", [](Harness& h) { return h.message(h.agent, "me"); }, "dropping self-authored event"},
      {"gate refuses", [](Harness& h) {
         // The gate runs after the self-author check and before the rules, so this mention is
         // dropped despite matching.
         h.relay.refused.insert(h.person.public_key().to_hex());
         return h.message(h.person, "hi");
       }, "inbound author gate — dropping event"},
      {"no rule", [](Harness& h) { return h.message(h.person, "hi", false); }, "event matched no rule — dropping"},
      {"stranger's !shutdown is a message the rules refuse",
       [](Harness& h) { return h.message(h.person, "!shutdown", false); }, "event matched no rule — dropping"},
  };
  // A fresh harness per case keeps queue, recorders and log apart.
  for (const auto& c : cases) {
    Harness h;
    auto event = c.make(h);
    h.run({ml::RelayEventIn{event, kChannel}});
    EXPECT_TRUE(h.logged(c.log)) << c.name;
    EXPECT_EQ(h.queue.queued_len(kChannel), 0u) << c.name;
    EXPECT_EQ(std::count(h.pool.calls.begin(), h.pool.calls.end(), "dispatch"), 0) << c.name;
  }
}

TEST(MainLoop, OwnerCommands) {
  struct Case {
    const char* word;
    bool turn_running;
    std::vector<std::string> pool_calls;  // before the shutdown sequence
    const char* log;
  };
  // !cancel only signals the turn; !rotate on a channel with no running turn also invalidates its
  // idle sessions.
  const std::vector<Case> cases = {
      {"!cancel", true, {"signal cancel"}, nullptr},
      {"!cancel", false, {"signal cancel"}, "!cancel received but no in-flight task — no-op"},
      {"!rotate", true, {"signal rotate"}, "!rotate received — cancelling in-flight turn and rotating session"},
      {"!rotate", false, {"signal rotate", "invalidate"}, "!rotate received — invalidated idle channel session(s)"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.pool.turn_running = c.turn_running;
    h.run({ml::RelayEventIn{h.message(h.owner, c.word), kChannel}});
    // Everything except the trailing "shutdown" from the shutdown sequence.
    std::vector<std::string> before(h.pool.calls.begin(), h.pool.calls.end() - 1);
    EXPECT_EQ(before, c.pool_calls) << c.word;
    if (c.log) EXPECT_TRUE(h.logged(c.log)) << c.word;
    EXPECT_EQ(h.queue.queued_len(kChannel), 0u) << "a command is never queued";
  }

  // "!shutdown" from the owner ends the loop through the shutdown signal,
  // with status 0; the same words from anyone else are an ordinary mention.
  Harness h;
  // The stranger's "!shutdown" mentions the agent, so it is queued like any message; the owner's,
  // padded with spaces, still counts as the command.
  auto end = h.run({ml::RelayEventIn{h.message(h.person, "!shutdown"), kChannel},
                    ml::RelayEventIn{h.message(h.owner, " !shutdown "), kChannel}});
  EXPECT_EQ(end, ml::LoopEnd::ShutdownRequested);
  EXPECT_EQ(ml::exit_status(end), 0);
  // The one queued event is the stranger's; the owner's command was not queued.
  EXPECT_EQ(h.queue.queued_len(kChannel), 1u);
  auto msgs = h.messages();
  auto at = std::find(msgs.begin(), msgs.end(), "shutdown command from owner — exiting gracefully");
  ASSERT_NE(at, msgs.end());
  // The log order shows the command leads straight into the shutdown sequence, starting with the
  // wait for in-flight prompts.
  EXPECT_EQ(*std::next(at), "shutting down");
  EXPECT_EQ(*std::next(at, 2), "shutdown: waiting for in-flight prompts");
}

// What a new event does when its channel already has a turn running, for each policy and sender.
TEST(MainLoop, MidTurnPolicy) {
  using P = cfg::MultipleEventHandling;
  struct Case {
    P policy;
    bool from_owner;
    bool native;
    std::vector<std::string> after_dispatch;  // calls after the first dispatch
  };
  // Steer tries the native path first and signals only if that refuses; OwnerInterrupt interrupts
  // only for the owner and otherwise just queues.
  const std::vector<Case> cases = {
      {P::Queue, false, false, {"dispatch"}},
      {P::Steer, false, true, {"native steer", "dispatch"}},
      {P::Steer, false, false, {"native steer", "signal steer", "dispatch"}},
      {P::Interrupt, false, false, {"signal interrupt", "dispatch"}},
      {P::OwnerInterrupt, false, false, {"dispatch"}},
      {P::OwnerInterrupt, true, false, {"signal interrupt", "dispatch"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.settings.policy = c.policy;
    h.pool.steer_native = c.native;
    // The first event goes out as a turn: the queue has the channel in flight.
    ASSERT_TRUE(h.queue.push(q::QueuedEvent{h.message(h.person, "first"), "@mention", h.clock.now(), kChannel}));
    ASSERT_TRUE(h.queue.flush_next(h.clock.now()));
    h.run({ml::RelayEventIn{h.message(c.from_owner ? h.owner : h.person, "more"), kChannel}});
    std::vector<std::string> got(h.pool.calls.begin(), h.pool.calls.end() - 1);
    EXPECT_EQ(got, c.after_dispatch) << static_cast<int>(c.policy) << " owner=" << c.from_owner;
  }
}

TEST(MainLoop, MembershipNotices) {
  Harness h;
  // Two queued events in kChannel, which its removal notice later drains ("drained=2").
  h.queue.push(q::QueuedEvent{h.message(h.person, "a"), "@mention", h.clock.now(), kChannel});
  h.queue.push(q::QueuedEvent{h.message(h.person, "b"), "@mention", h.clock.now(), kChannel});
  h.pool.sessions = 2;
  // The same notice object is sent twice so its second delivery has the same id.
  auto added = h.notice(ml::kMemberAddedKind, 500);
  h.run({
      ml::RelayEventIn{added, kOther},
      ml::RelayEventIn{added, kOther},                                  // duplicate
      ml::RelayEventIn{h.notice(ml::kMemberRemovedKind, 400), kOther},  // older than the newest
      ml::RelayEventIn{h.notice(ml::kMemberAddedKind, 600), kChannel},  // already subscribed
      ml::RelayEventIn{h.notice(ml::kMemberRemovedKind, 700), kChannel},
  });
  // kOther was added from its notice and kChannel dropped by the removal at 700.
  EXPECT_EQ(h.subscribed_after, std::set<ml::ChannelId>{kOther});
  // The subscribe uses the added notice's created_at, 500; the removal unsubscribes kChannel and
  // removes two reactions, as many as the drained events.
  const std::vector<std::string> relay_calls = {"subscribe " + kOther.to_string() + " since 500",
                                                "unsubscribe " + kChannel.to_string(), "unreact 2", "offline",
                                                "relay shutdown"};
  EXPECT_EQ(h.relay.calls, relay_calls);
  EXPECT_EQ(h.queue.queued_len(kChannel), 0u);
  for (const char* text : {"membership notification: subscribing to new channel",
                           "skipping duplicate membership notification (same event_id)",
                           "skipping stale membership notification (older than newest)",
                           "membership notification: channel already subscribed",
                           "membership notification: unsubscribing from channel", "cleaned up after membership removal"})
    EXPECT_TRUE(h.logged(text)) << text;
  // The cleanup counts are in the record's fields, not its message text.
  auto cleaned = std::find_if(h.log.records().begin(), h.log.records().end(),
                              [](auto& r) { return r.message == "cleaned up after membership removal"; });
  EXPECT_NE(cleaned->fields.find("drained=2"), std::string::npos) << cleaned->fields;
  EXPECT_NE(cleaned->fields.find("invalidated=2"), std::string::npos) << cleaned->fields;
}

TEST(MainLoop, TicksControlFramesAndPoolInputs) {
  Harness h;
  // Makes the Typing tick fail so its drop is logged with the port's error text.
  h.relay.typing_full = true;
  h.pool.idle = false;
  // A ControlFrameIn with no event means the control channel closed; the owner frame after it is
  // not handed to the pool.
  h.run({ml::TickIn{ml::TickKind::Heartbeat}, ml::TickIn{ml::TickKind::Typing}, ml::TickIn{ml::TickKind::Presence},
         ml::ControlFrameIn{h.message(h.owner, "{}")}, ml::ControlFrameIn{std::nullopt},
         ml::ControlFrameIn{h.message(h.owner, "{}")}, ml::PoolInputBox{}});
  EXPECT_TRUE(h.logged("heartbeat_skipped_busy"));
  EXPECT_TRUE(h.logged("typing indicator dropped for " + kChannel.to_string() + ": command channel full"));
  EXPECT_TRUE(h.logged("relay observer control channel closed"));
  // One control frame before the receiver closed, none after.
  EXPECT_EQ((std::vector<std::string>(h.pool.calls.begin(), h.pool.calls.end() - 1)),
            (std::vector<std::string>{"control", "handle"}));

  // With no owner resolved, a control frame is dropped before the pool sees it; the pool input
  // then reports no agents left.
  Harness no_owner;
  no_owner.settings.owner_hex.reset();
  no_owner.pool.no_agents_left = true;
  auto end = no_owner.run({ml::ControlFrameIn{no_owner.message(no_owner.person, "{}")}, ml::PoolInputBox{}});
  EXPECT_TRUE(no_owner.logged("observer control frame received but no owner resolved — dropping"));
  EXPECT_EQ(end, ml::LoopEnd::AllAgentsDead);
  EXPECT_NE(ml::exit_status(end), 0);
}

// Two stream ends: the first reconnect succeeds, the second fails and ends the loop.
TEST(MainLoop, RelayGoneEndsWithFailureStatus) {
  Harness h;
  h.settings.presence = false;
  auto end = h.run({ml::RelayStreamEnded{}, ml::RelayStreamEnded{}});
  EXPECT_EQ(end, ml::LoopEnd::RelayGone);
  EXPECT_NE(ml::exit_status(end), 0);
  // With presence off, no offline presence is published; the relay is still shut down.
  EXPECT_EQ(h.relay.calls, (std::vector<std::string>{"reconnect", "reconnect", "relay shutdown"}));
  EXPECT_TRUE(h.logged("relay background task is gone: Connection closed — exiting"));
  EXPECT_FALSE(h.logged("presence set to offline"));  // --no-presence
}

// A pass that is due refills slots and then dispatches waiting events, in that order.
TEST(MainLoop, MaintenanceRefillsAndDispatchesOncePerPeriod) {
  Harness due;
  due.settings.maintenance_period = 0s;  // every pass is due
  due.queue.push(q::QueuedEvent{due.message(due.person, "waiting"), "@mention", due.clock.now(), kChannel});
  due.run({ml::TickIn{ml::TickKind::Presence}});
  EXPECT_EQ((std::vector<std::string>(due.pool.calls.begin(), due.pool.calls.begin() + 2)),
            (std::vector<std::string>{"refill", "dispatch"}));

  Harness early;  // within the first 30 s nothing is refilled
  early.run({ml::TickIn{ml::TickKind::Presence}});
  EXPECT_EQ(std::count(early.pool.calls.begin(), early.pool.calls.end(), "refill"), 0);
}

}  // namespace
