/*
 * Shared test helpers. tag_texts flattens an event's tags into their text lists, id_of builds an
 * event id whose bytes all equal one value, and kChannel is the lowercase text form of
 * channel_id().
 */
#pragma once
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace sdk_test {

using TagTexts = std::vector<std::vector<std::string>>;

inline TagTexts tag_texts(const nostr::UnsignedEvent& event) {
  TagTexts out;
  for (const auto& t : event.tags) out.push_back(t.values);
  return out;
}

inline nostr::EventId id_of(std::uint8_t b) {
  nostr::EventId id{};
  id.fill(b);
  return id;
}

inline std::string hex_of(std::uint8_t b) { return tessary_pruv_sdk::builders::event_id_hex(id_of(b)); }

inline tessary_pruv_sdk::Uuid channel_id() {
  return *tessary_pruv_sdk::Uuid::parse("7E57C0DE-0000-4000-8000-00000000000A");
}
// This is lowercase because Uuid::to_string lowercases the parsed uppercase text.
inline const std::string kChannel = "7e57c0de-0000-4000-8000-00000000000a";

}  // namespace sdk_test
