#pragma once
// The decisions of a prompt turn's read loop, without any I/O: the coroutine
// that drives a turn feeds in what happened (an agent message, an answer, a
// steer request, the time) and performs the actions that come back.
//
// Deadlines: the idle deadline moves with every agent message and again when
// a tool call starts; the hard deadline moves only when a steer succeeds, and
// only later. Whichever comes first ends the turn; at the same instant the
// hard one wins. The driver checks the time (Tick) before taking any input,
// so a steady stream of messages cannot keep a turn past its hard deadline.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/jsonrpc_peer.hpp"
#include "tessary_pruv_acp/acp/client.hpp"

namespace tessary_pruv_acp::acp::turn {

using Clock = std::chrono::steady_clock;

// Inputs.
struct Activity {};         // the agent sent a message (any valid JSON)
struct ToolCallStarted {};  // ... and it was a session/update announcing a tool call
struct Answer {             // the answer to a request of ours
  std::uint64_t id;
  platform::jsonrpc::CallResult result;
};
struct Failure {  // the agent's output ended or broke, or an answer to it failed
  AcpError error;
};
struct SteerAsked {  // a steer request was taken from the turn's receiver
  bool run_id_known;
};
struct SteerWritten {
  std::uint64_t id;
};
struct SteerWriteFailed {
  std::string error;
};
struct Tick {};  // only the time passed
using Input = std::variant<Activity, ToolCallStarted, Answer, Failure, SteerAsked, SteerWritten, SteerWriteFailed, Tick>;

// Actions.
struct WriteSteer {};  // write session/steer with the texts in hand; report SteerWritten or SteerWriteFailed
struct AckSteer {      // answer the steer request in hand (taken or pending)
  SteerAck ack;
};
struct RenewHardDeadline {
  Clock::time_point deadline;
};
struct Finish {
  AcpResult<platform::json> result;
};
using Action = std::variant<WriteSteer, AckSteer, RenewHardDeadline, Finish>;

// The error a failed call of ours becomes.
AcpError call_error(const platform::jsonrpc::CallError& error);

class Loop {
 public:
  Loop(std::uint64_t prompt_id, Clock::time_point now, Clock::duration idle_limit, Clock::time_point hard_deadline,
       Clock::duration hard_limit);

  std::vector<Action> step(const Input& input, Clock::time_point now);

  // When to wake with a Tick if nothing arrives.
  Clock::time_point wake_at() const;
  // Whether a steer request may be taken now: none is in hand or pending.
  bool takes_steer() const { return !steer_busy_ && !finished_; }
  bool finished() const { return finished_; }
  std::optional<std::uint64_t> pending_steer() const { return pending_steer_; }
  Clock::time_point hard_deadline() const { return hard_deadline_; }

 private:
  std::vector<Action> finish(AcpResult<platform::json> result);

  std::uint64_t prompt_id_;
  Clock::duration idle_limit_;
  Clock::duration hard_limit_;
  Clock::time_point idle_deadline_;
  Clock::time_point hard_deadline_;
  Clock::time_point last_activity_;
  bool steer_busy_ = false;  // a steer request is being written or awaits its answer
  std::optional<std::uint64_t> pending_steer_;
  bool finished_ = false;
};

}  // namespace tessary_pruv_acp::acp::turn
