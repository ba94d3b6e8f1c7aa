#pragma once
// What the main loop does with the pool: start turns for queued batches and
// heartbeats, reach running turns (native steer, control signals), and act
// on everything that comes back through the pool's one inbox (turn results,
// respawn results, steer answers, turn tasks that ended by an exception).
// Everything here runs on the main loop and takes no lock.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/task_set.hpp"
#include "tessary_pruv_acp/pool/pool.hpp"
#include "tessary_pruv_acp/pool/respawn.hpp"
#include "tessary_pruv_acp/pool/turn.hpp"
#include "tessary_pruv_acp/queue/event_queue.hpp"

namespace tessary_pruv_acp::pool {

extern const std::string_view kSteerHeading;
extern const std::string_view kSteerClosingNote;
inline constexpr std::chrono::seconds kNoticeLimit{5};
inline constexpr std::chrono::seconds kRespawnFailureOpen{300};

// One MCP server entry for every session/new, or none without a command.
std::vector<acp::McpServer> build_mcp_servers(const std::string& mcp_command, const std::string& relay_url,
                                              const nostr::SecretKey& secret,
                                              const std::optional<std::string>& auth_tag);

// Whether an AcpError leaves the agent's pipe unusable.
bool is_transport_error(const acp::AcpError& error);

// What becomes of a returned batch, decided before the queue is touched.
enum class BatchPlan { None, DropRemoved, RequeueCancelled, DeadLetterNoActivity, RequeueRecent, Requeue };
BatchPlan plan_batch(const PromptOutcome& outcome, bool has_batch, bool channel_removed);
// The channel notice of a batch given up after it failed; none when the
// outcome posts none.
std::string failure_notice_text(const PromptOutcome& outcome, BatchPlan plan, std::chrono::nanoseconds max_turn);
// The turn_error text; none for outcomes that report none.
std::optional<std::string> turn_error_text(const PromptOutcome& outcome, std::chrono::nanoseconds max_turn,
                                           const std::optional<std::string>& batch_note);
bool respawns_agent(const PromptOutcome& outcome);

struct DriverSettings {
  std::chrono::nanoseconds max_turn_duration = std::chrono::seconds(7200);
};

class PoolDriver {
 public:
  PoolDriver(platform::async::Executor ex, std::vector<std::optional<OwnedAgent>> slots,
             std::shared_ptr<const PromptContext> context, PoolStartup startup, queue::EventQueue& queue);

  AgentPool& pool() { return pool_; }
  std::vector<SlotCircuit>& circuits() { return circuits_; }
  bool heartbeat_in_flight() const { return heartbeat_in_flight_; }
  std::set<ChannelId>& removed_channels() { return removed_; }
  // Channels with a turn in flight and the thread position of their batch.
  const std::map<ChannelId, queue::ThreadTags>& turns_in_flight() const { return in_flight_channels_; }

  // The next input of the main loop.
  platform::async::Task<std::optional<PoolInput>> next() { return pool_.inbox().recv(); }
  // Acts on one input; true when no agent is left and none is coming: the
  // main loop then shuts down.
  bool handle(PoolInput input);

  std::vector<std::pair<ChannelId, queue::ThreadTags>> dispatch_pending();
  bool try_native_steer(const ChannelId& channel, const nostr::Event& event, std::string_view label);
  void dispatch_heartbeat();
  bool signal_in_flight_task(const ChannelId& channel, ControlSignal signal);

  bool handle_prompt_result(PromptResult result);
  void handle_respawn_result(RespawnResult result);
  bool drain_ready_join_results();
  void recover_panicked_agent(const platform::async::TaskOutcome<void>& failed);
  // Starts agents for empty slots whose circuit allows it.
  void refill_slots();
  bool all_agents_dead();

 private:
  platform::async::TaskId spawn_turn(TurnRequest request);
  void spawn_failure_notice(const queue::FlushBatch& batch, std::string text);
  void emit(std::string_view kind, std::size_t slot, const std::optional<ChannelId>& channel,
            const std::string& turn_id, platform::json payload);

  platform::async::Executor ex_;
  AgentPool pool_;
  std::shared_ptr<const PromptContext> context_;
  PoolStartup startup_;
  queue::EventQueue& queue_;
  std::vector<SlotCircuit> circuits_;
  platform::async::TaskSet<void> respawns_;
  bool heartbeat_in_flight_ = false;
  std::set<ChannelId> removed_;
  std::map<ChannelId, queue::ThreadTags> in_flight_channels_;
};

}  // namespace tessary_pruv_acp::pool
