#include "tessary_pruv_core/agent_turn_metric.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace tessary_pruv_core::agent_turn_metric {
namespace {

// The shortest digits that read back as the value, and the decimal exponent
// of the first digit (value = 0.d1d2... * 10^point). Finite, non-zero input.
struct Digits {
  bool negative;
  std::string digits;
  int point;
};
Digits shortest_digits(double value) {
  char buf[64];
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
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  out.point = exponent + 1;
  return out;
}

// JSON number text for a finite value: the shortest round-trip digits,
// written as a decimal with a fractional part ("1.0", "0.25", "0.00001")
// for magnitudes from 1e-5 below 1e16, else in exponent form ("1e-7",
// "1.5e20").
std::string json_number(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const auto d = shortest_digits(value);
  const int len = static_cast<int>(d.digits.size());
  const int kk = d.point;
  const int k = kk - len;
  std::string out = d.negative ? "-" : "";
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (len > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

void put_string(std::string& out, std::string_view key, const std::string& value) {
  out += fmt::format("\"{}\":", key);
  out += platform::dump(platform::json(value));
}
void put_opt_string(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) {
    put_string(out, key, *v);
  } else {
    out += fmt::format("\"{}\":null", key);
  }
}
void put_opt_u64(std::string& out, std::string_view key, const std::optional<std::uint64_t>& v) {
  if (v) {
    out += fmt::format("\"{}\":{}", key, *v);
  } else {
    out += fmt::format("\"{}\":null", key);
  }
}

std::string counts_json(const TokenCounts& c) {
  std::string out = "{";
  put_opt_u64(out, "inputTokens", c.input_tokens);
  out += ',';
  put_opt_u64(out, "outputTokens", c.output_tokens);
  out += ',';
  put_opt_u64(out, "totalTokens", c.total_tokens);
  out += ",\"costUsd\":";
  out += c.cost_usd && std::isfinite(*c.cost_usd) ? json_number(*c.cost_usd) : "null";
  if (c.cache_read_tokens) out += fmt::format(",\"cacheReadTokens\":{}", *c.cache_read_tokens);
  if (c.cache_write_tokens) out += fmt::format(",\"cacheWriteTokens\":{}", *c.cache_write_tokens);
  out += '}';
  return out;
}

void put_counts(std::string& out, std::string_view key, const std::optional<TokenCounts>& c) {
  out += fmt::format("\"{}\":", key);
  out += c ? counts_json(*c) : "null";
}

std::optional<std::string> check_cost(const std::optional<TokenCounts>& counts,
                                      std::string_view field) {
  if (!counts || !counts->cost_usd) return std::nullopt;
  const double v = *counts->cost_usd;
  if (std::isfinite(v) && v >= 0) return std::nullopt;  // -0.0 >= 0 holds
  return fmt::format("{} must be finite and non-negative (got {})", field, display_number(v));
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
  return "unknown";
}

std::string display_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const auto d = shortest_digits(value);
  const int len = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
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

std::optional<std::string> AgentTurnMetricPayload::cost_problem() const {
  if (auto p = check_cost(turn, "turn.costUsd")) return p;
  return check_cost(cumulative, "cumulative.costUsd");
}

std::string AgentTurnMetricPayload::to_json() const {
  std::string out = "{";
  put_string(out, "harness", harness);
  out += ',';
  put_opt_string(out, "model", model);
  out += ',';
  put_opt_string(out, "channelId", channel_id);
  out += ',';
  put_opt_string(out, "sessionId", session_id);
  out += ',';
  put_opt_string(out, "turnId", turn_id);
  out += ',';
  put_opt_u64(out, "turnSeq", turn_seq);
  out += ',';
  put_string(out, "timestamp", timestamp);
  out += ',';
  put_counts(out, "turn", turn);
  out += ',';
  put_counts(out, "cumulative", cumulative);
  out += fmt::format(",\"deltaReliable\":{}", delta_reliable ? "true" : "false");
  out += ",\"stopReason\":";
  out += stop_reason ? fmt::format("\"{}\"", to_string(*stop_reason)) : "null";
  out += '}';
  return out;
}

}  // namespace tessary_pruv_core::agent_turn_metric
