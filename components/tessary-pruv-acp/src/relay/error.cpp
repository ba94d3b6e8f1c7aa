/*
 * Gives each RelayError its readable text: fixed wording for kinds without detail, a kind prefix
 * before the detail for the others, and the bare detail for WebSocket failures.
 */
#include "tessary_pruv_acp/relay/error.hpp"

namespace tessary_pruv_acp::relay {

std::string RelayError::message() const {
  switch (kind_) {
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::Timeout: return "Timeout";
    case Kind::NoAuthChallenge: return "No auth challenge received";
    case Kind::Http: return "HTTP error: " + detail_;
    case Kind::Json: return "JSON error: " + detail_;
    case Kind::AuthFailed: return "Auth failed: " + detail_;
    case Kind::UnexpectedMessage: return "Unexpected message: " + detail_;
    case Kind::WebSocket: return detail_;
  }
  return detail_;
}

}  // namespace tessary_pruv_acp::relay
