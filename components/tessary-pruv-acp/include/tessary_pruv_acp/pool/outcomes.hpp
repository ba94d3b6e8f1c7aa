#pragma once
// How a turn ends, decided without I/O: what becomes of the agent's sessions,
// which stop reason the turn metric reports, which outcome the turn reports
// and which batch goes back to the queue. The turn task feeds these
// functions what happened and performs what they return.
#include <chrono>
#include <optional>

#include "tessary_pruv_acp/acp/client.hpp"
#include "tessary_pruv_acp/pool/pool.hpp"
#include "tessary_pruv_core/agent_turn_metric.hpp"

namespace tessary_pruv_acp::pool {

using MetricStop = tessary_pruv_core::agent_turn_metric::StopReason;

enum class SessionEffect { Keep, ForgetSource, ForgetAll };

void apply_session_effect(SessionState& sessions, const PromptSource& source, SessionEffect effect);

// The settings the ending reads.
struct EndingSettings {
  config::DedupMode dedup = config::DedupMode::Drop;
  std::uint32_t max_turns_per_session = 0;
  std::chrono::nanoseconds idle_timeout{};
  std::chrono::nanoseconds max_turn_duration{};
  std::size_t slot = 0;  // for log lines
};

struct TurnEnding {
  SessionEffect effect = SessionEffect::Keep;
  MetricStop metric = MetricStop::EndTurn;
  PromptOutcome outcome;
  std::optional<queue::FlushBatch> batch;  // handed back
};

// The stop-reason line of a finished prompt.
void log_stop_reason(const PromptSource& source, acp::StopReason s);

// An answered prompt: counts the turn and rotates the session when the stop
// reason or the per-session turn limit asks for it.
TurnEnding end_answered(SessionState& sessions, const PromptSource& source, acp::StopReason s,
                        const EndingSettings& settings);

// A failed prompt. An idle time-out gives none: the turn must cancel first
// and then ask end_idle_cancel.
std::optional<TurnEnding> end_failed(const acp::AcpError& error, const std::string& session_id,
                                     const EndingSettings& settings,
                                     std::optional<queue::FlushBatch> batch);
TurnEnding end_idle_cancel(const acp::AcpResult<acp::StopReason>& cancel, const PromptSource& source,
                           const EndingSettings& settings, std::optional<queue::FlushBatch> batch);

// After a clean stop caused by a control signal.
std::optional<queue::FlushBatch> requeue_cancelled_batch(config::DedupMode dedup, const ControlSignal& signal,
                                                         std::optional<queue::FlushBatch> batch);

struct ControlCancelFailure {
  std::optional<queue::FlushBatch> requeue;
  PromptOutcome outcome;
  bool agent_exited = false;
};
ControlCancelFailure classify_control_cancel_failure(config::DedupMode dedup, const acp::AcpError& error,
                                                     const ControlSignal& signal,
                                                     std::optional<queue::FlushBatch> batch);

// A signal that arrived once the prompt had already been answered.
void apply_completed_before_control_signal(SessionState& sessions, const PromptSource& source,
                                           const ControlSignal& signal);

// The wind-down a turn gives its agent after a control signal.
inline constexpr std::chrono::seconds kControlCancelWait{5};

// A control signal taken while the prompt ran: `cancel` is the result of the
// cancellation, or none when no prompt was in flight any more.
TurnEnding end_control(const ControlSignal& signal, const std::optional<acp::AcpResult<acp::StopReason>>& cancel,
                       SessionState& sessions, const PromptSource& source, const EndingSettings& settings,
                       std::optional<queue::FlushBatch> batch);

// Silence below this counts as recent activity after a hard time-out.
inline constexpr std::chrono::seconds kRecentActivity{60};

}  // namespace tessary_pruv_acp::pool
