#pragma once
// The REQ messages of the relay session (one filter each, keys in byte
// order), channel discovery's reading of the relay's answers, and the
// shapes of the events the session publishes (typing, presence, EVENT).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/relay/session_state.hpp"

namespace tessary_pruv_acp::relay {

inline constexpr std::int64_t kSinceOffsetSecs = 5;
inline constexpr std::uint16_t kKindChannelMembers = 39002;
inline constexpr std::uint16_t kKindChannelMetadata = 39000;
inline constexpr std::uint16_t kKindMemberAdded = 44100;
inline constexpr std::uint16_t kKindMemberRemoved = 44101;
inline constexpr std::uint16_t kKindTyping = 20002;
inline constexpr std::uint16_t kKindPresence = 20001;

// With a watermark w: max(w - 5, 0); without one: now (0 before 1970).
std::int64_t req_since(std::optional<std::int64_t> watermark, std::int64_t now_secs);

// ["REQ","ch-<uuid>",{"#h":[uuid],"#p":[agent]?,"kinds":[...]?,"since":n}]
std::string channel_req(const ChannelId& channel, const ChannelFilter& filter, std::optional<std::int64_t> since,
                        std::string_view agent_hex, std::int64_t now_secs);
// ["REQ","membership-notif",{"#p":[agent],"kinds":[44100,44101],"since":n}]
std::string membership_req(std::optional<std::int64_t> since, std::string_view agent_hex, std::int64_t now_secs);
// ["REQ","agent-observer-control",{"#p":[agent],"kinds":[24200],"since":now}]
std::string observer_control_req(std::string_view agent_hex, std::int64_t now_secs);
// ["CLOSE","ch-<uuid>"]
std::string close_req(std::string_view subscription_id);

// "dm", "private" or "stream" from the tags of a channel metadata event.
std::string channel_type_from_tags(const platform::json& tags);

struct DiscoveredChannel {
  std::string name;          // "unknown" without metadata
  std::string channel_type;  // "dm", "private", "stream" or "unknown"
  bool operator==(const DiscoveredChannel&) const = default;
};

// The channel ids of the member lists (kind 39002) in an answer, in order.
std::expected<std::vector<ChannelId>, RelayError> member_channels_from_answer(const platform::json& answer);
// The metadata query for the member channels.
platform::json channel_metadata_filter(const std::vector<ChannelId>& members);
// Member channels with their names and types; archived channels are left out.
std::map<ChannelId, DiscoveredChannel> merge_discovered_channels(const std::vector<ChannelId>& members,
                                                                 const platform::json& answer);

// Kind 20002 with ["h", channel], then ["e", root, "", "root"] when the
// root differs from the reply target, then ["e", reply, "", "reply"].
nostr::Event build_typing_event(const nostr::Keys& keys, const ChannelId& channel,
                                const std::optional<std::string>& root, const std::optional<std::string>& reply,
                                std::int64_t created_at);
// Kind 20001 with the status as content and no tags.
nostr::Event build_presence_event(const nostr::Keys& keys, std::string_view status, std::int64_t created_at);
// ["EVENT", event]
std::string event_frame(const nostr::Event& event);

// The HTTP base of the relay: only the scheme changes (ws -> http, wss ->
// https; the rest of the URL is left alone), without trailing slashes.
std::string rest_base_url(std::string_view relay_url);

}  // namespace tessary_pruv_acp::relay
