/*
 * Runs the setup-mode listener on a relay session. It sets the startup watermark, subscribes to
 * membership notifications, discovers the agent's channels and subscribes each one with filters
 * from the setup rules. Kinds 44100 and 44101 then subscribe to or unsubscribe from a channel.
 * Kinds 9 and 46010 from others that p-tag the agent pass an author gate, a rule match and a
 * bounded duplicate check before a signed nudge reply is published in the thread. When the stream
 * ends, the session is asked to reconnect, and a failed reconnect ends the listener without an
 * error.
 */
#include "tessary_pruv_acp/setup_mode/listener.hpp"

#include <fmt/format.h>

#include "nostr/hex.hpp"
#include "tessary_pruv_acp/config/channel_filter.hpp"
#include "platform/environment.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/config/rules.hpp"
#include "tessary_pruv_acp/queue/event_queue.hpp"
#include "tessary_pruv_sdk/message.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"

namespace tessary_pruv_acp::setup_mode {

namespace {
constexpr std::string_view kTarget = "tessary_pruv_acp::setup_mode";
}

// Builds a single rule covering every channel, limited to the given kinds, that only matches
// events mentioning the agent.
filter::SubscriptionRule mentions_rule(std::vector<std::uint32_t> kinds) {
  filter::SubscriptionRule rule;
  rule.name = "setup-mentions";
  rule.channels = filter::ChannelScope::all();
  rule.kinds = std::move(kinds);
  rule.require_mention = true;
  rule.prompt_tag = "@mention";
  return rule;
}

std::vector<filter::SubscriptionRule> build_setup_subscription_rules(const config::Config& config) {
  // Kinds fall back to kDefaultSetupKinds. Rule files are read only in Config subscribe mode, and
  // a load failure is logged and replaced by the mentions rule.
  auto kinds = config.kinds.value_or(kDefaultSetupKinds);
  if (config.subscribe != config::SubscribeMode::Config) return {mentions_rule(std::move(kinds))};
  auto loaded = config::load_rules(config.config_path);
  if (loaded) return std::move(*loaded);
  logging::warn(kTarget, fmt::format("setup-mode: could not load config rules ({}); falling back to mentions",
                                     loaded.error().display()));
  return {mentions_rule(std::move(kinds))};
}

// A duplicate returns false and leaves the order untouched. New ids go to the back, and the oldest
// are evicted past capacity_. Example: with capacity 2 holding a and b, inserting c evicts a, so a
// would count as new again.
bool NudgedSet::insert(const std::string& event_id) {
  if (!ids_.insert(event_id).second) return false;
  order_.push_back(event_id);
  while (order_.size() > capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

bool should_nudge_for_event(const std::string& event_id, bool author_allowed, bool rule_matched, NudgedSet& nudged) {
  if (!author_allowed) {
    platform::log::debug(kTarget, "setup-mode: event filtered by author gate");
    return false;
  }
  if (!rule_matched) return false;
  // The id is recorded only after both gates pass, so a filtered event never occupies a slot.
  if (nudged.insert(event_id)) return true;
  platform::log::debug(kTarget, "setup-mode: skipping already-nudged event", {{"event_id", event_id}});
  return false;
}

bool mentions_agent(const nostr::Event& event, std::string_view agent_hex) {
  // Matches only p tags with at least two values whose second value is exactly equal to agent_hex.
  for (const auto& tag : event.tags)
    if (tag.values.size() >= 2 && tag.values[0] == "p" && tag.values[1] == agent_hex) return true;
  return false;
}

std::expected<nostr::Event, std::string> build_setup_nudge(const tessary_pruv_sdk::Uuid& channel,
                                                           const nostr::Event& event,
                                                           const config::SetupPayload& payload,
                                                           const nostr::Keys& keys, std::int64_t created_at) {
  // The reply is anchored at the thread root when the event carries one, otherwise at the event
  // itself. The same id fills both thread slots, and the event's author is tagged.
  const auto thread = queue::parse_thread_tags(event);
  tessary_pruv_sdk::builders::ThreadRef ref;
  if (thread.root) {
    nostr::EventId root{};
    if (!nostr::from_hex_into(*thread.root, root)) return std::unexpected(fmt::format("invalid root event id: {}", *thread.root));
    ref = {root, root};
  } else {
    ref = {event.id, event.id};
  }
  auto built = tessary_pruv_sdk::builders::build_message(channel, payload.nudge_body(), ref,
                                                         {event.pubkey.to_hex()}, false, {});
  if (!built) return std::unexpected(fmt::format("failed to build setup nudge: {}", built.error().message()));
  // Signing may throw; the exception text is turned into an error string.
  try {
    return nostr::sign_event(*built, keys, created_at);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("failed to sign setup nudge: {}", e.what()));
  }
}

std::expected<std::optional<nostr::Tag>, std::string> read_auth_tag(const platform::Environment& env) {
  auto value = env.get(kAuthTagVar);
  // An unset or empty variable means no tag and is not an error. Any other value must be valid
  // UTF-8 and must parse.
  if (!value || value->empty()) return std::optional<nostr::Tag>{};
  if (!platform::is_valid_utf8(*value)) return std::unexpected(fmt::format("{} is not valid UTF-8", kAuthTagVar));
  auto tag = tessary_pruv_sdk::nip_oa::parse_auth_tag(*value);
  if (!tag) return std::unexpected(fmt::format("{} does not parse: {}", kAuthTagVar, tag.error().message()));
  return std::optional<nostr::Tag>(std::move(*tag));
}

namespace {

platform::async::Task<void> handle_setup_membership(const config::Config& config, SetupSession& session,
                                                    const SetupSession::Item& item,
                                                    const std::vector<filter::SubscriptionRule>& rules) {
  // A join resolves filters for just that one channel; every other membership kind reaches the
  // unsubscribe branch. Failures are only logged.
  if (item.event.kind == 44100) {
    for (const auto& [channel, filter] : config::resolve_channel_filters(config, {item.channel}, rules)) {
      auto done = co_await session.subscribe_channel(channel, filter);
      if (done)
        logging::info(kTarget, fmt::format("setup-mode: subscribed to new channel {}", channel));
      else
        logging::warn(kTarget, fmt::format("setup-mode: failed to subscribe to new channel {}: {}", channel, done.error()));
    }
  } else {
    auto done = co_await session.unsubscribe_channel(item.channel);
    if (!done)
      logging::warn(kTarget,
                    fmt::format("setup-mode: failed to unsubscribe from channel {}: {}", item.channel, done.error()));
  }
}

}  // namespace

platform::async::Task<std::expected<void, std::string>> serve_setup_listener(
    const config::Config& config, const config::SetupPayload& payload, SetupSession& session,
    std::int64_t startup_watermark, const filter::FilterRuntime& runtime, std::size_t nudged_capacity) {
  const std::string agent_hex = config.keys.public_key().to_hex();
  // A watermark failure is only a warning, while failing to subscribe to membership notifications
  // ends the listener.
  if (auto w = co_await session.set_startup_watermark(startup_watermark); !w)
    logging::warn(kTarget, fmt::format("setup-mode: failed to set startup watermark: {}", w.error()));
  if (auto m = co_await session.subscribe_membership_notifications(); !m)
    co_return std::unexpected(fmt::format("setup-mode membership subscribe error: {}", m.error()));
  logging::info(kTarget, "setup-mode: connected and subscribed to membership notifications");

  auto channels = co_await session.discover_channels();
  if (!channels) co_return std::unexpected(fmt::format("setup-mode channel discovery error: {}", channels.error()));
  logging::info(kTarget, fmt::format("setup-mode: discovered {} channel(s)", channels->size()));

  const auto rules = build_setup_subscription_rules(config);
  const auto filters = config::resolve_channel_filters(config, *channels, rules);
  // An empty filter set is allowed; the loop still runs for membership changes.
  if (filters.empty())
    logging::warn(kTarget, "setup-mode: no channel subscriptions resolved — nudge listener will sit idle");
  for (const auto& [channel, filter] : filters) {
    auto done = co_await session.subscribe_channel(channel, filter);
    if (done)
      logging::info(kTarget, fmt::format("setup-mode: subscribed to channel {}", channel));
    else
      logging::warn(kTarget, fmt::format("setup-mode: failed to subscribe to channel {}: {}", channel, done.error()));
  }

  NudgedSet nudged(nudged_capacity);
  for (;;) {
    auto item = co_await session.next();
    if (!item) {
      logging::warn(kTarget, "setup-mode: relay event stream ended — requesting reconnect");
      // Only a reconnect failure ends the loop, and it returns success rather than an error.
      if (auto r = co_await session.reconnect(); !r) {
        logging::error(kTarget, fmt::format("setup-mode: relay background task is gone: {} — exiting", r.error()));
        co_return std::expected<void, std::string>{};
      }
      continue;
    }
    const auto& event = item->event;
    if (event.kind == 44100 || event.kind == 44101) {
      co_await handle_setup_membership(config, session, *item, rules);
      continue;
    }
    if (event.kind != 9 && event.kind != 46010) continue;
    const std::string author = event.pubkey.to_hex();
    // The cheap local checks run before the asynchronous author lookup and rule match.
    if (author == agent_hex || !mentions_agent(event, agent_hex)) continue;
    const bool allowed = co_await session.author_allowed(author, item->channel);
    const bool matched = (co_await filter::match_event(event, rules, agent_hex, item->channel, runtime)).has_value();
    const std::string event_id = nostr::to_hex(event.id);
    if (!should_nudge_for_event(event_id, allowed, matched, nudged)) continue;

    auto channel = tessary_pruv_sdk::Uuid::parse(item->channel);
    // An unparsable channel id goes down the same logged-failure path as a build or publish error.
    auto nudge = channel ? build_setup_nudge(*channel, event, payload, config.keys, nostr::unix_now())
                         : std::unexpected(fmt::format("failed to build setup nudge: invalid channel {}", item->channel));
    if (nudge) {
      auto sent = co_await session.publish(std::move(*nudge));
      if (!sent) nudge = std::unexpected(fmt::format("failed to publish setup nudge: {}", sent.error()));
    }
    if (!nudge)
      logging::warn(kTarget, fmt::format("setup-mode: failed to publish nudge: {}", nudge.error()));
    else
      logging::info(kTarget, "setup-mode: nudge published", {{"channel_id", item->channel}, {"event_id", event_id}});
  }
}

}  // namespace tessary_pruv_acp::setup_mode
