#pragma once
// The relay module's error, with its fixed display texts.
#include <string>
#include <utility>

namespace tessary_pruv_acp::relay {

class RelayError {
 public:
  enum class Kind {
    ConnectionClosed,   // "Connection closed"
    Timeout,            // "Timeout"
    NoAuthChallenge,    // "No auth challenge received"
    Http,               // "HTTP error: {detail}"
    Json,               // "JSON error: {detail}"
    AuthFailed,         // "Auth failed: {detail}"
    UnexpectedMessage,  // "Unexpected message: {detail}"
    WebSocket,          // the WebSocket error's own text
  };

  RelayError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  static RelayError connection_closed() { return {Kind::ConnectionClosed}; }
  static RelayError http(std::string d) { return {Kind::Http, std::move(d)}; }
  static RelayError json(std::string d) { return {Kind::Json, std::move(d)}; }
  static RelayError auth_failed(std::string d) { return {Kind::AuthFailed, std::move(d)}; }
  static RelayError unexpected(std::string d) { return {Kind::UnexpectedMessage, std::move(d)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  bool operator==(const RelayError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace tessary_pruv_acp::relay
