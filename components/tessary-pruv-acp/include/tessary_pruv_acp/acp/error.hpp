#pragma once
// The error of every operation of the agent client, with its fixed texts.
#include <chrono>
#include <cstdint>
#include <string>

namespace tessary_pruv_acp::acp {

enum class AcpErrorKind {
  Io,
  Json,
  AgentExited,
  IdleTimeout,
  HardTimeout,
  CancelTimeout,
  RequestTimeout,
  WriteTimeout,
  Protocol,
  AgentError,
};

struct AcpError {
  AcpErrorKind kind = AcpErrorKind::Protocol;
  std::string detail;                  // Io, Json, Protocol: the text; AgentError: the message
  std::chrono::nanoseconds duration{};  // the time-outs
  std::int64_t code = 0;               // AgentError

  static AcpError io(std::string text) { return {AcpErrorKind::Io, std::move(text)}; }
  static AcpError json(std::string text) { return {AcpErrorKind::Json, std::move(text)}; }
  static AcpError agent_exited() { return {AcpErrorKind::AgentExited, {}}; }
  static AcpError protocol(std::string text) { return {AcpErrorKind::Protocol, std::move(text)}; }
  static AcpError agent_error(std::int64_t code, std::string message) {
    AcpError e{AcpErrorKind::AgentError, std::move(message)};
    e.code = code;
    return e;
  }
  static AcpError timed(AcpErrorKind kind, std::chrono::nanoseconds d) {
    AcpError e{kind, {}};
    e.duration = d;
    return e;
  }

  // The display text, e.g. "Idle timeout — no agent activity for 30s".
  std::string message() const;
};

// A duration in the short form of the error texts: seconds with up to nine
// decimals and no trailing zeros ("30s", "912.5s"); below one second in ms,
// µs or ns the same way ("250ms", "1.5µs", "0ns").
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace tessary_pruv_acp::acp
