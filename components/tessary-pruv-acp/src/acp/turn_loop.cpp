/*
 * Holds the I/O-free logic of one prompt turn. Failed calls become `AcpError`s, and `Loop::step`
 * turns each input, together with the current time, into the actions its caller carries out. The
 * loop keeps the idle and hard deadlines, the time of the last activity, and the state of at most
 * one steer in its members. Once a step has produced `Finish`, every later step returns no
 * actions.
 */
#include "acp/turn_loop.hpp"

#include <spdlog/spdlog.h>

#include <limits>

#include "platform/async/clock.hpp"
#include "tessary_pruv_acp/acp/requests.hpp"

namespace tessary_pruv_acp::acp::turn {

using platform::json;
using platform::jsonrpc::CallError;

namespace {

std::chrono::nanoseconds to_ns(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d); }

// The code of a steer's error answer: the integer when it fits, else -1.
std::int64_t steer_error_code(const json& error) {
  if (!error.is_object()) return -1;
  auto c = error.find("code");
  if (c == error.end()) return -1;
  // A fractional code, or an unsigned one above the int64 maximum such as 2^63, also gives -1.
  if (c->is_number_integer() && !c->is_number_unsigned()) return c->get<std::int64_t>();
  if (c->is_number_unsigned() &&
      c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(c->get<std::uint64_t>());
  return -1;
}

}  // namespace

// Remote errors are decoded from the agent's error object, a closed peer means the agent exited,
// and a write failure is an I/O error. `Failed`, and any kind not listed, becomes a protocol error
// that carries the call's message.
AcpError call_error(const CallError& error) {
  switch (error.kind) {
    case CallError::Kind::Remote: return agent_error_from_json(error.error);
    case CallError::Kind::Closed: return AcpError::agent_exited();
    case CallError::Kind::Write: return AcpError::io(error.message);
    case CallError::Kind::Failed: break;
  }
  return AcpError::protocol(error.message);
}

// The idle deadline starts from `now`. The hard deadline arrives as an absolute time, and
// `hard_limit` is kept only to compute renewals after a successful steer.
Loop::Loop(std::uint64_t prompt_id, Clock::time_point now, Clock::duration idle_limit,
           Clock::time_point hard_deadline, Clock::duration hard_limit)
    : prompt_id_(prompt_id),
      idle_limit_(idle_limit),
      hard_limit_(hard_limit),
      idle_deadline_(platform::async::deadline_after(now, idle_limit)),
      hard_deadline_(hard_deadline),
      last_activity_(now) {}

Clock::time_point Loop::wake_at() const { return std::min(hard_deadline_, idle_deadline_); }

// A steer still in hand is answered as neutral before the Finish action, so its requester always
// gets a reply. Clearing the steer state and setting `finished_` make every later step a no-op.
std::vector<Action> Loop::finish(AcpResult<json> result) {
  std::vector<Action> out;
  if (steer_busy_) out.push_back(AckSteer{SteerAck::neutral()});
  steer_busy_ = false;
  pending_steer_.reset();
  finished_ = true;
  out.push_back(Finish{std::move(result)});
  return out;
}

std::vector<Action> Loop::step(const Input& input, Clock::time_point now) {
  if (finished_) return {};
  if (std::holds_alternative<Tick>(input)) {
    // `<=` makes the hard deadline win a tie. With both deadlines at the same instant, the turn
    // ends as a hard timeout.
    const bool hard_first = hard_deadline_ <= idle_deadline_;
    if (now < (hard_first ? hard_deadline_ : idle_deadline_)) return {};
    if (hard_first) {
      // Silence is clamped to zero when `now` is not after the last activity, which keeps the
      // reported duration from going negative.
      const auto silence = now > last_activity_ ? now - last_activity_ : Clock::duration::zero();
      spdlog::warn("hard turn timeout exceeded (silence {})", format_duration(to_ns(silence)));
      return finish(std::unexpected(AcpError::timed(AcpErrorKind::HardTimeout, to_ns(silence))));
    }
    spdlog::warn("idle timeout ({}) \xE2\x80\x94 no agent activity", format_duration(to_ns(idle_limit_)));
    // An idle timeout reports the configured limit, not the measured silence.
    return finish(std::unexpected(AcpError::timed(AcpErrorKind::IdleTimeout, to_ns(idle_limit_))));
  }
  if (std::holds_alternative<Activity>(input)) {
    // Agent activity pushes the idle deadline out and records the time, which a later hard-timeout
    // warning uses.
    idle_deadline_ = platform::async::deadline_after(now, idle_limit_);
    last_activity_ = now;
    return {};
  }
  if (std::holds_alternative<ToolCallStarted>(input)) {
    // A started tool call extends only the idle deadline. `last_activity_` is left as it was.
    idle_deadline_ = platform::async::deadline_after(now, idle_limit_);
    spdlog::debug("idle clock reset: tool call started");
    return {};
  }
  if (const auto* answer = std::get_if<Answer>(&input)) {
    // The steer's answer is matched before the prompt's id, so it can never be mistaken for the
    // end of the turn.
    if (pending_steer_ && answer->id == *pending_steer_) {
      pending_steer_.reset();
      steer_busy_ = false;
      std::vector<Action> out;
      if (answer->result) {
        const auto renewed = platform::async::deadline_after(now, hard_limit_);
        // Renewal only ever moves the deadline later. For example, with the deadline at t=100,
        // now=30 and a limit of 60, the renewal is 90, so no RenewHardDeadline action is sent.
        if (renewed > hard_deadline_) {
          hard_deadline_ = renewed;
          out.push_back(RenewHardDeadline{renewed});
          spdlog::info("steer success: renewed hard deadline ({} from now)", format_duration(to_ns(hard_limit_)));
        }
        out.push_back(AckSteer{SteerAck::success()});
      } else if (answer->result.error().kind == CallError::Kind::Remote) {
        const json& err = answer->result.error().error;
        out.push_back(AckSteer{
            SteerAck::err(SteerError{SteerError::Kind::AgentError, steer_error_code(err), platform::dump(err)})});
      } else {
        out.push_back(AckSteer{SteerAck::err(SteerError{SteerError::Kind::Transport, 0, answer->result.error().message})});
      }
      return out;
    }
    // Answers to any other id, such as a steer that was already released, are dropped.
    if (answer->id != prompt_id_) return {};
    if (!answer->result) return finish(std::unexpected(call_error(answer->result.error())));
    return finish(answer->result.value());
  }
  if (const auto* failure = std::get_if<Failure>(&input)) return finish(std::unexpected(failure->error));
  if (const auto* asked = std::get_if<SteerAsked>(&input)) {
    // Answered at once without setting `steer_busy_`, so `takes_steer()` stays true for the next
    // request.
    if (!asked->run_id_known) {
      spdlog::warn(
          "agent-native steer: no active_run_id at write time (no session/update seen yet) \xE2\x80\x94 "
          "falling back to cancel+merge");
      return {AckSteer{SteerAck::err(SteerError{SteerError::Kind::ExpectedRunIdMissing, 0, {}})}};
    }
    // Marked busy before the write, so no second steer is taken while this one is written or
    // awaited.
    steer_busy_ = true;
    return {WriteSteer{}};
  }
  if (const auto* written = std::get_if<SteerWritten>(&input)) {
    // The busy flag stays set; only the matching Answer, a write failure or `finish` clears it.
    pending_steer_ = written->id;
    return {};
  }
  if (const auto* failed = std::get_if<SteerWriteFailed>(&input)) {
    steer_busy_ = false;
    spdlog::warn("agent-native steer write failed: {} \xE2\x80\x94 releasing withheld event", failed->error);
    return {AckSteer{SteerAck::err(SteerError{SteerError::Kind::Transport, 0, failed->error})}};
  }
  return {};
}

}  // namespace tessary_pruv_acp::acp::turn
