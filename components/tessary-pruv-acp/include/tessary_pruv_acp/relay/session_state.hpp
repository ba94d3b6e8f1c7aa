#pragma once
// The relay session's state, which survives every reconnect, and the parse
// of relay frames. Everything here is told the time by its caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "nostr/event.hpp"
#include "tessary_pruv_acp/config/channel_filter.hpp"
#include "tessary_pruv_acp/relay/error.hpp"
#include "tessary_pruv_acp/relay/jitter.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_acp::relay {

using ChannelId = tessary_pruv_sdk::Uuid;
using Instant = std::chrono::steady_clock::time_point;
using config::ChannelFilter;

inline constexpr std::string_view kMembershipSubId = "membership-notif";
inline constexpr std::string_view kObserverControlSubId = "agent-observer-control";
inline constexpr std::size_t kDedupCapacity = 12000;
inline constexpr std::size_t kObserverQueueLimit = 256;
inline constexpr std::string_view kRelayLogTarget = "tessary_pruv_acp::relay";

// One item of the event channel: the event and its channel.
struct TessaryPruvEvent {
  nostr::Event event;
  ChannelId channel_id;
};

struct RelayMessage {
  struct Event {
    std::string subscription_id;
    nostr::Event event;
  };
  struct Ok {
    std::string event_id;
    bool accepted = false;
    std::string message;
  };
  struct Eose {
    std::string subscription_id;
  };
  struct Closed {
    std::string subscription_id;
    std::string message;
  };
  struct Notice {
    std::string message;
  };
  struct Auth {
    std::string challenge;
  };
  std::variant<Event, Ok, Eose, Closed, Notice, Auth> value;
};

std::expected<RelayMessage, RelayError> parse_relay_message(std::string_view text);

// Ids seen, in two generations: at most `capacity` ids; once the first
// generation has been retired the last capacity/2 inserted are always known.
class TwoGenDedup {
 public:
  explicit TwoGenDedup(std::size_t capacity = kDedupCapacity) : capacity_(capacity) {}
  // false for an id already known (nothing changes).
  bool insert(const std::string& id);
  bool contains(const std::string& id) const { return current_.contains(id) || previous_.contains(id); }
  void remove(const std::string& id);
  std::size_t size() const { return current_.size() + previous_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> current_;
  std::unordered_set<std::string> previous_;
};

// "ch-" + a UUID (any form the UUID reader accepts).
std::optional<ChannelId> channel_id_from_sub_id(std::string_view subscription_id);
std::string channel_sub_id(const ChannelId& channel);
// The first "h" tag whose value is a UUID.
std::optional<ChannelId> extract_h_tag_uuid(const nostr::Event& event);
// The digits right after the first "retry in " of the text.
std::optional<std::uint64_t> parse_rate_limit_retry_secs(std::string_view text);

struct BgState {
  std::optional<std::int64_t> membership_dropped_since;
  std::optional<std::int64_t> membership_since;
  std::optional<std::int64_t> startup_watermark;
  std::deque<nostr::Event> gated_observer_frames;
  std::deque<nostr::Event> observer_in_flight;
  std::optional<Instant> rate_limit_until;
  std::map<ChannelId, std::string> subscriptions;
  std::map<ChannelId, std::int64_t> last_seen;
  TwoGenDedup dedup;
  std::map<ChannelId, ChannelFilter> filters;
  std::map<ChannelId, std::int64_t> dropped_since;
  std::map<ChannelId, std::int64_t> initial_since;
  std::map<ChannelId, Instant> rate_limited_pending;
  std::set<ChannelId> resubscribe_retry;
  std::uint64_t observer_frames_dropped = 0;
  std::uint64_t ladder_rung = 0;
  bool membership_wanted = false;
  bool observer_control_wanted = false;
  bool proactive_resubscribe = false;
  bool membership_resub_pending = false;
  bool observer_control_resub_pending = false;

  // false for a duplicate; otherwise the channel's last_seen advances.
  bool record_event(const ChannelId& channel, const nostr::Event& event);
  // The since for re-subscribing the channel (see the .cpp).
  std::optional<std::int64_t> channel_since(const ChannelId& channel) const;
  // The since for re-subscribing membership notices.
  std::optional<std::int64_t> membership_resubscribe_since() const;
  // The gate while it lies ahead; a passed gate is cleared.
  std::optional<Instant> check_rate_gate(Instant now);
  // Arms the gate N s ahead (5 s when N < 2), jittered; never shortens it.
  Instant set_rate_limit_gate(std::uint64_t secs, Instant now, WallTime wall);
  void clear_channel_state(const ChannelId& channel);
  void track_observer_in_flight(nostr::Event frame);
  void park_gated_observer_frame(nostr::Event frame);
  void acknowledge_observer_frame(std::string_view event_id);
  void requeue_observer_in_flight();
  // Drops the channel when the relay denies access to it; true when it did.
  bool drop_channel_on_access_denied(std::string_view subscription_id, std::string_view message);
};

}  // namespace tessary_pruv_acp::relay
