#pragma once
// Relay-to-client messages (NIP-01 and NIP-42) as the one-shot publisher
// reads them.
#include <string>
#include <string_view>
#include <variant>

#include "nostr/event.hpp"
#include "tessary_pruv_ws_client/error.hpp"

namespace tessary_pruv_ws_client::message {

struct EventMsg {
  std::string subscription_id;
  nostr::Event event;
  bool operator==(const EventMsg&) const = default;
};
struct OkMsg {
  std::string event_id;
  bool accepted = false;
  std::string message;
  bool operator==(const OkMsg&) const = default;
};
struct EoseMsg {
  std::string subscription_id;
  bool operator==(const EoseMsg&) const = default;
};
struct ClosedMsg {
  std::string subscription_id;
  std::string message;
  bool operator==(const ClosedMsg&) const = default;
};
struct NoticeMsg {
  std::string message;
  bool operator==(const NoticeMsg&) const = default;
};
struct AuthMsg {
  std::string challenge;
  bool operator==(const AuthMsg&) const = default;
};

// In this variant order: Event, Ok, Eose, Closed, Notice, Auth.
using RelayMessage = std::variant<EventMsg, OkMsg, EoseMsg, ClosedMsg, NoticeMsg, AuthMsg>;

// The outcome of waiting for an OK.
using OkResponse = OkMsg;

// Reads one text frame. Not JSON or not an array: Json; an empty array, a
// non-string type, a known type with a missing or mistyped element, or an
// unknown type: UnexpectedMessage; an EVENT whose event does not read: Json.
error::WsResult<RelayMessage> parse_relay_message(std::string_view text);

}  // namespace tessary_pruv_ws_client::message
