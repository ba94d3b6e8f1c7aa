#pragma once
// Per-channel subscription filters derived from the configuration: the event
// kinds wanted from a channel and whether only mentions of the agent count.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_acp/config/config.hpp"
#include "tessary_pruv_acp/filter/rule.hpp"

namespace tessary_pruv_acp::config {

struct ChannelFilter {
  std::optional<std::vector<std::uint32_t>> kinds;  // absent: every kind
  bool require_mention = false;
  bool operator==(const ChannelFilter&) const = default;
};

// Kinds of the mentions mode when --kinds is not given.
inline constexpr std::uint32_t kMentionDefaultKinds[] = {9, 46010, 40007};

// Filters for the channels known at start-up (identifiers in canonical form).
// In the "config" subscribe mode only the rules decide; otherwise the rules
// are not consulted. An empty map means nothing is to be subscribed.
std::map<std::string, ChannelFilter> resolve_channel_filters(
    const Config& config, const std::vector<std::string>& channels,
    const std::vector<filter::SubscriptionRule>& rules);

// The filter of a channel joined while running; absent: not to be subscribed.
std::optional<ChannelFilter> resolve_dynamic_channel_filter(
    const Config& config, std::string_view channel,
    const std::vector<filter::SubscriptionRule>& rules);

}  // namespace tessary_pruv_acp::config
