/*
 * Turns one relay text frame into a typed message: the frame must be a JSON array whose first
 * element is a string naming the type, and each type then reads its fields by position. Absent
 * optional strings become empty, and OK counts as accepted only for a literal boolean true. A
 * frame that fails to parse, or an EVENT whose embedded event fails to parse, gives a Json error.
 * Any other shape that fits no type gives unexpected_message with the whole frame, and an unknown
 * type name reports only that name.
 */
#include "tessary_pruv_ws_client/message.hpp"

#include "platform/json.hpp"

namespace tessary_pruv_ws_client::message {

using error::WsClientError;

error::WsResult<RelayMessage> parse_relay_message(std::string_view text) {
  // Frames are bounded by the connection; the reader bounds depth.
  auto parsed = platform::parse(text);
  if (!parsed) return std::unexpected(WsClientError::json(parsed.error()));
  const auto& v = *parsed;
  if (!v.is_array()) return std::unexpected(WsClientError::json("invalid type: expected a JSON array"));
  auto unexpected = [&] { return std::unexpected(WsClientError::unexpected_message(std::string(text))); };
  if (v.empty() || !v[0].is_string()) return unexpected();
  const std::string& type = v[0].get_ref<const std::string&>();
  // Returns null both for a short array and for a non-string element, so callers can tell an
  // absent field from an empty string.
  auto string_at = [&](std::size_t i) -> const std::string* {
    return v.size() > i && v[i].is_string() ? &v[i].get_ref<const std::string&>() : nullptr;
  };
  if (type == "NOTICE") {
    const auto* m = string_at(1);
    return NoticeMsg{m ? *m : std::string()};
  }
  const std::string* first = string_at(1);
  if (type == "OK") {
    if (!first) return unexpected();
    const bool accepted = v.size() > 2 && v[2].is_boolean() && v[2].get<bool>();
    const auto* m = string_at(3);
    return OkMsg{*first, accepted, m ? *m : std::string()};
  }
  if (type == "EOSE") {
    if (!first) return unexpected();
    return EoseMsg{*first};
  }
  if (type == "AUTH") {
    if (!first) return unexpected();
    return AuthMsg{*first};
  }
  if (type == "EVENT") {
    if (!first || v.size() < 3) return unexpected();
    auto event = nostr::Event::from_json(platform::dump(v[2]));
    if (!event) return std::unexpected(WsClientError::json(event.error().message));
    return EventMsg{*first, std::move(*event)};
  }
  if (type == "CLOSED") {
    if (!first) return unexpected();
    const auto* m = string_at(2);
    return ClosedMsg{*first, m ? *m : std::string()};
  }
  return std::unexpected(WsClientError::unexpected_message("unknown message type: " + type));
}

}  // namespace tessary_pruv_ws_client::message
