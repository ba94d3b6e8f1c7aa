/*
 * Builds the relay wire frames: REQ for channel, membership and observer-control subscriptions,
 * plus CLOSE and EVENT. It also reads the answers from /query that list the agent's channel
 * memberships and channel metadata. merge_discovered_channels joins the results of
 * member_channels_from_answer and a channel_metadata_filter query into a name and type for each
 * channel. It also signs typing and presence events and derives the REST base URL from the
 * websocket URL.
 */
#include "tessary_pruv_acp/relay/subscriptions.hpp"

#include <fmt/format.h>

#include "nostr/util.hpp"

namespace tessary_pruv_acp::relay {

namespace {

using platform::json;

// `json` keeps object keys sorted by their bytes, which is the order the
// relay filters are written in ("#h" < "#p" < "kinds" < "since").
std::string req(std::string_view id, json filter) { return platform::dump(json::array({"REQ", id, std::move(filter)})); }

// Only a JSON string that holds a UUID becomes a ChannelId.
std::optional<ChannelId> parse_channel(const json& value) {
  if (!value.is_string()) return std::nullopt;
  auto canonical = nostr::parse_uuid(value.get_ref<const std::string&>());
  if (!canonical) return std::nullopt;
  return ChannelId::parse(*canonical);
}

// Returns null for non-objects and for a missing "tags" field or one that is not an array, so
// callers can skip those elements.
const json* tags_of(const json& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("tags");
  return it != element.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

// With a watermark, the REQ looks back kSinceOffsetSecs before it, floored at 0. Without one, it
// starts at now_secs, so there is no backfill. Negative values are clamped to 0.
std::int64_t req_since(std::optional<std::int64_t> watermark, std::int64_t now_secs) {
  if (watermark) return std::max<std::int64_t>(*watermark - kSinceOffsetSecs, 0);
  return std::max<std::int64_t>(now_secs, 0);
}

std::string channel_req(const ChannelId& channel, const ChannelFilter& filter, std::optional<std::int64_t> since,
                        std::string_view agent_hex, std::int64_t now_secs) {
  // A channel REQ always filters on its "#h" tag. "#p" is added only when the filter requires a
  // mention of the agent, and "kinds" only when the filter restricts them.
  json f = {{"#h", {channel.to_string()}}, {"since", req_since(since, now_secs)}};
  if (filter.require_mention) f["#p"] = {agent_hex};
  if (filter.kinds) f["kinds"] = *filter.kinds;
  return req(channel_sub_id(channel), std::move(f));
}

std::string membership_req(std::optional<std::int64_t> since, std::string_view agent_hex, std::int64_t now_secs) {
  return req(kMembershipSubId, {{"#p", {agent_hex}},
                                {"kinds", {kKindMemberAdded, kKindMemberRemoved}},
                                {"since", req_since(since, now_secs)}});
}

std::string observer_control_req(std::string_view agent_hex, std::int64_t now_secs) {
  // Observer control always starts from now, so control events from before the subscription are
  // not fetched again.
  return req(kObserverControlSubId,
             {{"#p", {agent_hex}}, {"kinds", {24200}}, {"since", req_since(std::nullopt, now_secs)}});
}

std::string close_req(std::string_view subscription_id) {
  return platform::dump(json::array({"CLOSE", subscription_id}));
}

// A "hidden" tag or a type of "dm" makes the channel "dm". Otherwise, "private" as a tag or as the
// type makes it "private". Everything else is "stream". When there are several "t" tags, the last
// one wins, and a "t" tag with no string value clears the type.
std::string channel_type_from_tags(const json& tags) {
  bool is_private = false, hidden = false;
  std::optional<std::string> type_word;
  if (tags.is_array()) {
    for (const auto& tag : tags) {
      if (!tag.is_array() || tag.empty() || !tag[0].is_string()) continue;
      const auto& name = tag[0].get_ref<const std::string&>();
      if (name == "private") {
        is_private = true;
      } else if (name == "hidden") {
        hidden = true;
      } else if (name == "t") {
        type_word = tag.size() > 1 && tag[1].is_string() ? std::optional(tag[1].get<std::string>()) : std::nullopt;
      }
    }
  }
  if (hidden || type_word == "dm") return "dm";
  if (is_private || type_word == "private") return "private";
  return "stream";
}

// Collects the UUID value of every "d" tag in every answer element. Elements without tags are
// skipped, and duplicates are kept. Only an answer that is not an array is an error.
std::expected<std::vector<ChannelId>, RelayError> member_channels_from_answer(const json& answer) {
  if (!answer.is_array()) return std::unexpected(RelayError::http("expected JSON array from /query (members)"));
  std::vector<ChannelId> members;
  for (const auto& element : answer) {
    const json* tags = tags_of(element);
    if (!tags) continue;
    for (const auto& tag : *tags) {
      // A first element that is not a string never equals "d", so such tags are skipped.
      if (!tag.is_array() || tag.size() < 2 || tag[0] != "d") continue;
      if (auto channel = parse_channel(tag[1])) members.push_back(*channel);
    }
  }
  return members;
}

json channel_metadata_filter(const std::vector<ChannelId>& members) {
  json ids = json::array();
  for (const auto& m : members) ids.push_back(m.to_string());
  return {{"kinds", {kKindChannelMetadata}}, {"#d", std::move(ids)}};
}

// Returns only members, in ChannelId order. A member that any metadata event marks archived is
// left out, even if another event for it is not archived. Members without metadata get "unknown"
// for both name and type. If the answer is not an array, every member comes back unknown.
std::map<ChannelId, DiscoveredChannel> merge_discovered_channels(const std::vector<ChannelId>& members,
                                                                 const json& answer) {
  std::map<ChannelId, DiscoveredChannel> metadata;
  std::set<ChannelId> archived;
  if (answer.is_array()) {
    for (const auto& element : answer) {
      const json* tags = tags_of(element);
      if (!tags) continue;
      std::optional<std::string> name, id;
      bool is_archived = false;
      for (const auto& tag : *tags) {
        if (!tag.is_array() || tag.empty() || !tag[0].is_string()) continue;
        const auto& tag_name = tag[0].get_ref<const std::string&>();
        const bool has_text = tag.size() > 1 && tag[1].is_string();
        if (tag_name == "name") {
          name = has_text ? std::optional(tag[1].get<std::string>()) : std::nullopt;
        } else if (tag_name == "d") {
          id = has_text ? std::optional(tag[1].get<std::string>()) : std::nullopt;
        } else if (tag_name == "archived") {
          // The channel counts as archived only when the tag value is exactly the string "true".
          is_archived = has_text && tag[1] == "true";
        }
      }
      if (!id) continue;
      auto channel = parse_channel(json(*id));
      if (!channel) continue;
      if (is_archived) {
        archived.insert(*channel);
      } else {
        // A later non-archived event for the same channel replaces an earlier one.
        metadata[*channel] = {name.value_or("unknown"), channel_type_from_tags(*tags)};
      }
    }
  }
  std::map<ChannelId, DiscoveredChannel> out;
  for (const auto& m : members) {
    if (archived.contains(m) || out.contains(m)) continue;  // a repeated member keeps its first entry
    auto it = metadata.find(m);
    out.emplace(m, it != metadata.end() ? it->second : DiscoveredChannel{"unknown", "unknown"});
  }
  return out;
}

nostr::Event build_typing_event(const nostr::Keys& keys, const ChannelId& channel,
                                const std::optional<std::string>& root, const std::optional<std::string>& reply,
                                std::int64_t created_at) {
  nostr::UnsignedEvent u{kKindTyping, {{"h", channel.to_string()}}, ""};
  // e tags are added only when there is a reply. The root is tagged only when it differs from the
  // reply, so a direct reply to a root carries a single "reply" tag.
  if (reply) {
    if (root && *root != *reply) u.tags.push_back({"e", *root, "", "root"});
    u.tags.push_back({"e", *reply, "", "reply"});
  }
  return nostr::sign_event(u, keys, created_at);
}

nostr::Event build_presence_event(const nostr::Keys& keys, std::string_view status, std::int64_t created_at) {
  // Presence carries no tags, and the status string is the event content.
  return nostr::sign_event(nostr::UnsignedEvent{kKindPresence, {}, std::string(status)}, keys, created_at);
}

// The event's JSON is spliced into the frame as it is, without being parsed again.
std::string event_frame(const nostr::Event& event) { return "[\"EVENT\"," + event.to_json() + "]"; }

std::string rest_base_url(std::string_view relay_url) {
  std::string url(relay_url);
  if (url.starts_with("wss://")) {
    url = "https://" + url.substr(6);
  } else if (url.starts_with("ws://")) {
    url = "http://" + url.substr(5);
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace tessary_pruv_acp::relay
