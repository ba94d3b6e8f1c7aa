#pragma once
// The relay module's error, with its fixed display texts.
#include <optional>
#include <string>
#include <utility>

namespace tessary_pruv_acp::relay {

// What the WebSocket layer reports about a failure, by meaning; the
// WebSocket session maps its own errors onto these.
struct WebSocketFailure {
  enum class Kind {
    ClosedNormally,
    AlreadyClosed,
    WriteBufferFull,
    Io,
    Protocol,
    HttpResponse,
    TlsConfig,
    Capacity,
    Utf8,
    AttackAttempt,
    Url,
    HttpFormat,
  };
  Kind kind = Kind::Io;
  // Io: a TLS certificate problem anywhere in the error's chain (no
  // certificates, unsupported name type, peer incompatible, invalid
  // certificate, invalid revocation list).
  bool certificate_problem = false;
  // Protocol: the handshake did not finish, or the connection was reset
  // without a closing handshake.
  bool incomplete_or_reset = false;
  // HttpResponse: the status of the answer to the upgrade request.
  unsigned http_status = 0;
  bool operator==(const WebSocketFailure&) const = default;
};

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
  static RelayError websocket(std::string text, WebSocketFailure failure) {
    RelayError e{Kind::WebSocket, std::move(text)};
    e.websocket_ = failure;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::optional<WebSocketFailure>& websocket_failure() const { return websocket_; }
  std::string message() const;
  bool operator==(const RelayError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  std::optional<WebSocketFailure> websocket_;
};

}  // namespace tessary_pruv_acp::relay
