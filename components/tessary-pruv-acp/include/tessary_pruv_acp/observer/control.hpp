#pragma once
// The owner's control frames: kind-24200 events addressed to the agent whose
// NIP-44 content is {"type": "cancel_turn" | "switch_model", "channelId",
// "modelId"}. A frame counts only when its id and signature verify, its
// author is the owner, its time lies within 300 s of now and it was not
// handled before; each handled control is answered with a "control_result"
// observer event.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <map>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_acp/observer/hub.hpp"

namespace tessary_pruv_acp::observer {

inline constexpr std::int64_t kControlFreshnessSecs = 300;
// Control frames remembered against replays; the oldest is forgotten first.
inline constexpr std::size_t kControlSeenCapacity = 1024;

enum class SwitchOutcome { Switched, UnsupportedModel, NoSession };

// What the controls act on: the agent pool of the main task.
class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  // Hands the signal to the channel's running turn; false when none can take it.
  virtual bool signal_cancel(const tessary_pruv_sdk::Uuid& channel) = 0;
  virtual bool signal_switch_model(const tessary_pruv_sdk::Uuid& channel, const std::string& model_id) = 0;
  // Whether a channel turn of this channel is running.
  virtual bool has_channel_turn(const tessary_pruv_sdk::Uuid& channel) const = 0;
  virtual SwitchOutcome switch_idle_agent_model(const tessary_pruv_sdk::Uuid& channel,
                                                const std::string& model_id) = 0;
};

// The ids of handled frames with their creation times. Entries that fell out
// of the freshness window are dropped (such a frame is refused anyway); at
// capacity the oldest entry goes.
class ControlReplayGuard {
 public:
  explicit ControlReplayGuard(std::size_t capacity = kControlSeenCapacity) : capacity_(capacity) {}
  // false when the id was seen; otherwise remembers it.
  bool first_time(const nostr::EventId& id, std::int64_t created_at, std::int64_t now);
  std::size_t size() const { return by_id_.size(); }

 private:
  struct IdHash {
    std::size_t operator()(const nostr::EventId& id) const noexcept;
  };
  std::size_t capacity_;
  std::unordered_map<nostr::EventId, std::int64_t, IdHash> by_id_;
  std::multimap<std::int64_t, nostr::EventId> by_time_;
};

// Checks and dispatches one frame; rejections are only logged. `now` is the
// current UTC time in whole seconds.
void handle_relay_observer_control_event(const nostr::Keys& agent_keys, const nostr::Event& event,
                                         ControlTarget& pool, const std::optional<ObserverHandle>& hub,
                                         std::string_view owner_hex, std::int64_t now, ControlReplayGuard& seen);

void handle_cancel_turn_control(const platform::json& control, ControlTarget& pool,
                                const std::optional<ObserverHandle>& hub);
void handle_switch_model_control(const platform::json& control, ControlTarget& pool,
                                 const std::optional<ObserverHandle>& hub);

}  // namespace tessary_pruv_acp::observer
