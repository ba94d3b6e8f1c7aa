/*
 * Decides, per channel, which event kinds to accept and whether a mention is required. In config
 * subscribe mode a channel's filter merges every subscription rule that names it. In the other
 * modes one filter built from the command-line options goes to every channel, or only to the
 * channels that an entry of --channels names. The bulk resolver and the single-channel resolver
 * share these rules, so a channel gets the same filter either way.
 */
#include "tessary_pruv_acp/config/channel_filter.hpp"

#include <algorithm>

#include "nostr/util.hpp"

namespace tessary_pruv_acp::config {

namespace {

// An entry names a channel when both parse as the same UUID.
bool names_channel(std::string_view entry, std::string_view channel) {
  // An entry that fails to parse names nothing, which is how invalid --channels entries end up
  // ignored.
  auto a = nostr::parse_uuid(entry);
  if (!a) return false;
  auto b = nostr::parse_uuid(channel);
  return b && *a == *b;
}

bool rule_applies(const filter::SubscriptionRule& rule, std::string_view channel) {
  // A text form applies only when it is exactly "all"; any other text names no channel.
  if (const auto* text = std::get_if<std::string>(&rule.channels.value)) return *text == "all";
  const auto& list = std::get<std::vector<std::string>>(rule.channels.value);
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return names_channel(e, channel); });
}

std::optional<ChannelFilter> accumulate(std::string_view channel,
                                        const std::vector<filter::SubscriptionRule>& rules) {
  ChannelFilter f;
  f.kinds = std::vector<std::uint32_t>{};
  f.require_mention = true;
  bool applied = false;
  for (const auto& rule : rules) {
    if (!rule_applies(rule, channel)) continue;
    applied = true;
    // A rule with no kinds unsets the list, and the list then stays unset because later rules only
    // add to a set list. Otherwise kinds merge in first-seen order without duplicates, so [1,7]
    // then [7,9] give [1,7,9]. Any applicable rule without require_mention lifts the requirement.
    if (rule.kinds.empty()) {
      f.kinds.reset();
    } else if (f.kinds) {
      for (auto k : rule.kinds)
        if (std::find(f.kinds->begin(), f.kinds->end(), k) == f.kinds->end()) f.kinds->push_back(k);
    }
    if (!rule.require_mention) f.require_mention = false;
  }
  // No rule named the channel, so the channel is left out of the result.
  if (!applied) return std::nullopt;
  return f;
}

ChannelFilter option_filter(const Config& config) {
  ChannelFilter f;
  if (config.subscribe == SubscribeMode::Mentions) {
    f.kinds = config.kinds ? *config.kinds
                           : std::vector<std::uint32_t>(std::begin(kMentionDefaultKinds),
                                                        std::end(kMentionDefaultKinds));
    f.require_mention = !config.no_mention_filter;
  } else {
    f.kinds = config.kinds;
    f.require_mention = false;
  }
  return f;
}

}  // namespace

std::map<std::string, ChannelFilter> resolve_channel_filters(
    const Config& config, const std::vector<std::string>& channels,
    const std::vector<filter::SubscriptionRule>& rules) {
  std::map<std::string, ChannelFilter> out;
  if (config.subscribe == SubscribeMode::Config) {
    if (channels.empty() || rules.empty()) return out;
    for (const auto& channel : channels)
      if (auto f = accumulate(channel, rules)) out[channel] = std::move(*f);
    return out;
  }
  const ChannelFilter f = option_filter(config);
  if (!config.channels) {
    for (const auto& channel : channels) out[channel] = f;
    return out;
  }
  for (const auto& entry : *config.channels)
    for (const auto& channel : channels)
      if (names_channel(entry, channel)) out[channel] = f;
  return out;
}

std::optional<ChannelFilter> resolve_dynamic_channel_filter(
    const Config& config, std::string_view channel,
    const std::vector<filter::SubscriptionRule>& rules) {
  if (config.subscribe == SubscribeMode::Config) {
    if (rules.empty()) return std::nullopt;
    return accumulate(channel, rules);
  }
  if (config.channels &&
      std::none_of(config.channels->begin(), config.channels->end(),
                   [&](const std::string& e) { return names_channel(e, channel); }))
    return std::nullopt;
  return option_filter(config);
}

}  // namespace tessary_pruv_acp::config
