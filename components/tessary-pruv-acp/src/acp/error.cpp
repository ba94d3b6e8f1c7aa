/*
 * Builds readable messages for ACP client errors: each error kind gets a fixed phrase, and timeout
 * kinds append their duration in the largest unit that fits, with a trimmed decimal fraction.
 */
#include "tessary_pruv_acp/acp/error.hpp"

#include <fmt/format.h>

namespace tessary_pruv_acp::acp {

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations are clamped to zero before formatting.
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
  for (const auto& u : units) {
    // Skips units larger than the value, but never the nanosecond unit, so zero still formats as
    // 0ns.
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    if (u.digits > 0) {
      // Zero-pads the remainder to the unit's digit count and then trims trailing zeros; for
      // example, 1500000 ns gives 1 and 500000, which prints as 1.5ms.
      std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

std::string AcpError::message() const {
  // Timeout kinds show duration, AgentError adds code, and Io, Json and Protocol show detail.
  switch (kind) {
    case AcpErrorKind::Io: return "IO error: " + detail;
    case AcpErrorKind::Json: return "JSON error: " + detail;
    case AcpErrorKind::AgentExited: return "Agent process exited unexpectedly";
    case AcpErrorKind::IdleTimeout:
      return "Idle timeout \xE2\x80\x94 no agent activity for " + format_duration(duration);
    case AcpErrorKind::HardTimeout:
      return "Hard turn timeout exceeded (silence " + format_duration(duration) + ")";
    case AcpErrorKind::CancelTimeout:
      return "Agent did not stop within " + format_duration(duration) + " after cancellation";
    case AcpErrorKind::RequestTimeout:
      return "Request timeout \xE2\x80\x94 agent did not respond within " + format_duration(duration);
    case AcpErrorKind::WriteTimeout:
      return "Write timeout \xE2\x80\x94 agent stopped reading stdin (blocked for " +
             format_duration(duration) + ")";
    case AcpErrorKind::Protocol: return "Protocol error: " + detail;
    case AcpErrorKind::AgentError: return fmt::format("Agent reported error (code {}): {}", code, detail);
  }
  // Kinds not handled in the switch fall back to the raw detail text.
  return detail;
}

}  // namespace tessary_pruv_acp::acp
