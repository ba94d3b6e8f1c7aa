/*
 * Parses `session/update` notification parameters and builds a typed usage payload only for
 * `usage_update`; every other tag is returned with just its session and tag. `UsageTracker` turns
 * the agent's cumulative token and cost counters into per-turn deltas, measured against a baseline
 * kept for each session. A turn runs as `begin_turn`, then any number of `record` calls, then
 * `take`, which returns the last report and makes it the session's new baseline. Reports that
 * arrive outside a turn only refresh that session's baseline.
 */
#include "tessary_pruv_acp/acp/usage.hpp"

#include <limits>

namespace tessary_pruv_acp::acp {
namespace {

using platform::json;

// A missing or null optional field reads as 0. A missing required field is a "missing field"
// error, and a null required field falls through to the type error. Negative and fractional
// numbers are also type errors.
std::expected<std::uint64_t, std::string> read_u64(const json& obj, const char* name, bool required) {
  auto it = obj.find(name);
  if (it == obj.end() || (it->is_null() && !required)) {
    if (required) return std::unexpected(std::string("missing field `") + name + "`");
    return 0;
  }
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::unexpected(std::string("invalid type for `") + name + "`, expected u64");
}

}  // namespace

std::expected<AgentSessionUpdateNotification, std::string> parse_agent_session_update(
    const json& params) {
  if (!params.is_object()) return std::unexpected("invalid type: expected a map");
  AgentSessionUpdateNotification out;
  auto sid = params.find("sessionId");
  if (sid == params.end()) return std::unexpected("missing field `sessionId`");
  if (!sid->is_string()) return std::unexpected("invalid type for `sessionId`, expected a string");
  out.session_id = sid->get<std::string>();
  auto update = params.find("update");
  if (update == params.end()) return std::unexpected("missing field `update`");
  if (!update->is_object()) return std::unexpected("invalid type for `update`, expected a map");
  auto tag = update->find("sessionUpdate");
  if (tag == update->end()) return std::unexpected("missing field `sessionUpdate`");
  if (!tag->is_string()) return std::unexpected("invalid type for `sessionUpdate`, expected a string");
  out.tag = tag->get<std::string>();
  // Any other update kind is returned without a usage payload and without checking the rest of the
  // update.
  if (out.tag != "usage_update") return out;

  UsageUpdatePayload p;
  auto used = read_u64(*update, "used", false);
  if (!used) return std::unexpected(used.error());
  p.used = *used;
  auto limit = read_u64(*update, "contextLimit", false);
  if (!limit) return std::unexpected(limit.error());
  p.context_limit = *limit;
  auto in = read_u64(*update, "accumulatedInputTokens", true);
  if (!in) return std::unexpected(in.error());
  p.accumulated_input_tokens = *in;
  auto outp = read_u64(*update, "accumulatedOutputTokens", true);
  if (!outp) return std::unexpected(outp.error());
  p.accumulated_output_tokens = *outp;
  if (auto cost = update->find("accumulatedCost"); cost != update->end() && !cost->is_null()) {
    // Any JSON number is accepted here, whether integer or negative, and it is converted to
    // double.
    if (!cost->is_number()) return std::unexpected("invalid type for `accumulatedCost`, expected f64");
    p.accumulated_cost = cost->get<double>();
  }
  if (auto model = update->find("model"); model != update->end() && !model->is_null()) {
    if (!model->is_string()) return std::unexpected("invalid type for `model`, expected a string");
    p.model = model->get<std::string>();
  }
  out.usage = std::move(p);
  return out;
}

// Starting a turn drops any report of an earlier turn that was never taken.
void UsageTracker::begin_turn(std::string session_id) {
  current_session_ = std::move(session_id);
  current_.reset();
}

// Deltas are worked out against the session's baseline. With inputs 100→150 and outputs 40→70 the
// deltas are 50 and 30. They are marked unreliable when either token count went down, when both
// costs are present and the cost went down, or when the session has no baseline yet, in which case
// the turn is numbered 1. If either side lacks a cost, the token deltas still count and the cost
// delta stays at its default.
void UsageTracker::record(const std::string& session_id, const UsageUpdatePayload& payload) {
  const auto in = payload.accumulated_input_tokens;
  const auto out = payload.accumulated_output_tokens;
  const auto& cost = payload.accumulated_cost;

  TurnUsage usage;
  auto it = baselines_.find(session_id);
  if (it != baselines_.end()) {
    const auto& b = it->second;
    usage.turn_seq = b.turns + 1;
    if (in < b.input_total || out < b.output_total) {
      usage.delta_reliable = false;
    } else if (cost && b.accumulated_cost) {
      if (*cost >= *b.accumulated_cost) {
        usage.input_delta = in - b.input_total;
        usage.output_delta = out - b.output_total;
        usage.cost_delta = *cost - *b.accumulated_cost;
        usage.delta_reliable = true;
      } else {
        usage.delta_reliable = false;
      }
    } else {
      usage.input_delta = in - b.input_total;
      usage.output_delta = out - b.output_total;
      usage.delta_reliable = true;
    }
  } else {
    usage.turn_seq = 1;
    usage.delta_reliable = false;
  }

  // Within a turn, each later report for the open session replaces the earlier one, so `take`
  // returns the last report.
  if (current_session_ && *current_session_ == session_id) {
    usage.accumulated_cost = cost;
    usage.session_id = session_id;
    usage.model = payload.model;
    usage.cumulative_input = in;
    usage.cumulative_output = out;
    current_ = std::move(usage);
  } else if (current_session_) {
    // A report for another session than the open turn's: ignored.
  } else {
    // Outside a turn, the counters are refreshed but the session's turn count is kept.
    const std::uint64_t turns = it != baselines_.end() ? it->second.turns : 0;
    baselines_[session_id] = SessionUsageBaseline{turns, cost, in, out};
  }
}

// Closes the turn. The taken report's turn_seq becomes the baseline's turn count, so the next turn
// is numbered one higher. With no report in the turn, it returns nullopt and leaves the baseline
// unchanged.
std::optional<TurnUsage> UsageTracker::take() {
  current_session_.reset();
  auto out = std::move(current_);
  current_.reset();
  if (out) {
    baselines_[out->session_id] = SessionUsageBaseline{out->turn_seq, out->accumulated_cost,
                                                       out->cumulative_input, out->cumulative_output};
  }
  return out;
}

// Null when the session has never reported usage.
const SessionUsageBaseline* UsageTracker::baseline(const std::string& session_id) const {
  auto it = baselines_.find(session_id);
  return it == baselines_.end() ? nullptr : &it->second;
}

}  // namespace tessary_pruv_acp::acp
