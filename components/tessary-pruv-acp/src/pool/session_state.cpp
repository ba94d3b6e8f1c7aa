/*
 * Keeps one agent's session bookkeeping: per channel a session id, a turn count and cached core
 * and canvas prompt sections, plus a single heartbeat session with its own turn count. Helpers
 * drop that state for one source or for everything, and small debug and log helpers render prompt
 * sources and control signals as text.
 */
#include "tessary_pruv_acp/pool/session_state.hpp"

#include <fmt/format.h>

#include "tessary_pruv_acp/acp/requests.hpp"

namespace tessary_pruv_acp::pool {

std::string PromptSource::debug() const {
  return channel ? fmt::format("Channel({})", channel->to_string()) : std::string("Heartbeat");
}

std::string PromptSource::label() const {
  return channel ? fmt::format("channel {}", channel->to_string()) : std::string("heartbeat");
}

// Drops every cached entry for the channel. The result reports only whether a session id was held,
// so a channel that had only cached sections returns false.
bool SessionState::invalidate_channel(const ChannelId& channel) {
  turn_counts.erase(channel);
  core_sections.erase(channel);
  canvas_sections.erase(channel);
  return channel_sessions.erase(channel) > 0;
}

void SessionState::invalidate(const PromptSource& source) {
  if (source.channel) {
    invalidate_channel(*source.channel);
  } else {
    // The heartbeat keeps no sections, so resetting its session and its turn count clears all of
    // its state.
    heartbeat_session.reset();
    heartbeat_turns = 0;
  }
}

void SessionState::invalidate_all() {
  channel_sessions.clear();
  turn_counts.clear();
  core_sections.clear();
  canvas_sections.clear();
  heartbeat_session.reset();
  heartbeat_turns = 0;
}

// Returns a pointer into the map or into the optional, valid only until that entry is erased or
// reset; nullptr tells the caller a session must be created.
const std::string* SessionState::session_for(const PromptSource& source) const {
  if (!source.channel) return heartbeat_session ? &*heartbeat_session : nullptr;
  auto it = channel_sessions.find(*source.channel);
  return it == channel_sessions.end() ? nullptr : &it->second;
}

std::string ControlSignal::debug() const {
  switch (kind) {
    case Kind::Cancel: return "Cancel";
    case Kind::Interrupt: return "Interrupt";
    case Kind::Steer: return "Steer";
    case Kind::Rotate: return "Rotate";
    case Kind::SwitchModel: return fmt::format("SwitchModel({})", acp::debug_quoted(model_id));
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return "Cancel";
}

}  // namespace tessary_pruv_acp::pool
