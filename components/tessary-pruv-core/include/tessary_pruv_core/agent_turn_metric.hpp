#pragma once
// The per-turn usage report (tokens and cost) that the harness sends to an
// agent's owner, encrypted so that only the owner can read it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nostr/crypto.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_core/observer.hpp"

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

  // Each present cost must be finite and not negative (-0.0 passes); the
  // turn's is looked at first and only the first failure is reported, as
  // InvalidPayloadField "turn.costUsd must be finite and non-negative (got -0.01)".
  std::expected<void, observer::ObserverPayloadError> validate() const;

  // Members in declared order; absent values are null except the two cache
  // counters, which are left out. A cost that is not finite is null.
  nlohmann::ordered_json to_json_value() const;
  // The same, as compact JSON text.
  std::string to_json() const;
};

// Validates the record, then encrypts its JSON for the owner with the
// observer payload encryption (its size limit and errors apply). A record
// that fails validation is not encrypted.
std::expected<std::string, observer::ObserverPayloadError> encrypt_agent_turn_metric(
    const nostr::Keys& sender, const nostr::PublicKey& owner,
    const AgentTurnMetricPayload& payload, nostr::Rng& rng = nostr::system_rng());

// Plain decimal text of a number, without exponent: -1, -0.25, NaN, inf, -inf.
std::string display_number(double value);

}  // namespace tessary_pruv_core::agent_turn_metric
