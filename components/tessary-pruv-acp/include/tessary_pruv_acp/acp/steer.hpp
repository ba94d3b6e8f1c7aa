#pragma once
// Steering a running turn: the main loop sends a SteerRequest on the turn's
// steer channel; the read loop answers it with a SteerAck.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"

namespace tessary_pruv_acp::acp {

struct SteerError {
  enum class Kind { AgentError, Transport, ExpectedRunIdMissing };
  Kind kind = Kind::ExpectedRunIdMissing;
  std::int64_t code = 0;  // AgentError
  std::string message;    // AgentError: the whole error as JSON; Transport: the error text

  // Whether the main loop falls back to a cancelling steer.
  bool falls_back_to_cancel() const;
};

struct SteerAck {
  enum class Kind { Success, Err, PromptCompletedNeutral };
  Kind kind = Kind::Success;
  std::optional<SteerError> error;  // Err only

  static SteerAck success() { return {Kind::Success, std::nullopt}; }
  static SteerAck neutral() { return {Kind::PromptCompletedNeutral, std::nullopt}; }
  static SteerAck err(SteerError e) { return {Kind::Err, std::move(e)}; }
};

// "Success", "PromptCompletedNeutral", "Err(Transport(\"...\"))", ...
std::string debug_string(const SteerAck& ack);

struct SteerRequest {
  std::vector<std::string> texts;
  platform::async::OneshotSender<SteerAck> ack;
};

using SteerSender = platform::async::Sender<SteerRequest>;
using SteerReceiver = platform::async::Receiver<SteerRequest>;

}  // namespace tessary_pruv_acp::acp
