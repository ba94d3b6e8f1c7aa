#pragma once
// The harness's agent processes, one per numbered slot. An agent is either
// idle in its slot or owned by exactly one turn task, which hands it back in
// its PromptResult; the pool lives in the main loop and takes no lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/task_set.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/acp/client.hpp"
#include "tessary_pruv_acp/pool/session_state.hpp"
#include "tessary_pruv_acp/queue/event_queue.hpp"

namespace tessary_pruv_acp::pool {

struct AgentModelCapabilities {
  std::vector<platform::json> config_options;
  std::optional<platform::json> model_state;
};

// Whether the agent serves its out-of-band system-prompt method.
enum class SystemPromptExt { Unknown, Yes, No };

struct OwnedAgent {
  acp::AcpClient client;
  std::string agent_name = "unknown";
  SessionState sessions;
  std::optional<AgentModelCapabilities> model_caps;
  std::optional<std::string> model;
  std::size_t slot = 0;
  std::uint32_t protocol_version = 1;
  bool model_overridden = false;
  SystemPromptExt system_prompt_ext = SystemPromptExt::Unknown;

  // A fresh agent as start-up and respawn build it.
  static OwnedAgent fresh(acp::AcpClient client, std::size_t slot, std::uint32_t protocol_version,
                          std::string agent_name, std::optional<std::string> model);

  // Whether sections reach the agent out of band (session/new or its
  // system-prompt method) rather than in the prompt text.
  bool has_system_prompt_support() const;
};

// How a turn ended.
struct PromptOutcome {
  enum class Kind { Ok, Error, Exited, TimedOut, Cancelled, CancelDrainTimeout };
  Kind kind = Kind::Ok;
  acp::StopReason stop = acp::StopReason::EndTurn;  // Ok
  acp::AcpError error;                               // Error
  std::optional<bool> recently_active;               // TimedOut: present for a hard time-out
  std::chrono::nanoseconds grace{};                  // CancelDrainTimeout

  static PromptOutcome ok(acp::StopReason s) { return {Kind::Ok, s, {}, {}, {}}; }
  static PromptOutcome failed(acp::AcpError e) { return {Kind::Error, {}, std::move(e), {}, {}}; }
  static PromptOutcome exited() { return {Kind::Exited, {}, {}, {}, {}}; }
  static PromptOutcome idle_timeout() { return {Kind::TimedOut, {}, {}, std::nullopt, {}}; }
  static PromptOutcome hard_timeout(bool recently_active) { return {Kind::TimedOut, {}, {}, recently_active, {}}; }
  static PromptOutcome cancelled() { return {Kind::Cancelled, {}, {}, {}, {}}; }
  static PromptOutcome cancel_drain_timeout(std::chrono::nanoseconds d) {
    return {Kind::CancelDrainTimeout, {}, {}, {}, d};
  }
  // "ok", "error", "exited", "idle_timeout", "hard_timeout", "cancelled", "cancel_drain_timeout".
  std::string_view label() const;
};

struct PromptResult {
  OwnedAgent agent;
  std::string turn_id;
  std::optional<queue::FlushBatch> batch;  // handed back for another try
  PromptOutcome outcome;
  PromptSource source;
};

// A started and initialised agent process.
struct SpawnedAgent {
  acp::AcpClient client;
  std::uint32_t protocol_version = 1;
  std::string agent_name;
};

// The end of a respawn or slot refill.
struct RespawnResult {
  std::size_t slot = 0;
  std::expected<SpawnedAgent, std::string> result;
};

// The answer to a steer handed to a running turn; no ack: its answer
// channel closed without one.
struct SteerAckEvent {
  std::string event_id;
  ChannelId channel;
  std::optional<acp::SteerAck> ack;
};

// A turn task ended by an exception; its outcome waits in the task set.
struct TurnTaskEnded {};

// Everything that reaches the main loop from turns, respawns and steers,
// through one inbox in arrival order.
using PoolInput = std::variant<PromptResult, RespawnResult, SteerAckEvent, TurnTaskEnded>;
using InboxSender = platform::async::Sender<PoolInput>;
using ResultSender = InboxSender;
using ControlSender = platform::async::OneshotSender<ControlSignal>;
using ControlReceiver = platform::async::OneshotReceiver<ControlSignal>;

// The main loop's record of one running turn task.
struct TaskMeta {
  std::optional<ControlSender> control_tx;  // channel turns; taken by the first signal
  std::string turn_id;
  std::optional<queue::FlushBatch> batch;  // queue dedup mode: a copy for recovery after a crash
  std::size_t agent_slot = 0;
  std::optional<acp::SteerSender> steer_tx;  // channel turns
  std::optional<ChannelId> channel_id;       // none: heartbeat
};

struct SteerSendError {
  enum class Kind { NoInFlightTurn, Failed };
  Kind kind = Kind::NoInFlightTurn;
  std::string text;  // Failed: "steer_tx not installed", "no available capacity", "channel closed"
};

enum class IdleSwitchOutcome { Switched, UnsupportedModel, NoSession };

class AgentPool {
 public:
  // `ex` runs the turn tasks.
  AgentPool(platform::async::Executor ex, std::vector<std::optional<OwnedAgent>> slots);
  static AgentPool from_slots(platform::async::Executor ex, std::vector<std::optional<OwnedAgent>> slots) {
    return AgentPool(std::move(ex), std::move(slots));
  }

  // An idle agent, preferring the lowest slot that holds a session for the channel.
  std::optional<OwnedAgent> try_claim(const std::optional<ChannelId>& channel);
  void return_agent(OwnedAgent agent);
  // The next turn result without waiting; other inputs met on the way are
  // kept for inbox() readers in their order.
  std::expected<PromptResult, platform::async::TryRecvError> result_rx_try_recv();
  platform::async::Receiver<PoolInput>& inbox() { return inbox_rx_; }
  InboxSender inbox_sender() const { return inbox_tx_; }

  std::expected<void, SteerSendError> send_steer(const ChannelId& channel, acp::SteerRequest request);
  IdleSwitchOutcome switch_idle_agent_model(const ChannelId& channel, const std::string& model_id);
  std::size_t invalidate_channel_sessions(const ChannelId& channel);

  // Views and bookkeeping for the dispatcher and result handling.
  std::size_t slot_count() const { return slots_.size(); }
  std::size_t occupied() const;
  bool any_holds_session(const ChannelId& channel) const;
  const std::optional<OwnedAgent>& slot(std::size_t i) const { return slots_.at(i); }
  std::vector<std::optional<OwnedAgent>>& slots() { return slots_; }
  std::map<platform::async::TaskId, TaskMeta>& in_flight() { return in_flight_; }
  TaskMeta* in_flight_for(const ChannelId& channel);
  platform::async::TaskSet<void>& tasks() { return tasks_; }

 private:
  std::vector<std::optional<OwnedAgent>> slots_;
  InboxSender inbox_tx_;
  platform::async::Receiver<PoolInput> inbox_rx_;
  platform::async::TaskSet<void> tasks_;
  std::map<platform::async::TaskId, TaskMeta> in_flight_;
};

}  // namespace tessary_pruv_acp::pool
