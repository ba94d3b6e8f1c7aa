/*
 * Builds the JSON payload that reports one agent turn's token counts and cost, checks it, and
 * passes it to the observer encryption. `validate` rejects a cost that is NaN, infinite or
 * negative in either the turn or the cumulative counts, and it names the field and prints the bad
 * value with `display_number`. `to_json_value` writes the fields in a fixed key order and turns
 * absent optionals into null. `encrypt_agent_turn_metric` always validates before it serializes,
 * so an invalid payload never reaches the encryption. `display_number` prints a double as a plain
 * decimal with no exponent, built from the shortest digits that read back as the same value.
 */
#include "tessary_pruv_core/agent_turn_metric.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace tessary_pruv_core::agent_turn_metric {
namespace {

using platform::ordered_json;

// The shortest digits that read back as the value, and the decimal exponent
// of the first digit (value = 0.d1d2... * 10^point). Finite, non-zero input.
struct Digits {
  bool negative;
  std::string digits;
  int point;
};
// `to_chars` in scientific form with no precision gives the shortest round-trip digits, for
// example 1234.5 becomes "1.2345e+03". The digits are then "12345", the exponent is 3 and point is
// 4. For 0.00125, written "1.25e-03", the digits are "125" and point is -2.
Digits shortest_digits(double value) {
  char buf[64];
  // 64 bytes is more than the longest scientific form of a double, which is 17 digits, a sign, a
  // point and an exponent of up to 5 characters.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits out{false, {}, 0};
  std::size_t i = 0;
  if (text[i] == '-') {
    out.negative = true;
    ++i;
  }
  const auto e = text.find('e', i);
  for (; i < e; ++i) {
    if (text[i] != '.') out.digits.push_back(text[i]);
  }
  int exponent = 0;
  // `from_chars` takes a leading '-' but not a '+', so the '+' after 'e' is skipped here.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  // The scientific form has exactly one digit before its point, so the first digit sits at place
  // exponent + 1.
  out.point = exponent + 1;
  return out;
}

template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json counts_json(const TokenCounts& c) {
  ordered_json out = ordered_json::object();
  out["inputTokens"] = or_null(c.input_tokens);
  out["outputTokens"] = or_null(c.output_tokens);
  out["totalTokens"] = or_null(c.total_tokens);
  // JSON has no NaN or infinity, so a non-finite cost becomes null here. `validate` refuses such
  // costs only on the encrypting path; `to_json_value` can also be called alone.
  out["costUsd"] =
      c.cost_usd && std::isfinite(*c.cost_usd) ? ordered_json(*c.cost_usd) : ordered_json(nullptr);
  // The cache counts are left out entirely when absent, unlike the three token counts, which
  // become null.
  if (c.cache_read_tokens) out["cacheReadTokens"] = *c.cache_read_tokens;
  if (c.cache_write_tokens) out["cacheWriteTokens"] = *c.cache_write_tokens;
  return out;
}

ordered_json counts_or_null(const std::optional<TokenCounts>& c) {
  return c ? counts_json(*c) : ordered_json(nullptr);
}

std::expected<void, observer::ObserverPayloadError> check_cost(
    const std::optional<TokenCounts>& counts, std::string_view field) {
  if (!counts || !counts->cost_usd) return {};
  const double v = *counts->cost_usd;
  if (std::isfinite(v) && v >= 0) return {};  // -0.0 >= 0 holds
  return std::unexpected(observer::ObserverPayloadError::invalid_payload_field(fmt::format(
      "{} must be finite and non-negative (got {})", field, display_number(v))));
}

}  // namespace

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::Cancelled: return "cancelled";
    case StopReason::Error: return "error";
    case StopReason::Unknown: return "unknown";
  }
  // This is reached only for a value outside the listed enumerators.
  return "unknown";
}

std::string display_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero is handled here because `shortest_digits` needs a non-zero value. The sign test keeps
  // negative zero as "-0".
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const auto d = shortest_digits(value);
  const int len = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  // Example: "125" with point -2 gives "0." plus two zeros plus "125", which is "0.00125".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - len), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

std::expected<void, observer::ObserverPayloadError> AgentTurnMetricPayload::validate() const {
  // The turn cost is checked first, and the first failure is returned. A bad cumulative cost is
  // reported only when the turn cost is fine.
  if (auto ok = check_cost(turn, "turn.costUsd"); !ok) return ok;
  return check_cost(cumulative, "cumulative.costUsd");
}

ordered_json AgentTurnMetricPayload::to_json_value() const {
  ordered_json out = ordered_json::object();
  out["harness"] = harness;
  out["model"] = or_null(model);
  out["channelId"] = or_null(channel_id);
  out["sessionId"] = or_null(session_id);
  out["turnId"] = or_null(turn_id);
  out["turnSeq"] = or_null(turn_seq);
  out["timestamp"] = timestamp;
  out["turn"] = counts_or_null(turn);
  out["cumulative"] = counts_or_null(cumulative);
  out["deltaReliable"] = delta_reliable;
  // The stop reason goes out as its wire name from `to_string`, or null when absent.
  out["stopReason"] =
      stop_reason ? ordered_json(std::string(to_string(*stop_reason))) : ordered_json(nullptr);
  return out;
}

std::string AgentTurnMetricPayload::to_json() const { return platform::dump(to_json_value()); }

std::expected<std::string, observer::ObserverPayloadError> encrypt_agent_turn_metric(
    const nostr::Keys& sender, const nostr::PublicKey& owner,
    const AgentTurnMetricPayload& payload, nostr::Rng& rng) {
  if (auto ok = payload.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return observer::encrypt_observer_payload(sender, owner, payload.to_json_value(), rng);
}

}  // namespace tessary_pruv_core::agent_turn_metric
