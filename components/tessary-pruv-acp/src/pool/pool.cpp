/*
 * Keeps the agent pool's slot bookkeeping. It holds a vector of optional OwnedAgent, where an
 * empty entry means that agent is claimed out, and a map of in-flight turns used to route steer
 * requests. Agents leave through try_claim and must come back through return_agent, which puts
 * each one at the index stored in its own slot field. The constructor creates one inbox channel
 * for every kind of pool input. The file also defines small helpers on OwnedAgent and
 * PromptOutcome.
 */
#include "tessary_pruv_acp/pool/pool.hpp"

#include <spdlog/spdlog.h>

namespace tessary_pruv_acp::pool {

// A fresh agent starts with no sessions, no model capabilities and no model override. Its
// system-prompt extension support is Unknown until the first session setup probes it.
OwnedAgent OwnedAgent::fresh(acp::AcpClient client, std::size_t slot, std::uint32_t protocol_version,
                             std::string agent_name, std::optional<std::string> model) {
  return OwnedAgent{std::move(client), std::move(agent_name), {}, std::nullopt, std::move(model), slot,
                    protocol_version, false, SystemPromptExt::Unknown};
}

bool OwnedAgent::has_system_prompt_support() const {
  // For the "agent" name, support depends on the probed extension. For any other agent it depends
  // on protocol version above 1.
  if (agent_name == "agent") return system_prompt_ext == SystemPromptExt::Yes;
  return protocol_version > 1;
}

std::string_view PromptOutcome::label() const {
  switch (kind) {
    case Kind::Ok: return "ok";
    case Kind::Error: return "error";
    case Kind::Exited: return "exited";
    // One TimedOut kind gets two labels, chosen by whether the agent was recently active.
    case Kind::TimedOut: return recently_active ? "hard_timeout" : "idle_timeout";
    case Kind::Cancelled: return "cancelled";
    case Kind::CancelDrainTimeout: return "cancel_drain_timeout";
  }
  return "error";
}


AgentPool::AgentPool(platform::async::Executor ex, std::vector<std::optional<OwnedAgent>> slots)
    : slots_(std::move(slots)), tasks_(std::move(ex)) {
  // The sender and receiver are stored separately so producers can be given the sending end while
  // the pool keeps the receiving end.
  auto [tx, rx] = platform::async::make_channel<PoolInput>(0);
  inbox_tx_ = std::move(tx);
  inbox_rx_ = std::move(rx);
}

// Skips every non-result input until it finds a PromptResult. It returns the channel's error once
// nothing is left or the channel is closed.
std::expected<PromptResult, platform::async::TryRecvError> AgentPool::result_rx_try_recv() {
  while (true) {
    auto next = inbox_rx_.try_recv();
    if (!next) return std::unexpected(next.error());
    if (auto* result = std::get_if<PromptResult>(&*next)) return std::move(*result);
    // At shutdown only the agents matter; other inputs are dropped.
  }
}

std::optional<OwnedAgent> AgentPool::try_claim(const std::optional<ChannelId>& channel) {
  auto take = [](std::optional<OwnedAgent>& slot) {
    std::optional<OwnedAgent> out = std::move(slot);
    slot.reset();
    return out;
  };
  // A slot that already holds a session for the channel is preferred, so that session can be
  // reused. Otherwise the first occupied slot is taken. Either way the slot is left empty until
  // return_agent.
  if (channel)
    for (auto& slot : slots_)
      if (slot && slot->sessions.channel_sessions.contains(*channel)) return take(slot);
  for (auto& slot : slots_)
    if (slot) return take(slot);
  return std::nullopt;
}

void AgentPool::return_agent(OwnedAgent agent) {
  const auto index = agent.slot;
  // The vector grows when the agent's slot index is past its end, so return_agent never indexes
  // out of range.
  if (index >= slots_.size()) slots_.resize(index + 1);
  if (slots_[index])
    spdlog::error("BUG: return_agent called for slot {} which is already occupied \xE2\x80\x94 overwriting", index);
  // Any occupant is destroyed before the returned agent is put in its place.
  slots_[index].reset();
  slots_[index].emplace(std::move(agent));
}

std::expected<void, SteerSendError> AgentPool::send_steer(const ChannelId& channel, acp::SteerRequest request) {
  // Steering needs an in-flight turn on this channel with a steer sender installed. The send never
  // waits: a full or closed channel is reported as Failed.
  TaskMeta* meta = in_flight_for(channel);
  if (!meta) return std::unexpected(SteerSendError{SteerSendError::Kind::NoInFlightTurn, {}});
  if (!meta->steer_tx) return std::unexpected(SteerSendError{SteerSendError::Kind::Failed, "steer_tx not installed"});
  auto sent = meta->steer_tx->try_send(std::move(request));
  if (sent) return {};
  return std::unexpected(SteerSendError{SteerSendError::Kind::Failed,
                                        sent.error().is_full() ? "no available capacity" : "channel closed"});
}

IdleSwitchOutcome AgentPool::switch_idle_agent_model(const ChannelId& channel, const std::string& model_id) {
  for (auto& slot : slots_) {
    // Only the first slot holding this channel's session is switched. When model capabilities are
    // not yet known, any model id is accepted without a catalog check.
    if (!slot || !slot->sessions.channel_sessions.contains(channel)) continue;
    if (slot->model_caps &&
        !acp::model_in_catalog(slot->model_caps->config_options, slot->model_caps->model_state, model_id))
      return IdleSwitchOutcome::UnsupportedModel;
    slot->model = model_id;
    slot->model_overridden = true;
    // The channel's session is dropped so the next prompt opens a session that applies the new
    // model.
    slot->sessions.invalidate_channel(channel);
    return IdleSwitchOutcome::Switched;
  }
  return IdleSwitchOutcome::NoSession;
}

std::size_t AgentPool::invalidate_channel_sessions(const ChannelId& channel) {
  std::size_t n = 0;
  // Counts the slots where invalidate_channel reported that it removed something.
  for (auto& slot : slots_)
    if (slot && slot->sessions.invalidate_channel(channel)) ++n;
  return n;
}

std::size_t AgentPool::occupied() const {
  std::size_t n = 0;
  for (auto& slot : slots_) n += slot.has_value();
  return n;
}

bool AgentPool::any_holds_session(const ChannelId& channel) const {
  for (auto& slot : slots_)
    if (slot && slot->sessions.channel_sessions.contains(channel)) return true;
  return false;
}

TaskMeta* AgentPool::in_flight_for(const ChannelId& channel) {
  // Finds the first in-flight turn for the channel by linear scan; nullptr means none.
  for (auto& [id, meta] : in_flight_)
    if (meta.channel_id == channel) return &meta;
  return nullptr;
}

}  // namespace tessary_pruv_acp::pool
