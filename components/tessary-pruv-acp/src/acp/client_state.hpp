#pragma once
// The agent client's turn state, reachable by the client's own sources and by
// tests; the rest of the harness sees only what the client's operations do
// with it.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "tessary_pruv_acp/acp/client.hpp"
#include "tessary_pruv_acp/acp/steer.hpp"

namespace tessary_pruv_acp::acp::detail {

struct ClientState {
  std::optional<std::uint64_t> in_flight_prompt_id;  // the prompt whose answer is not read yet
  std::optional<Clock::time_point> current_hard_deadline;
  std::optional<std::string> active_run_id;          // as the agent last announced it
  std::optional<platform::json> pending_permission_id;  // a permission request not answered yet
  bool permission_answered = false;
  std::optional<SteerReceiver> steer_rx;  // taken by the next turn loop
};

struct ClientAccess {
  static ClientState& state(AcpClient& client);
  // The id the next request will carry.
  static std::uint64_t next_id(const AcpClient& client);
};

}  // namespace tessary_pruv_acp::acp::detail
