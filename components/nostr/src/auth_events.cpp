/*
 * Builds unsigned authentication events for later signing by sign_event: kind 22242 carries relay
 * and challenge tags, kind 27235 carries u and method tags plus an optional payload tag.
 */
#include "nostr/auth_events.hpp"

namespace nostr {

UnsignedEvent build_auth_event(std::string_view relay_url, std::string_view challenge) {
  UnsignedEvent event;
  event.kind = 22242;
  event.tags.push_back(Tag{"relay", std::string(relay_url)});
  event.tags.push_back(Tag{"challenge", std::string(challenge)});
  return event;
}

UnsignedEvent build_http_auth_event(std::string_view url, std::string_view method,
                                    std::optional<std::string_view> payload_sha256_hex) {
  UnsignedEvent event;
  event.kind = 27235;
  event.tags.push_back(Tag{"u", std::string(url)});
  event.tags.push_back(Tag{"method", std::string(method)});
  // The payload tag appears only when a hash is given; its text is not checked as hex here.
  if (payload_sha256_hex) event.tags.push_back(Tag{"payload", std::string(*payload_sha256_hex)});
  return event;
}

}  // namespace nostr
