/*
 * Accepts encrypted control frames from the owner only after several checks: the signature, a
 * sender equal to owner_hex, a freshness window and a replay guard, followed by decryption. A
 * valid frame is dispatched on its "type" to the switch_model or cancel_turn handler. Those
 * handlers act on a ControlTarget and, when a hub exists, report a control_result event.
 * ControlReplayGuard indexes seen ids both by id and by created_at, so it can expire and evict
 * entries in time order.
 */
#include "tessary_pruv_acp/observer/control.hpp"

#include <fmt/format.h>

#include <cstring>

#include "nostr/util.hpp"
#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/observer/publisher.hpp"
#include "tessary_pruv_core/observer.hpp"
#include "tessary_pruv_core/verification.hpp"

namespace tessary_pruv_acp::observer {

namespace {

namespace log = tessary_pruv_acp::logging;
using platform::json;
using tessary_pruv_sdk::Uuid;

// Accepts channelId only when it is a string, parses to a canonical form and then parses again as
// a Uuid. Either parse failing gives std::nullopt.
std::optional<Uuid> channel_of(const json& control) {
  auto it = control.find("channelId");
  if (it == control.end() || !it->is_string()) return std::nullopt;
  auto canonical = nostr::parse_uuid(it->get_ref<const std::string&>());
  if (!canonical) return std::nullopt;
  return Uuid::parse(*canonical);
}

// Without a hub the reply is silently skipped. The context carries only the channel.
void answer(const std::optional<ObserverHandle>& hub, const Uuid& channel, json payload) {
  if (hub) hub->emit("control_result", std::nullopt, context_for(channel, std::nullopt, std::nullopt), std::move(payload));
}

}  // namespace

// Uses the id's leading sizeof(std::size_t) bytes directly as the hash value.
std::size_t ControlReplayGuard::IdHash::operator()(const nostr::EventId& id) const noexcept {
  std::size_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

// Entries older than now - kControlFreshnessSecs are forgotten first, because the freshness check
// already rejects them. For example, with a 60 s window and now=1000, every entry with created_at
// below 940 is erased.
bool ControlReplayGuard::first_time(const nostr::EventId& id, std::int64_t created_at, std::int64_t now) {
  // Forget what the freshness check refuses by itself now.
  while (!by_time_.empty() && by_time_.begin()->first < now - kControlFreshnessSecs) {
    by_id_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
  if (by_id_.contains(id)) return false;
  // When the guard is at capacity, the single entry with the oldest created_at is evicted to make
  // room.
  if (by_id_.size() >= capacity_ && !by_time_.empty()) {
    by_id_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
  by_id_.emplace(id, created_at);
  by_time_.emplace(created_at, id);
  return true;
}

void handle_relay_observer_control_event(const nostr::Keys& agent_keys, const nostr::Event& event,
                                         ControlTarget& pool, const std::optional<ObserverHandle>& hub,
                                         std::string_view owner_hex, std::int64_t now, ControlReplayGuard& seen) {
  // Checks run cheapest-to-trust first. Freshness comes before the replay guard so that only
  // in-window ids are stored, and the replay guard comes before decryption.
  if (auto ok = tessary_pruv_core::verification::verify_event(event); !ok) {
    log::warn(kObserverLogTarget, "observer control frame failed signature verification",
              {{"error", ok.error().message()}});
    return;
  }
  const std::string sender = event.pubkey.to_hex();
  if (sender != owner_hex) {
    log::warn(kObserverLogTarget, "observer control frame from non-owner — dropping",
              {{"sender", sender}, {"expected", std::string(owner_hex)}});
    return;
  }
  // This is an absolute difference, so frames dated in the future are refused too. For example,
  // now=1000 and created_at=1100 give a diff of 100.
  const std::int64_t diff = event.created_at > now ? event.created_at - now : now - event.created_at;
  if (diff > kControlFreshnessSecs) {
    log::warn(kObserverLogTarget, "observer control frame outside freshness window — dropping",
              {{"event_ts", std::to_string(event.created_at)}, {"now", std::to_string(now)}});
    return;
  }
  // The id is recorded here, before decryption, so a resend of a frame that failed to decrypt is
  // still dropped as a replay.
  if (!seen.first_time(event.id, event.created_at, now)) {
    log::warn(kObserverLogTarget, "observer control frame replayed — dropping", {{"event_id", event.id_hex()}});
    return;
  }
  auto control = tessary_pruv_core::observer::decrypt_observer_payload(agent_keys, event);
  if (!control) {
    log::warn(kObserverLogTarget, fmt::format("failed to decrypt observer control frame: {}", control.error().message()));
    return;
  }
  // type is set only for a JSON object whose "type" is a string. Anything else falls through to
  // the debug log.
  const json* type = nullptr;
  if (control->is_object())
    if (auto it = control->find("type"); it != control->end() && it->is_string()) type = &*it;
  if (type && *type == "switch_model") {
    handle_switch_model_control(*control, pool, hub);
  } else if (type && *type == "cancel_turn") {
    handle_cancel_turn_control(*control, pool, hub);
  } else {
    log::log(log::Level::Debug, kObserverLogTarget, "ignoring unknown observer control frame",
             {{"payload", platform::dump(*control)}});
  }
}

void handle_cancel_turn_control(const json& control, ControlTarget& pool, const std::optional<ObserverHandle>& hub) {
  const auto channel = channel_of(control);
  if (!channel) {
    log::warn(kObserverLogTarget, "observer cancel_turn control frame missing valid channelId");
    return;
  }
  // The reply status is "sent" when a running turn took the cancel signal and "no_active_turn"
  // otherwise.
  const bool sent = pool.signal_cancel(*channel);
  answer(hub, *channel, {{"type", "cancel_turn"}, {"status", sent ? "sent" : "no_active_turn"}});
}

void handle_switch_model_control(const json& control, ControlTarget& pool,
                                 const std::optional<ObserverHandle>& hub) {
  const auto channel = channel_of(control);
  if (!channel) {
    log::warn(kObserverLogTarget, "observer switch_model control frame missing valid channelId");
    return;
  }
  auto model = control.find("modelId");
  if (model == control.end() || !model->is_string()) {
    log::warn(kObserverLogTarget, "observer switch_model control frame missing modelId");
    return;
  }
  const std::string& model_id = model->get_ref<const std::string&>();
  std::string_view status;
  // With a running turn, a refused signal is reported as "turn_ending". Without one, the idle
  // agent's model is switched directly, and each SwitchOutcome maps to its own status.
  if (pool.has_channel_turn(*channel)) {
    status = pool.signal_switch_model(*channel, model_id) ? "sent" : "turn_ending";
  } else {
    switch (pool.switch_idle_agent_model(*channel, model_id)) {
      case SwitchOutcome::Switched: status = "switched"; break;
      case SwitchOutcome::UnsupportedModel: status = "unsupported_model"; break;
      case SwitchOutcome::NoSession: status = "no_active_turn"; break;
    }
  }
  answer(hub, *channel, {{"type", "switch_model"}, {"status", status}, {"modelId", model_id}});
}

}  // namespace tessary_pruv_acp::observer
