#pragma once
// The per-turn usage report (tokens and cost) that the harness sends to an
// agent's owner, encrypted so that only the owner can read it.
#include <cstdint>
#include <optional>
#include <string>

namespace tessary_pruv_core::agent_turn_metric {

// Why a turn ended.
enum class StopReason { EndTurn, MaxTokens, Cancelled, Error, Unknown };

// "end_turn", "max_tokens", "cancelled", "error", "unknown"
std::string_view to_string(StopReason reason);

struct TokenCounts {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> cost_usd;  // US dollars
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
};

struct AgentTurnMetricPayload {
  std::string harness;
  std::optional<std::string> model;
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::uint64_t> turn_seq;
  std::string timestamp;
  std::optional<TokenCounts> turn;        // this turn's counts
  std::optional<TokenCounts> cumulative;  // running totals
  bool delta_reliable = false;
  std::optional<StopReason> stop_reason;

  // The message of the first cost that is not finite and non-negative
  // ("turn.costUsd must be finite and non-negative (got -0.01)"), turn
  // before cumulative; nothing when both pass.
  std::optional<std::string> cost_problem() const;

  // Compact JSON, members in declared order; absent values are null except
  // the two cache counters, which are left out. A cost that is not finite is
  // written as null.
  std::string to_json() const;
};

// Plain decimal text of a number, without exponent: -1, -0.25, NaN, inf, -inf.
std::string display_number(double value);

}  // namespace tessary_pruv_core::agent_turn_metric
