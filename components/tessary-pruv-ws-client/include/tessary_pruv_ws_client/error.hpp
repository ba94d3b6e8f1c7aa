#pragma once
// The one error of the WebSocket client library, with fixed display texts.
#include <expected>
#include <string>

namespace tessary_pruv_ws_client::error {

class WsClientError {
 public:
  enum class Kind {
    WebSocket,          // "WebSocket error: {detail}"
    Json,               // "JSON error: {detail}"
    Builder,            // "Nostr event builder error: {detail}"
    UrlParse,           // "URL parse error: {detail}"
    Timeout,            // "Timeout waiting for relay message"
    ConnectionClosed,   // "Connection closed unexpectedly"
    UnexpectedMessage,  // "Unexpected relay message: {detail}"
    AuthFailed,         // "Authentication failed: {detail}"
    NoAuthChallenge,    // "No AUTH challenge received from relay"
  };

  static WsClientError websocket(std::string d) { return {Kind::WebSocket, std::move(d)}; }
  static WsClientError json(std::string d) { return {Kind::Json, std::move(d)}; }
  static WsClientError builder(std::string d) { return {Kind::Builder, std::move(d)}; }
  static WsClientError url_parse(std::string d) { return {Kind::UrlParse, std::move(d)}; }
  static WsClientError timeout() { return {Kind::Timeout, {}}; }
  static WsClientError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static WsClientError unexpected_message(std::string d) { return {Kind::UnexpectedMessage, std::move(d)}; }
  static WsClientError auth_failed(std::string d) { return {Kind::AuthFailed, std::move(d)}; }
  static WsClientError no_auth_challenge() { return {Kind::NoAuthChallenge, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string display() const;

  bool operator==(const WsClientError&) const = default;

 private:
  WsClientError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using WsResult = std::expected<T, WsClientError>;

}  // namespace tessary_pruv_ws_client::error
