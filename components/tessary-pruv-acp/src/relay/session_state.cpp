/*
 * Turns relay text frames into typed RelayMessage values and keeps the per-connection bookkeeping
 * in BgState. That bookkeeping covers event dedup, per-channel since watermarks, a shared
 * rate-limit gate, bounded queues of observer frames, and dropping a channel when the relay denies
 * access. Channel subscriptions use the id "ch-" followed by the channel UUID. channel_sub_id and
 * channel_id_from_sub_id convert between the two forms.
 */
#include "tessary_pruv_acp/relay/session_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "nostr/event_json.hpp"
#include "nostr/util.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/config/logging.hpp"

namespace tessary_pruv_acp::relay {

namespace {

namespace log = tessary_pruv_acp::logging;
using platform::json;

std::optional<ChannelId> parse_channel(std::string_view text) {
  // The UUID text is first put in canonical form, then turned into a ChannelId.
  auto canonical = nostr::parse_uuid(text);
  if (!canonical) return std::nullopt;
  return ChannelId::parse(*canonical);
}

std::expected<RelayMessage, RelayError> unexpected_text(std::string_view text) {
  return std::unexpected(RelayError::unexpected(std::string(text)));
}

}  // namespace

// A malformed JSON frame, or one that is not an array, gives a json error. A missing or non-string
// type word gives an unexpected error that carries the raw text. Each known type checks only the
// fields it needs. A missing optional message becomes "".
std::expected<RelayMessage, RelayError> parse_relay_message(std::string_view text) {
  auto parsed = platform::parse(text);
  if (!parsed) return std::unexpected(RelayError::json(parsed.error()));
  const json& a = *parsed;
  if (!a.is_array()) return std::unexpected(RelayError::json("invalid type: expected a JSON array"));
  if (a.empty() || !a[0].is_string()) return unexpected_text(text);
  const std::string& type = a[0].get_ref<const std::string&>();
  // Returns a pointer to element i only when it exists and is a string. Otherwise it returns null,
  // so each branch can check fields without throwing.
  auto str_at = [&](std::size_t i) -> const std::string* {
    return i < a.size() && a[i].is_string() ? &a[i].get_ref<const std::string&>() : nullptr;
  };
  if (type == "EVENT") {
    const std::string* sub = str_at(1);
    // EVENT needs a string subscription id and a third element. An event that fails to parse is
    // reported as a json error.
    if (!sub || a.size() < 3) return unexpected_text(text);
    auto event = nostr::event_from_json(a[2]);
    if (!event) return std::unexpected(RelayError::json(event.error().message));
    return RelayMessage{RelayMessage::Event{*sub, std::move(*event)}};
  }
  if (type == "OK") {
    const std::string* id = str_at(1);
    if (!id) return unexpected_text(text);
    // The event counts as accepted only when the third element is boolean true. If it is missing
    // or of another type, the event is treated as rejected.
    const bool accepted = a.size() > 2 && a[2].is_boolean() && a[2].get<bool>();
    const std::string* message = str_at(3);
    return RelayMessage{RelayMessage::Ok{*id, accepted, message ? *message : ""}};
  }
  if (type == "EOSE" || type == "AUTH") {
    const std::string* value = str_at(1);
    if (!value) return unexpected_text(text);
    if (type == "EOSE") return RelayMessage{RelayMessage::Eose{*value}};
    return RelayMessage{RelayMessage::Auth{*value}};
  }
  if (type == "CLOSED") {
    const std::string* sub = str_at(1);
    if (!sub) return unexpected_text(text);
    const std::string* message = str_at(2);
    return RelayMessage{RelayMessage::Closed{*sub, message ? *message : ""}};
  }
  // NOTICE never fails, because a missing message just becomes empty.
  if (type == "NOTICE") {
    const std::string* message = str_at(1);
    return RelayMessage{RelayMessage::Notice{message ? *message : ""}};
  }
  return std::unexpected(RelayError::unexpected(fmt::format("unknown message type: {}", type)));
}

// Returns false when contains() reports the id, so each id is accepted once while it is
// remembered. When current_ reaches capacity_/2, it becomes previous_ and the older generation is
// thrown away. With capacity_ 1000, the set rotates every 500 inserts and remembers between 500
// and 999 ids.
bool TwoGenDedup::insert(const std::string& id) {
  if (contains(id)) return false;
  current_.insert(id);
  if (current_.size() >= capacity_ / 2) {
    previous_ = std::move(current_);
    current_ = {};
  }
  return true;
}

void TwoGenDedup::remove(const std::string& id) {
  // The id is erased from both generations so that a later insert accepts it again.
  current_.erase(id);
  previous_.erase(id);
}

std::optional<ChannelId> channel_id_from_sub_id(std::string_view subscription_id) {
  // Strips the "ch-" prefix and parses what is left as a channel UUID. Any other subscription id,
  // such as the membership one, gives nullopt.
  if (subscription_id.size() <= 2 || !subscription_id.starts_with("ch-")) return std::nullopt;
  return parse_channel(subscription_id.substr(3));
}

std::string channel_sub_id(const ChannelId& channel) { return "ch-" + channel.to_string(); }

// Returns the first "h" tag whose value parses as a UUID. Tags with no value or a malformed one
// are skipped.
std::optional<ChannelId> extract_h_tag_uuid(const nostr::Event& event) {
  for (const auto& tag : event.tags) {
    if (tag.name() != "h") continue;
    auto value = tag.value();
    if (!value) continue;
    if (auto channel = parse_channel(*value)) return channel;
  }
  return std::nullopt;
}

// Reads the run of digits right after the first "retry in ". For example, "retry in 30s" gives 30.
// If there is no phrase, no digits, or the number is too big for uint64, the result is nullopt.
std::optional<std::uint64_t> parse_rate_limit_retry_secs(std::string_view text) {
  const auto at = text.find("retry in ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 9);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The overflow check runs before the multiply, so value * 10 + d can never wrap.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

bool BgState::record_event(const ChannelId& channel, const nostr::Event& event) {
  // A duplicate id returns false and leaves the watermark as it is.
  if (!dedup.insert(event.id_hex())) return false;
  auto [it, fresh] = last_seen.try_emplace(channel, event.created_at);
  // last_seen keeps the newest created_at. An older event that arrives late does not move the
  // watermark back.
  if (!fresh) it->second = std::max(it->second, event.created_at);
  return true;
}

// Picks the earliest safe since, in this order: dropped_since (the smaller of it and last_seen),
// then last_seen, then initial_since, then startup_watermark. Example: dropped at 100 and seen at
// 150 gives 100, so anything missed after the drop is fetched again.
std::optional<std::int64_t> BgState::channel_since(const ChannelId& channel) const {
  auto seen = last_seen.find(channel);
  if (auto dropped = dropped_since.find(channel); dropped != dropped_since.end())
    return seen == last_seen.end() ? dropped->second : std::min(dropped->second, seen->second);
  if (seen != last_seen.end()) return seen->second;
  if (auto initial = initial_since.find(channel); initial != initial_since.end()) return initial->second;
  return startup_watermark;
}

std::optional<std::int64_t> BgState::membership_resubscribe_since() const {
  // Follows the same order as channel_since: the drop point wins, and is combined with
  // membership_since by taking the smaller value.
  if (membership_dropped_since)
    return membership_since ? std::min(*membership_dropped_since, *membership_since) : *membership_dropped_since;
  if (membership_since) return membership_since;
  return startup_watermark;
}

std::optional<Instant> BgState::check_rate_gate(Instant now) {
  // The gate instant is returned while it is still in the future. An expired gate is cleared, so
  // later checks report no gate.
  if (rate_limit_until && *rate_limit_until > now) return rate_limit_until;
  rate_limit_until.reset();
  return std::nullopt;
}

Instant BgState::set_rate_limit_gate(std::uint64_t secs, Instant now, WallTime wall) {
  // A hint under 2 seconds, or a missing one passed as 0, is replaced by a 5-second base. A hint
  // of 30 gives a 30s base, and both are jittered.
  const std::chrono::nanoseconds base = secs < 2 ? std::chrono::seconds(5) : std::chrono::seconds(secs);
  const Instant gate = now + jittered_duration(base, wall);
  // The gate can only be pushed later, never pulled earlier. The returned value is the gate that
  // applies, which may be a later one already set.
  if (!rate_limit_until || *rate_limit_until < gate) rate_limit_until = gate;
  return *rate_limit_until;
}

// Removes every per-channel record except the entry in subscriptions. Callers that drop the
// channel erase that entry themselves.
void BgState::clear_channel_state(const ChannelId& channel) {
  last_seen.erase(channel);
  initial_since.erase(channel);
  dropped_since.erase(channel);
  filters.erase(channel);
  rate_limited_pending.erase(channel);
  resubscribe_retry.erase(channel);
}

void BgState::track_observer_in_flight(nostr::Event frame) {
  // The window is capped at kObserverQueueLimit. When it is full, the oldest frame is dropped and
  // counted before the new one is added.
  if (observer_in_flight.size() >= kObserverQueueLimit) {
    observer_in_flight.pop_front();
    ++observer_frames_dropped;
    log::warn(kRelayLogTarget, "observer acknowledgment window full — dropped oldest frame",
              {{"dropped_total", std::to_string(observer_frames_dropped)}});
  }
  observer_in_flight.push_back(std::move(frame));
}

void BgState::park_gated_observer_frame(nostr::Event frame) {
  if (gated_observer_frames.size() >= kObserverQueueLimit) {
    gated_observer_frames.pop_front();
    ++observer_frames_dropped;
    log::warn(kRelayLogTarget, "gated observer queue full — dropped oldest frame",
              {{"dropped_total", std::to_string(observer_frames_dropped)}});
  }
  gated_observer_frames.push_back(std::move(frame));
}

void BgState::acknowledge_observer_frame(std::string_view event_id) {
  // A linear search by event id removes the first match. An id that is not found is ignored.
  auto it = std::find_if(observer_in_flight.begin(), observer_in_flight.end(),
                         [&](const nostr::Event& e) { return e.id_hex() == event_id; });
  if (it != observer_in_flight.end()) observer_in_flight.erase(it);
}

void BgState::requeue_observer_in_flight() {
  // In-flight frames are put in front of the gated ones, so frames sent earlier are resent first.
  // The frames are moved, not copied.
  gated_observer_frames.insert(gated_observer_frames.begin(), std::make_move_iterator(observer_in_flight.begin()),
                               std::make_move_iterator(observer_in_flight.end()));
  observer_in_flight.clear();
  // Anything over the limit is trimmed from the front, which means the oldest frames go. Those
  // drops are counted but not logged.
  while (gated_observer_frames.size() > kObserverQueueLimit) {
    gated_observer_frames.pop_front();
    ++observer_frames_dropped;
  }
}

bool BgState::drop_channel_on_access_denied(std::string_view subscription_id, std::string_view message) {
  // Only these two exact relay reasons cause a drop. Any other message, or a subscription id that
  // is not a channel id, returns false and nothing changes.
  if (message != "restricted: not a channel member" && message != "restricted: channel access revoked") return false;
  const auto channel = channel_id_from_sub_id(subscription_id);
  if (!channel) return false;
  log::warn(kRelayLogTarget, fmt::format("channel {} access denied by relay: {} — dropping subscription, keeping "
                                         "connection",
                                         channel->to_string(), message));
  subscriptions.erase(*channel);
  clear_channel_state(*channel);
  return true;
}

}  // namespace tessary_pruv_acp::relay
