#include "tessary_pruv_acp/setup_mode/listener.hpp"

#include <fmt/format.h>

#include "nostr/hex.hpp"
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
  auto kinds = config.kinds.value_or(kDefaultSetupKinds);
  if (config.subscribe != config::SubscribeMode::Config) return {mentions_rule(std::move(kinds))};
  auto loaded = config::load_rules(config.config_path);
  if (loaded) return std::move(*loaded);
  logging::warn(kTarget, fmt::format("setup-mode: could not load config rules ({}); falling back to mentions",
                                     loaded.error().display()));
  return {mentions_rule(std::move(kinds))};
}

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
  if (nudged.insert(event_id)) return true;
  platform::log::debug(kTarget, "setup-mode: skipping already-nudged event", {{"event_id", event_id}});
  return false;
}

bool mentions_agent(const nostr::Event& event, std::string_view agent_hex) {
  for (const auto& tag : event.tags)
    if (tag.values.size() >= 2 && tag.values[0] == "p" && tag.values[1] == agent_hex) return true;
  return false;
}

std::expected<nostr::Event, std::string> build_setup_nudge(const tessary_pruv_sdk::Uuid& channel,
                                                           const nostr::Event& event,
                                                           const config::SetupPayload& payload,
                                                           const nostr::Keys& keys, std::int64_t created_at) {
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
  try {
    return nostr::sign_event(*built, keys, created_at);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("failed to sign setup nudge: {}", e.what()));
  }
}

std::expected<std::optional<nostr::Tag>, std::string> read_auth_tag(const platform::Environment& env) {
  auto value = env.get(kAuthTagVar);
  if (!value || value->empty()) return std::optional<nostr::Tag>{};
  if (!platform::is_valid_utf8(*value)) return std::unexpected(fmt::format("{} is not valid UTF-8", kAuthTagVar));
  auto tag = tessary_pruv_sdk::nip_oa::parse_auth_tag(*value);
  if (!tag) return std::unexpected(fmt::format("{} does not parse: {}", kAuthTagVar, tag.error().message()));
  return std::optional<nostr::Tag>(std::move(*tag));
}

}  // namespace tessary_pruv_acp::setup_mode
