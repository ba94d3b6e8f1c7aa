#pragma once
// One turn of one agent: a batch of channel events or a heartbeat. The task
// owns the agent for the whole turn and hands it back inside exactly one
// PromptResult.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nostr/keys.hpp"
#include "platform/async/clock.hpp"
#include "tessary_pruv_acp/observer/turn_metric.hpp"
#include "tessary_pruv_acp/pool/context.hpp"
#include "tessary_pruv_acp/pool/pool.hpp"
#include "tessary_pruv_acp/pool/relay_access.hpp"
#include "tessary_pruv_acp/pool/session_setup.hpp"

namespace tessary_pruv_acp::pool {

inline constexpr std::chrono::seconds kCoreFetchLimit{3};
inline constexpr std::chrono::seconds kCanvasFetchLimit{3};

// The turn settings, built once at start-up and shared read-only by every turn.
struct PromptContext {
  SessionSettings session;
  std::shared_ptr<RelayAccess> relay;  // none: no context reads, reactions or metric
  std::shared_ptr<ChannelInfoResolver> channel_info;
  std::optional<std::string> initial_message;
  std::optional<std::string> heartbeat_prompt;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds max_turn_duration = std::chrono::seconds(7200);
  std::chrono::nanoseconds turn_liveness_interval{};  // zero: no liveness events
  std::optional<nostr::Keys> agent_keys;
  std::uint32_t context_message_limit = 0;
  std::uint32_t max_turns_per_session = 0;
  config::DedupMode dedup_mode = config::DedupMode::Drop;
  std::optional<nostr::PublicKey> owner_pubkey;
  bool memory_enabled = false;
  std::string harness_identity;
  // Names the agent is mentioned by, for slash-command pass-through.
  std::vector<std::string> agent_names;
  platform::async::TimeSource* clock = &platform::async::system_time();
};

struct TurnRequest {
  OwnedAgent agent;
  std::optional<ControlReceiver> control;  // channel turns
  std::string turn_id;
  std::optional<queue::FlushBatch> batch;  // channel turns
  std::optional<std::string> prompt_text;  // heartbeat turns
};

platform::async::Task<void> run_prompt_task(TurnRequest request, std::shared_ptr<const PromptContext> context,
                                            ResultSender results);

// Hands the agent back; a closed receiving side drops it silently.
void send_prompt_result(ResultSender& results, std::string turn_id, OwnedAgent agent, PromptSource source,
                        PromptOutcome outcome, std::optional<queue::FlushBatch> batch);

}  // namespace tessary_pruv_acp::pool
