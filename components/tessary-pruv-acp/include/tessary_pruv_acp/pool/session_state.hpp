#pragma once
// What one agent process knows of its ACP sessions, what a turn answers, and
// the signals the main loop sends into a running turn. Plain values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_acp::pool {

using ChannelId = tessary_pruv_sdk::Uuid;

// What a turn answers: a channel's events, or a heartbeat.
struct PromptSource {
  std::optional<ChannelId> channel;  // none: heartbeat

  static PromptSource heartbeat() { return {}; }
  static PromptSource for_channel(ChannelId id) { return {id}; }
  bool is_heartbeat() const { return !channel.has_value(); }
  // "Heartbeat" or "Channel(<id>)".
  std::string debug() const;
  // "heartbeat" or "channel <id>".
  std::string label() const;
};

// The sessions an agent process holds. A channel's cached sections always
// describe the session it holds: forgetting the session forgets them too, so
// the next session fetches fresh ones.
struct SessionState {
  std::map<ChannelId, std::string> channel_sessions;
  std::optional<std::string> heartbeat_session;
  std::map<ChannelId, std::uint32_t> turn_counts;
  std::map<ChannelId, std::string> core_sections;
  std::map<ChannelId, std::string> canvas_sections;
  std::uint32_t heartbeat_turns = 0;

  // Whether a session was held for the channel; its counter and sections go either way.
  bool invalidate_channel(const ChannelId& channel);
  void invalidate(const PromptSource& source);
  void invalidate_all();
  const std::string* session_for(const PromptSource& source) const;
};

// One signal from the main loop into a running turn.
struct ControlSignal {
  enum class Kind { Cancel, Interrupt, Steer, Rotate, SwitchModel };
  Kind kind = Kind::Cancel;
  std::string model_id;  // SwitchModel only

  static ControlSignal cancel() { return {Kind::Cancel, {}}; }
  static ControlSignal interrupt() { return {Kind::Interrupt, {}}; }
  static ControlSignal steer() { return {Kind::Steer, {}}; }
  static ControlSignal rotate() { return {Kind::Rotate, {}}; }
  static ControlSignal switch_model(std::string id) { return {Kind::SwitchModel, std::move(id)}; }
  // "Cancel", ..., "SwitchModel(\"m\")".
  std::string debug() const;
};

}  // namespace tessary_pruv_acp::pool
