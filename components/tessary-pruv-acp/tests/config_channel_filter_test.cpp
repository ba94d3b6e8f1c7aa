// Per-channel subscription filters from the options or from the rules.
#include "config_test_support.hpp"
#include "tessary_pruv_acp/config/channel_filter.hpp"

namespace {

using namespace config_test;
using tessary_pruv_acp::filter::ChannelScope;
using tessary_pruv_acp::filter::SubscriptionRule;
using Kinds = std::vector<std::uint32_t>;

// Hyphenated lowercase ids. X also shows up later in uppercase without hyphens, to show that ids
// match across spellings.
const std::string X = "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
const std::string Y = "11111111-2222-4333-8444-555555555555";
const std::string Z = "99999999-2222-4333-8444-555555555555";

// parse_keyed supplies the private key, so only the words under test shape the Config.
Config make(std::vector<std::string> args) {
  auto parsed = parse_keyed(std::move(args));
  auto c = Config::from_args(std::move(std::get<CliArgs>(parsed)));
  EXPECT_TRUE(c);
  return std::move(*c);
}

// An empty kinds list in a rule admits every kind; the filters below show it as nullopt.
SubscriptionRule rule(std::string name, ChannelScope scope, Kinds kinds, bool mention) {
  SubscriptionRule r;
  r.name = std::move(name);
  r.channels = std::move(scope);
  r.kinds = std::move(kinds);
  r.require_mention = mention;
  return r;
}

ChannelScope list(std::vector<std::string> ids) { return ChannelScope{std::move(ids)}; }

// In the default mentions mode every discovered channel gets kinds 9, 46010 and 40007 with a
// mention required. --no-mention-filter keeps those kinds but drops the mention. "all" admits
// every kind with no mention, unless --kinds narrows it.
TEST(ConfigChannelFilter, MentionsAndAllModes) {
  const std::vector<std::string> found = {X, Y};
  auto f = resolve_channel_filters(make({}), found, {});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[X], (ChannelFilter{Kinds{9, 46010, 40007}, true}));

  f = resolve_channel_filters(make({"--no-mention-filter"}), found, {});
  EXPECT_EQ(f[Y], (ChannelFilter{Kinds{9, 46010, 40007}, false}));

  f = resolve_channel_filters(make({"--subscribe", "all"}), found, {});
  EXPECT_EQ(f[X], (ChannelFilter{std::nullopt, false}));

  f = resolve_channel_filters(make({"--subscribe", "all", "--kinds", "9"}), found, {});
  EXPECT_EQ(f[Y], (ChannelFilter{Kinds{9}, false}));
}

TEST(ConfigChannelFilter, ChannelRestriction) {
  // One discovered channel in another spelling, one unknown, one malformed.
  std::string upper = "0F2C9D4E1A2B4C3D8E9F0A1B2C3D4E5F";
  // Only X remains: its uppercase unhyphenated form matches X, Z was never discovered, and the
  // malformed id is dropped without making the config fail.
  auto config = make({"--channels", upper + "," + Z + ",not-a-uuid"});
  auto f = resolve_channel_filters(config, {X, Y}, {});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f.contains(X));

  // A channel found later is checked against the same --channels list; with no list, any channel
  // is admitted.
  EXPECT_TRUE(resolve_dynamic_channel_filter(config, X, {}));
  EXPECT_FALSE(resolve_dynamic_channel_filter(config, Y, {}));
  EXPECT_TRUE(resolve_dynamic_channel_filter(make({}), Y, {}));
}

TEST(ConfigChannelFilter, RulesAccumulate) {
  auto config = make({"--subscribe", "config", "--channels", Z});
  const std::vector<SubscriptionRule> rules = {
      rule("A", ChannelScope::all(), {9}, true),
      rule("B", list({X}), {}, false),
  };
  auto f = resolve_channel_filters(config, {X, Y}, rules);
  // X is matched by rules A and B. B's empty kinds widen the union to every kind, and because B
  // needs no mention, the combined filter needs none. Y is matched only by A.
  EXPECT_EQ(f[X], (ChannelFilter{std::nullopt, false}));
  EXPECT_EQ(f[Y], (ChannelFilter{Kinds{9}, true}));  // --channels has no say in this mode

  const std::vector<SubscriptionRule> unions = {
      rule("a", list({Y}), {9, 1111}, true),
      rule("b", list({Y}), {1111, 7}, true),
  };
  f = resolve_channel_filters(config, {X, Y}, unions);
  EXPECT_FALSE(f.contains(X));  // no rule applies
  // Kinds are merged in the order first seen, without repeats: {9,1111} then {1111,7} gives
  // {9,1111,7}.
  EXPECT_EQ(f[Y], (ChannelFilter{Kinds{9, 1111, 7}, true}));
  EXPECT_FALSE(resolve_dynamic_channel_filter(config, X, unions));
  EXPECT_EQ(resolve_dynamic_channel_filter(config, Y, unions), (ChannelFilter{Kinds{9, 1111, 7}, true}));

  // Once a rule admits every kind, later kinds do not narrow it again.
  const std::vector<SubscriptionRule> widen = {
      rule("a", list({X}), {}, true),
      rule("b", list({X}), {5}, true),
  };
  EXPECT_EQ(resolve_dynamic_channel_filter(config, X, widen), (ChannelFilter{std::nullopt, true}));

  // Only the exact text "all" covers every channel.
  EXPECT_TRUE(resolve_channel_filters(config, {X}, {rule("u", ChannelScope{std::string("ALL")}, {}, false)}).empty());
  // No discovered channels, or no rules in config mode, gives no filters at all.
  EXPECT_TRUE(resolve_channel_filters(config, {}, rules).empty());
  EXPECT_TRUE(resolve_channel_filters(config, {X}, {}).empty());
  EXPECT_FALSE(resolve_dynamic_channel_filter(config, X, {}));
}

}  // namespace
