// Setup mode's decisions: its rules, which mentions earn a nudge, the nudge
// event itself and the owner-attestation variable.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config_test_support.hpp"

#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "platform/environment.hpp"
#include "tessary_pruv_acp/setup_mode/listener.hpp"
#include "testsupport/paths.hpp"

namespace {

namespace sm = tessary_pruv_acp::setup_mode;
namespace cfg = tessary_pruv_acp::config;

const std::string kChannel = "6f1c2a3b-0000-4000-8000-000000000001";

// Mentions mode produces one rule, "setup-mentions", covering all channels and kinds 9 and 46010,
// requiring a mention and tagged "@mention". A configured kinds list replaces those two kinds.
TEST(SetupModeRules, ModesAndFallback) {
  cfg::Config config(nostr::Keys::generate());
  config.subscribe = cfg::SubscribeMode::Mentions;
  auto mentions = sm::build_setup_subscription_rules(config);
  ASSERT_EQ(mentions.size(), 1u);
  EXPECT_EQ(mentions[0].name, "setup-mentions");
  EXPECT_TRUE(mentions[0].channels.is_all());
  EXPECT_EQ(mentions[0].kinds, (std::vector<std::uint32_t>{9, 46010}));
  EXPECT_TRUE(mentions[0].require_mention);
  EXPECT_EQ(mentions[0].tag(), "@mention");

  config.kinds = std::vector<std::uint32_t>{9};
  EXPECT_EQ(sm::build_setup_subscription_rules(config)[0].kinds, std::vector<std::uint32_t>{9});

  // The config mode takes the file's rules as they are, or falls back.
  testsupport::TempDir dir;
  // Config mode falls back to the mentions rule when the file is missing. When the file exists,
  // its rules are taken unchanged.
  config.subscribe = cfg::SubscribeMode::Config;
  config.config_path = (dir.path() / "missing.toml").string();
  auto fallback = sm::build_setup_subscription_rules(config);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].name, "setup-mentions");

  config.config_path = (dir.path() / "rules.toml").string();
  // The temporary ofstream is flushed and closed at the end of this statement, so the file is
  // complete before it is read on the next line.
  std::ofstream(config.config_path) << "[[rules]]\nname = \"ops\"\nchannels = \"all\"\nkinds = [40007]\n";
  auto from_file = sm::build_setup_subscription_rules(config);
  ASSERT_EQ(from_file.size(), 1u);
  EXPECT_EQ(from_file[0].name, "ops");
  EXPECT_EQ(from_file[0].kinds, std::vector<std::uint32_t>{40007});
}

TEST(SetupModeNudge, DecisionAndBoundedMemory) {
  // The set holds at most two event ids. The arguments after the id say whether the author gate
  // allowed the event and whether a rule matched. An id is remembered only when a nudge is
  // granted, and once the set is full the oldest id is evicted first.
  sm::NudgedSet nudged(2);
  EXPECT_FALSE(sm::should_nudge_for_event("a", false, true, nudged));  // author refused
  EXPECT_FALSE(sm::should_nudge_for_event("a", true, false, nudged));  // no rule matched
  EXPECT_EQ(nudged.size(), 0u);                                         // neither is remembered
  EXPECT_TRUE(sm::should_nudge_for_event("a", true, true, nudged));
  EXPECT_FALSE(sm::should_nudge_for_event("a", true, true, nudged));   // redelivered
  EXPECT_TRUE(sm::should_nudge_for_event("b", true, true, nudged));
  EXPECT_TRUE(sm::should_nudge_for_event("c", true, true, nudged));    // "a" is dropped, oldest first
  EXPECT_FALSE(nudged.contains("a"));
  EXPECT_TRUE(nudged.contains("b") && nudged.contains("c"));
  EXPECT_EQ(nudged.size(), 2u);
}

// A signed kind-9 event in kChannel that mentions the agent with a "p" tag. Any extra tags are
// appended after the "h" and "p" tags.
nostr::Event mention(const nostr::Keys& author, const std::string& agent_hex, std::vector<nostr::Tag> extra = {}) {
  nostr::UnsignedEvent u;
  u.kind = 9;
  u.content = "hello";
  u.tags = {nostr::Tag{"h", kChannel}, nostr::Tag{"p", agent_hex}};
  for (auto& t : extra) u.tags.push_back(std::move(t));
  return nostr::sign_event(u, author, 1000);
}

TEST(SetupModeNudge, ThreadPositionMentionAndFailures) {
  const auto agent = nostr::Keys::generate();
  const auto person = nostr::Keys::generate();
  const auto channel = *tessary_pruv_sdk::Uuid::parse(kChannel);
  auto payload = *cfg::SetupPayload::from_raw_env_value(R"({"agent_name":"Scout","agent_pubkey":"k","requirements":[]})");
  const std::string agent_hex = agent.public_key().to_hex();

  // mentions_agent is true only for the key named in the event's "p" tag.
  auto top = mention(person, agent_hex);
  EXPECT_TRUE(sm::mentions_agent(top, agent_hex));
  EXPECT_FALSE(sm::mentions_agent(top, person.public_key().to_hex()));
  // The nudge is a kind-9 event signed by the agent. Its body is the payload's nudge text, and its
  // tags are the channel, a "reply" marker to the mention and a "p" tag for the person who wrote
  // it.
  auto nudge = sm::build_setup_nudge(channel, top, payload, agent, 2000);
  ASSERT_TRUE(nudge) << nudge.error();
  EXPECT_EQ(nudge->kind, 9);
  EXPECT_EQ(nudge->content, payload.nudge_body());
  EXPECT_EQ(nudge->pubkey, agent.public_key());
  EXPECT_TRUE(nudge->verify());
  const std::vector<nostr::Tag> top_tags = {nostr::Tag{"h", kChannel}, nostr::Tag{"e", nostr::to_hex(top.id), "", "reply"},
                                            nostr::Tag{"p", person.public_key().to_hex()}};
  EXPECT_EQ(nudge->tags, top_tags);

  const std::string root(64, 'a');
  // When the mention carries a "root" e-tag, the nudge's reply tag points at that root instead of
  // at the mention itself.
  auto in_thread = mention(person, agent_hex, {nostr::Tag{"e", root, "", "root"}});
  auto threaded = sm::build_setup_nudge(channel, in_thread, payload, agent, 2000);
  ASSERT_TRUE(threaded);
  EXPECT_EQ(threaded->tags[1], (nostr::Tag{"e", root, "", "reply"}));

  // A root id that is not valid hex makes the nudge fail, and the offending value is quoted in the
  // error.
  auto broken = mention(person, agent_hex, {nostr::Tag{"e", "zz", "", "root"}});
  EXPECT_EQ(sm::build_setup_nudge(channel, broken, payload, agent, 2000).error(), "invalid root event id: zz");

  // The builder's content limit makes the nudge fail, not the listener.
  cfg::SetupPayload huge = payload;
  // A 70000-byte agent name exceeds the builder's content limit. The error comes back wrapped with
  // the setup-nudge prefix.
  huge.agent_name = std::string(70000, 'x');
  auto too_long = sm::build_setup_nudge(channel, top, huge, agent, 2000);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().starts_with("failed to build setup nudge: ")) << too_long.error();
}

TEST(SetupModeAuthTag, UnsetParsedOrRefused) {
  platform::MapEnvironment env;
  // When the variable is unset or empty, the result holds an empty optional rather than an error.
  EXPECT_FALSE(*sm::read_auth_tag(env));
  env.set("TESSARY_PRUV_AUTH_TAG", "");
  EXPECT_FALSE(*sm::read_auth_tag(env));
  const std::string owner = nostr::Keys::generate().public_key().to_hex();
  // The variable holds a JSON array whose first element names the tag. The test gives it the owner
  // key, an empty string and 128 zeros.
  env.set("TESSARY_PRUV_AUTH_TAG", R"(["auth",")" + owner + R"(","",")" + std::string(128, '0') + R"("])");
  auto tag = sm::read_auth_tag(env);
  ASSERT_TRUE(tag && *tag) << (tag ? "" : tag.error());
  EXPECT_EQ((*tag)->name(), "auth");
  // Non-JSON text, a one-element array and a stray byte are all refused, each with a message
  // starting with the variable's name.
  for (const char* bad : {"not json", R"(["auth"])", "\xff"}) {
    env.set("TESSARY_PRUV_AUTH_TAG", bad);
    auto refused = sm::read_auth_tag(env);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("TESSARY_PRUV_AUTH_TAG ")) << refused.error();
  }
}

}  // namespace

// ------------------------------------------------------------ the listener

namespace {

// A relay session that plays back a script of items; every call is recorded.
class ScriptedSession : public sm::SetupSession {
 public:
  // The script of stream items, consumed in order by next(). An empty entry means the event stream
  // ended.
  std::vector<std::optional<Item>> items;
  std::vector<std::string> calls;
  std::vector<nostr::Event> published;
  // Authors listed here are refused by author_allowed; all others pass the gate.
  std::set<std::string> refused_authors;
  // When set, discover_channels fails with this text instead of returning kChannel.
  std::optional<std::string> discovery_error;
  // Post-decrement means one reconnect succeeds, taking the count from 1 to 0. The next fails with
  // "task ended", which ends the listener.
  int reconnects_allowed = 1;

  platform::async::Task<Done> set_startup_watermark(std::int64_t s) override {
    calls.push_back("watermark " + std::to_string(s));
    co_return Done{};
  }
  platform::async::Task<Done> subscribe_membership_notifications() override {
    calls.push_back("membership");
    co_return Done{};
  }
  platform::async::Task<std::expected<std::vector<std::string>, std::string>> discover_channels() override {
    if (discovery_error) co_return std::unexpected(*discovery_error);
    co_return std::vector<std::string>{kChannel};
  }
  platform::async::Task<Done> subscribe_channel(std::string channel, cfg::ChannelFilter) override {
    calls.push_back("subscribe " + channel);
    co_return Done{};
  }
  platform::async::Task<Done> unsubscribe_channel(std::string channel) override {
    calls.push_back("unsubscribe " + channel);
    // Every unsubscribe is recorded and then fails, so the listener's handling of a failed
    // unsubscribe is exercised.
    co_return std::unexpected(std::string("not subscribed"));
  }
  platform::async::Task<std::optional<Item>> next() override {
    // Reading past the end of the script also reports the stream as ended.
    if (next_ >= items.size()) co_return std::nullopt;
    co_return items[next_++];
  }
  platform::async::Task<Done> reconnect() override {
    calls.push_back("reconnect");
    if (reconnects_allowed-- > 0) co_return Done{};
    co_return std::unexpected(std::string("task ended"));
  }
  platform::async::Task<Done> publish(nostr::Event event) override {
    published.push_back(std::move(event));
    co_return Done{};
  }
  platform::async::Task<bool> author_allowed(std::string author, std::string) override {
    co_return !refused_authors.contains(author);
  }

 private:
  std::size_t next_ = 0;
};

sm::SetupSession::Item item_of(nostr::Event e) { return {std::move(e), kChannel}; }

// Runs the listener to completion on a fresh io_context, with a startup watermark of 1234 and a
// filter runtime built from that context's executor. An exception inside the listener is rethrown
// by the handler, so it escapes io.run() and fails the test.
std::expected<void, std::string> serve(const cfg::Config& config, ScriptedSession& session) {
  boost::asio::io_context io;
  std::optional<std::expected<void, std::string>> out;
  auto payload = *cfg::SetupPayload::from_raw_env_value(R"({"agent_name":"Scout","agent_pubkey":"k","requirements":[]})");
  tessary_pruv_acp::filter::FilterRuntime runtime{io.get_executor()};
  boost::asio::co_spawn(io, sm::serve_setup_listener(config, payload, session, 1234, runtime),
                        [&](std::exception_ptr e, std::expected<void, std::string> r) {
                          if (e) std::rethrow_exception(e);
                          out = std::move(r);
                        });
  io.run();
  return *out;
}

// An event with only a kind set, signed by a fresh key. The log shows kind 44100 with `other`
// leading to a subscription and kind 44101 with kChannel leading to an unsubscribe.
nostr::Event notice(std::uint16_t kind) {
  nostr::UnsignedEvent u;
  u.kind = kind;
  return nostr::sign_event(u, nostr::Keys::generate(), 1000);
}

TEST(SetupModeListener, AnswersMentionsOnceAndFollowsMembership) {
  config_test::LogCapture log;
  tessary_pruv_acp::logging::set_filter("tessary_pruv_acp=debug");
  cfg::Config config(nostr::Keys::generate());
  const std::string agent_hex = config.keys.public_key().to_hex();
  const auto person = nostr::Keys::generate(), refused = nostr::Keys::generate();
  const std::string other = "6f1c2a3b-0000-4000-8000-000000000002";

  ScriptedSession session;
  session.refused_authors.insert(refused.public_key().to_hex());
  const auto hello = mention(person, agent_hex);
  nostr::UnsignedEvent plain;
  plain.kind = 9;
  plain.tags = {nostr::Tag{"h", kChannel}};
  // Two nudges result: one for hello and one for the later "again" mention. Nothing is published
  // for the redelivery, the agent's own mention, the event without a mention, the refused author
  // or the bad root id.
  session.items = {
      item_of(hello),
      item_of(hello),                               // redelivered: one nudge only
      item_of(mention(config.keys, agent_hex)),     // the agent itself
      item_of(nostr::sign_event(plain, person, 1)), // no mention
      item_of(mention(refused, agent_hex)),         // the gate refuses
      item_of(mention(person, agent_hex, {nostr::Tag{"e", "zz", "", "root"}})),
      sm::SetupSession::Item{notice(44100), other},
      sm::SetupSession::Item{notice(44101), kChannel},
      std::nullopt,  // the stream ends: reconnect
      item_of(mention(person, agent_hex, {nostr::Tag{"t", "again"}})),  // another mention: another nudge
      std::nullopt,  // ends again: the task is gone
  };
  auto result = serve(config, session);
  EXPECT_TRUE(result) << result.error();
  ASSERT_EQ(session.published.size(), 2u);
  EXPECT_EQ(session.published[0].tags[1], (nostr::Tag{"e", nostr::to_hex(hello.id), "", "reply"}));
  // The watermark and membership calls come first, then the discovered channel, then the channel
  // changes driven by the two notices, then one reconnect per stream end.
  EXPECT_EQ(session.calls,
            (std::vector<std::string>{"watermark 1234", "membership", "subscribe " + kChannel, "subscribe " + other,
                                      "unsubscribe " + kChannel, "reconnect", "reconnect"}));
  // The agent's own mention and the event without a mention produce no log line. The second failed
  // reconnect ends the listener, and serve reports that as success.
  const std::vector<std::string> expected = {
      "setup-mode: connected and subscribed to membership notifications",
      "setup-mode: discovered 1 channel(s)",
      "setup-mode: subscribed to channel " + kChannel,
      "setup-mode: nudge published",
      "setup-mode: skipping already-nudged event",
      "setup-mode: event filtered by author gate",
      "setup-mode: failed to publish nudge: invalid root event id: zz",
      "setup-mode: subscribed to new channel " + other,
      "setup-mode: failed to unsubscribe from channel " + kChannel + ": not subscribed",
      "setup-mode: relay event stream ended — requesting reconnect",
      "setup-mode: nudge published",
      "setup-mode: relay event stream ended — requesting reconnect",
      "setup-mode: relay background task is gone: task ended — exiting",
  };
  EXPECT_EQ(log.messages(), expected);
}

// A failed channel discovery ends setup mode. The error is returned with the setup-mode discovery
// prefix.
TEST(SetupModeListener, StartFailuresEndSetupMode) {
  config_test::LogCapture log;
  cfg::Config config(nostr::Keys::generate());
  ScriptedSession session;
  session.discovery_error = "HTTP 500";
  auto result = serve(config, session);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "setup-mode channel discovery error: HTTP 500");
}

}  // namespace
