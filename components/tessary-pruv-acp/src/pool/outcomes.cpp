/*
 * Turns the way an agent prompt turn ended into a TurnEnding. The possible endings are a stop
 * reason, a prompt error, an idle-timeout cancel or a control-signal cancel. A TurnEnding holds a
 * session effect, a metric stop value, a PromptOutcome and an optional batch to requeue. Most
 * functions here only decide and log, and the caller applies the effect through
 * apply_session_effect. end_answered and end_control also change SessionState directly, through
 * turn counters and invalidation. A batch is handed back only in Queue dedup mode. Control-signal
 * cancels also drop the batch for Cancel and Rotate signals and set steer_framing for Steer.
 */
#include "tessary_pruv_acp/pool/outcomes.hpp"

#include <spdlog/spdlog.h>

namespace tessary_pruv_acp::pool {

using acp::AcpErrorKind;
using acp::StopReason;

namespace {

// The cast truncates toward zero, so a 1.9 s limit is logged as 1.
long long whole_secs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Outside Queue dedup mode the batch is dropped here, so the caller has nothing to requeue.
std::optional<queue::FlushBatch> hand_back(config::DedupMode dedup, std::optional<queue::FlushBatch> batch) {
  if (dedup != config::DedupMode::Queue) return std::nullopt;
  return batch;
}

// MaxTurnRequests and Refusal have no metric value of their own and fold into Unknown. The
// trailing return covers values outside the listed enumerators.
MetricStop metric_of(StopReason s) {
  switch (s) {
    case StopReason::EndTurn: return MetricStop::EndTurn;
    case StopReason::Cancelled: return MetricStop::Cancelled;
    case StopReason::MaxTokens: return MetricStop::MaxTokens;
    case StopReason::MaxTurnRequests:
    case StopReason::Refusal: return MetricStop::Unknown;
  }
  return MetricStop::Unknown;
}

}  // namespace

// Keep leaves every session alone. ForgetSource drops only the session tied to this prompt source.
// ForgetAll clears the whole agent's sessions.
void apply_session_effect(SessionState& sessions, const PromptSource& source, SessionEffect effect) {
  switch (effect) {
    case SessionEffect::Keep: return;
    case SessionEffect::ForgetSource: sessions.invalidate(source); return;
    case SessionEffect::ForgetAll: sessions.invalidate_all(); return;
  }
}

// The two limit cases announce a rotation because end_answered always rotates on them.
void log_stop_reason(const PromptSource& source, StopReason s) {
  const auto label = source.label();
  switch (s) {
    case StopReason::EndTurn: spdlog::info("turn complete for {}: end_turn", label); return;
    case StopReason::Cancelled: spdlog::warn("turn cancelled for {}", label); return;
    case StopReason::MaxTokens:
      spdlog::warn("turn hit max_tokens for {} \xE2\x80\x94 session will be rotated", label);
      return;
    case StopReason::MaxTurnRequests:
      spdlog::warn("turn hit max_turn_requests for {} \xE2\x80\x94 session will be rotated", label);
      return;
    case StopReason::Refusal: spdlog::warn("turn refused for {}", label); return;
  }
}

TurnEnding end_answered(SessionState& sessions, const PromptSource& source, StopReason s,
                        const EndingSettings& settings) {
  log_stop_reason(source, s);
  // A limit stop reason forces rotation without touching the counter. Otherwise a nonzero
  // max_turns_per_session caps turns per session, and zero disables the cap.
  bool rotate = s == StopReason::MaxTokens || s == StopReason::MaxTurnRequests;
  if (!rotate && settings.max_turns_per_session != 0) {
    // Channel prompts count in turn_counts per channel, and operator[] starts a new channel at
    // zero. Prompts with no channel share heartbeat_turns. With a cap of 3, the third EndTurn on a
    // channel raises the count from 2 to 3, and 3 >= 3 rotates.
    std::uint32_t& count = source.channel ? sessions.turn_counts[*source.channel] : sessions.heartbeat_turns;
    ++count;
    rotate = count >= settings.max_turns_per_session;
  }
  // An answered turn never hands back a batch, whatever its stop reason.
  TurnEnding out{SessionEffect::Keep, metric_of(s), PromptOutcome::ok(s), std::nullopt};
  if (rotate) {
    spdlog::info("rotating session for {} after {}", source.debug(), acp::to_wire(s));
    out.effect = SessionEffect::ForgetSource;
  }
  return out;
}

// Returns nullopt only for IdleTimeout, leaving the ending undecided while the session is
// cancelled. end_idle_cancel later builds the ending from that cancel's result.
std::optional<TurnEnding> end_failed(const acp::AcpError& error, const std::string& session_id,
                                     const EndingSettings& settings,
                                     std::optional<queue::FlushBatch> batch) {
  // The hand-back is decided once, before the switch, so every branch that returns an ending
  // carries the same batch.
  auto back = hand_back(settings.dedup, std::move(batch));
  switch (error.kind) {
    // The agent process is gone, so every session it held is forgotten, not just this source's.
    case AcpErrorKind::AgentExited:
      spdlog::error("agent {} exited during prompt", settings.slot);
      return TurnEnding{SessionEffect::ForgetAll, MetricStop::Error, PromptOutcome::exited(), std::move(back)};
    case AcpErrorKind::IdleTimeout:
      spdlog::warn("idle timeout ({}s) \xE2\x80\x94 cancelling session {}", whole_secs(settings.idle_timeout),
                   session_id);
      return std::nullopt;
    case AcpErrorKind::HardTimeout: {
      // error.duration is the silence before the cap fired. Silence shorter than kRecentActivity
      // marks the agent as recently active, and that flag goes into both the log and the outcome.
      const bool recent = error.duration < kRecentActivity;
      spdlog::error(
          "hard timeout ({}s cap, silence {}, recently_active={}) \xE2\x80\x94 agent process is unrecoverable, "
          "invalidating all sessions",
          whole_secs(settings.max_turn_duration), acp::format_duration(error.duration), recent);
      return TurnEnding{SessionEffect::ForgetAll, MetricStop::Error, PromptOutcome::hard_timeout(recent),
                        std::move(back)};
    }
    // An AgentError is an answer from a live agent, so the session is kept. Every other unlisted
    // kind falls to the default below and forgets this source's session.
    case AcpErrorKind::AgentError:
      spdlog::error("session_prompt error: {}", error.message());
      return TurnEnding{SessionEffect::Keep, MetricStop::Error, PromptOutcome::failed(error), std::move(back)};
    default:
      spdlog::error("session_prompt error: {}", error.message());
      return TurnEnding{SessionEffect::ForgetSource, MetricStop::Error, PromptOutcome::failed(error),
                        std::move(back)};
  }
}

// A successful cancel keeps the session and records Cancelled with an idle_timeout outcome. A
// failed cancel forgets all sessions if the agent exited, and otherwise forgets only this source's
// session while still reporting idle_timeout.
TurnEnding end_idle_cancel(const acp::AcpResult<StopReason>& cancel, const PromptSource& source,
                           const EndingSettings& settings, std::optional<queue::FlushBatch> batch) {
  auto back = hand_back(settings.dedup, std::move(batch));
  if (cancel) {
    log_stop_reason(source, *cancel);
    return {SessionEffect::Keep, MetricStop::Cancelled, PromptOutcome::idle_timeout(), std::move(back)};
  }
  if (cancel.error().kind == AcpErrorKind::AgentExited) {
    spdlog::error("agent {} exited during cancel_with_cleanup", settings.slot);
    return {SessionEffect::ForgetAll, MetricStop::Error, PromptOutcome::exited(), std::move(back)};
  }
  spdlog::error("cancel_with_cleanup error: {} \xE2\x80\x94 invalidating session", cancel.error().message());
  return {SessionEffect::ForgetSource, MetricStop::Error, PromptOutcome::idle_timeout(), std::move(back)};
}

// Cancel and Rotate never requeue. Other signals requeue only in Queue mode when a batch exists.
// steer_framing is true only for Steer, so a requeued SwitchModel batch gets it set to false.
std::optional<queue::FlushBatch> requeue_cancelled_batch(config::DedupMode dedup, const ControlSignal& signal,
                                                         std::optional<queue::FlushBatch> batch) {
  using K = ControlSignal::Kind;
  if (signal.kind == K::Cancel || signal.kind == K::Rotate) return std::nullopt;
  if (dedup != config::DedupMode::Queue || !batch) return std::nullopt;
  batch->steer_framing = signal.kind == K::Steer;
  return batch;
}

// The outcome starts as failed(error) for kinds not listed. HardTimeout reports the fixed
// kControlCancelWait, while CancelTimeout reports the error's own measured duration. The requeue
// decision does not depend on the error kind.
ControlCancelFailure classify_control_cancel_failure(config::DedupMode dedup, const acp::AcpError& error,
                                                     const ControlSignal& signal,
                                                     std::optional<queue::FlushBatch> batch) {
  ControlCancelFailure out{requeue_cancelled_batch(dedup, signal, std::move(batch)), PromptOutcome::failed(error),
                           false};
  switch (error.kind) {
    case AcpErrorKind::AgentExited:
      out.outcome = PromptOutcome::exited();
      out.agent_exited = true;
      break;
    case AcpErrorKind::IdleTimeout: out.outcome = PromptOutcome::idle_timeout(); break;
    case AcpErrorKind::HardTimeout: out.outcome = PromptOutcome::cancel_drain_timeout(kControlCancelWait); break;
    case AcpErrorKind::CancelTimeout: out.outcome = PromptOutcome::cancel_drain_timeout(error.duration); break;
    default: break;
  }
  return out;
}

void apply_completed_before_control_signal(SessionState& sessions, const PromptSource& source,
                                           const ControlSignal& signal) {
  // Rotate and SwitchModel still need a fresh session even though the turn finished before the
  // signal.
  if (signal.kind == ControlSignal::Kind::Rotate || signal.kind == ControlSignal::Kind::SwitchModel)
    sessions.invalidate(source);
}

// An empty cancel means the turn completed before the control signal took effect. A present cancel
// holds the result of cancelling the running turn.
TurnEnding end_control(const ControlSignal& signal, const std::optional<acp::AcpResult<StopReason>>& cancel,
                       SessionState& sessions, const PromptSource& source, const EndingSettings& settings,
                       std::optional<queue::FlushBatch> batch) {
  using K = ControlSignal::Kind;
  if (!cancel) {
    if (signal.kind == K::Rotate || signal.kind == K::SwitchModel)
      spdlog::debug("rotate/switch signal arrived but turn already completed \xE2\x80\x94 invalidating session");
    else
      spdlog::debug("control signal arrived but turn already completed \xE2\x80\x94 treating as success");
    apply_completed_before_control_signal(sessions, source, signal);
    // The finished turn is reported as a normal EndTurn, and no batch is requeued because its
    // prompt was answered.
    return {SessionEffect::Keep, MetricStop::EndTurn, PromptOutcome::ok(StopReason::EndTurn), std::nullopt};
  }
  if (*cancel) {
    log_stop_reason(source, **cancel);
    // Even a successful cancel forgets this source's session, so the next prompt starts a new one.
    return {SessionEffect::ForgetSource, MetricStop::Cancelled, PromptOutcome::cancelled(),
            requeue_cancelled_batch(settings.dedup, signal, std::move(batch))};
  }
  // Copied so a HardTimeout can be rewritten before classification.
  auto error = cancel->error();
  // A hard timeout while cancelling is recast as a CancelTimeout lasting kControlCancelWait, so
  // the outcome becomes cancel_drain_timeout(kControlCancelWait).
  if (error.kind == AcpErrorKind::HardTimeout)
    error = acp::AcpError::timed(AcpErrorKind::CancelTimeout, kControlCancelWait);
  auto failure = classify_control_cancel_failure(settings.dedup, error, signal, std::move(batch));
  // Only an agent exit forgets all sessions; every other cancel failure forgets this source's
  // session.
  return {failure.agent_exited ? SessionEffect::ForgetAll : SessionEffect::ForgetSource, MetricStop::Error,
          std::move(failure.outcome), std::move(failure.requeue)};
}

}  // namespace tessary_pruv_acp::pool
