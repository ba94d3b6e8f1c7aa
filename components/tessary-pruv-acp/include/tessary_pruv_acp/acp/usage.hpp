#pragma once
// Token usage per turn, derived from the running session totals that agents
// report in their `session/usage` notification.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace tessary_pruv_acp::acp {

struct UsageUpdatePayload {
  std::uint64_t used = 0;
  std::uint64_t context_limit = 0;
  std::uint64_t accumulated_input_tokens = 0;
  std::uint64_t accumulated_output_tokens = 0;
  std::optional<double> accumulated_cost;
  std::optional<std::string> model;
};

// The params of a `session/usage` notification. `usage` is set for the tag
// "usage_update"; any other tag is accepted and carries nothing.
struct AgentSessionUpdateNotification {
  std::string session_id;
  std::string tag;
  std::optional<UsageUpdatePayload> usage;
};

// Reading errors name the member ("missing field `sessionId`", ...).
std::expected<AgentSessionUpdateNotification, std::string> parse_agent_session_update(
    const platform::json& params);

struct TurnUsage {
  std::optional<std::uint64_t> input_delta;
  std::optional<std::uint64_t> output_delta;
  std::optional<double> cost_delta;
  std::optional<double> accumulated_cost;
  std::string session_id;
  std::optional<std::string> model;
  std::uint64_t turn_seq = 0;
  std::uint64_t cumulative_input = 0;
  std::uint64_t cumulative_output = 0;
  bool delta_reliable = false;
};

struct SessionUsageBaseline {
  std::uint64_t turns = 0;
  std::optional<double> accumulated_cost;
  std::uint64_t input_total = 0;
  std::uint64_t output_total = 0;
};

class UsageTracker {
 public:
  void begin_turn(std::string session_id);
  void record(const std::string& session_id, const UsageUpdatePayload& payload);
  std::optional<TurnUsage> take();

  const SessionUsageBaseline* baseline(const std::string& session_id) const;

 private:
  std::optional<std::string> current_session_;
  std::optional<TurnUsage> current_;
  std::map<std::string, SessionUsageBaseline> baselines_;
};

}  // namespace tessary_pruv_acp::acp
