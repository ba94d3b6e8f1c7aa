/*
 * Small decision functions for the main loop. A gate drops repeated or out-of-order membership
 * notifications, and owner control commands are recognized. Also covered are the mid-turn policy
 * mapping, the heartbeat choice, and how a loop end maps to an exit status and text.
 * MembershipGate keeps its seen IDs and per-channel newest timestamps across calls; the other
 * functions depend only on their arguments.
 */
#include "tessary_pruv_acp/main_loop/decisions.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "tessary_pruv_acp/pool/marks.hpp"

namespace tessary_pruv_acp::main_loop {

namespace {
constexpr std::string_view kTarget = "tessary_pruv_acp";
}

MembershipGate::Verdict MembershipGate::check(const std::string& event_id_hex, const std::string& channel_uuid,
                                              std::uint16_t kind, std::uint64_t created_at) {
  const std::string kind_text = std::to_string(kind);
  // Event IDs live in two generations: once current_ holds generation_ IDs it becomes previous_
  // and a fresh current_ starts, dropping the older generation. With generation_ = 3, IDs a, b, c
  // fill current_ and then move to previous_; they are forgotten after three more.
  if (current_.contains(event_id_hex) || previous_.contains(event_id_hex)) {
    platform::log::debug(kTarget, "skipping duplicate membership notification (same event_id)",
                         {{"channel_id", channel_uuid}, {"kind", kind_text}});
    return Verdict::Duplicate;
  }
  // The ID is recorded before the staleness check, so a stale notification also counts as seen.
  current_.insert(event_id_hex);
  if (current_.size() >= generation_) {
    previous_ = std::move(current_);
    current_.clear();
  }
  auto newest = newest_.find(channel_uuid);
  // Only strictly older notifications are stale: an equal created_at is applied, and the newest
  // time moves only on Apply.
  if (newest != newest_.end() && created_at < newest->second) {
    platform::log::debug(kTarget, "skipping stale membership notification (older than newest)",
                         {{"channel_id", channel_uuid},
                          {"kind", kind_text},
                          {"ts", std::to_string(created_at)},
                          {"newest", std::to_string(newest->second)}});
    return Verdict::Stale;
  }
  newest_[channel_uuid] = created_at;
  return Verdict::Apply;
}

std::optional<OwnerCommand> owner_command(const nostr::Event& event, const std::optional<std::string>& owner_hex,
                                          std::string_view agent_hex) {
  // Only events signed by the configured owner qualify; without an owner no command is recognized.
  // Shutdown is checked before cancel and rotate, so the first matching command wins.
  if (!owner_hex || event.pubkey.to_hex() != *owner_hex) return std::nullopt;
  if (pool::is_owner_control_command(event, event.kind, "!shutdown", agent_hex)) return OwnerCommand::Shutdown;
  if (pool::is_owner_control_command(event, event.kind, "!cancel", agent_hex)) return OwnerCommand::Cancel;
  if (pool::is_owner_control_command(event, event.kind, "!rotate", agent_hex)) return OwnerCommand::Rotate;
  return std::nullopt;
}

MidTurnAction mid_turn_action(config::MultipleEventHandling policy, bool author_is_owner) {
  using P = config::MultipleEventHandling;
  switch (policy) {
    case P::Queue: return MidTurnAction::None;
    case P::Steer: return MidTurnAction::Steer;
    case P::Interrupt: return MidTurnAction::Interrupt;
    case P::OwnerInterrupt: return author_is_owner ? MidTurnAction::Interrupt : MidTurnAction::None;
  }
  // Reached only for a value outside the named policies.
  return MidTurnAction::None;
}

// Checked in priority order: pool readiness, then queued work, then an idle agent for a heartbeat.
HeartbeatAction heartbeat_action(bool pool_ready, bool has_flushable_work, bool some_agent_idle) {
  if (!pool_ready) return HeartbeatAction::SkipPoolNotReady;
  if (has_flushable_work) return HeartbeatAction::DispatchQueued;
  if (some_agent_idle) return HeartbeatAction::Heartbeat;
  return HeartbeatAction::SkipBusy;
}

// Only a requested shutdown exits with 0; every other end is a failure.
int exit_status(LoopEnd end) { return end == LoopEnd::ShutdownRequested ? 0 : 1; }

std::string_view describe(LoopEnd end) {
  switch (end) {
    case LoopEnd::ShutdownRequested: return "shutdown requested";
    case LoopEnd::ResultChannelClosed: return "result channel closed";
    case LoopEnd::AllAgentsDead: return "all agents dead";
    case LoopEnd::RelayGone: return "relay background task is gone";
  }
  // Reached only for a value outside the named ends.
  return "unknown";
}

}  // namespace tessary_pruv_acp::main_loop
