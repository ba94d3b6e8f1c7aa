#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.hpp"

namespace nostr {

// NIP-42: kind 22242 with ["relay", url] and ["challenge", challenge].
UnsignedEvent build_auth_event(std::string_view relay_url, std::string_view challenge);

// NIP-98: kind 27235 with ["u", url], ["method", method] and, when a body
// hash is given, ["payload", sha256-hex].
UnsignedEvent build_http_auth_event(std::string_view url, std::string_view method,
                                    std::optional<std::string_view> payload_sha256_hex);

}  // namespace nostr
