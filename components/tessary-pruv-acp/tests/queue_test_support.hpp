#pragma once
// Events, channels and virtual instants for the queue and prompt tests.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_acp/queue/event_queue.hpp"

namespace queue_test {

using namespace std::chrono_literals;
namespace q = tessary_pruv_acp::queue;

// Virtual time: instants are offsets from an arbitrary origin.
inline q::Instant at(std::chrono::nanoseconds offset) { return q::Instant{} + 1000h + offset; }

inline q::ChannelId channel(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0x10 * n;
  b[6] = 0x40;  // version 4
  b[8] = 0x80;
  b[15] = n;
  return q::ChannelId(b);
}

// A fixed key (the scalar 3) so that golden texts stay stable.
inline const nostr::Keys& author_keys() {
  static const nostr::Keys keys(
      *nostr::SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003"));
  return keys;
}

// An event whose id starts with the number `n` (not a valid signature: the
// queue never looks at it).
inline nostr::Event raw_event(int n, std::int64_t created_at) {
  nostr::Event e;
  e.id[0] = static_cast<std::uint8_t>(n >> 8);
  e.id[1] = static_cast<std::uint8_t>(n & 0xFF);
  e.id[31] = 0xEE;
  e.created_at = created_at;
  e.kind = 9;
  e.pubkey = author_keys().public_key();
  return e;
}

inline q::QueuedEvent queued(q::ChannelId ch, int n, std::chrono::nanoseconds queued_at,
                             std::int64_t created_at = 1'700'000'000) {
  return {raw_event(n, created_at), "mention", at(queued_at), ch};
}

// The number of each event, in order.
inline std::vector<int> numbers(const std::vector<q::BatchEvent>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e.event.id[0] << 8 | e.event.id[1]);
  return out;
}

inline std::vector<int> numbers(const q::EventQueue& queue, const q::ChannelId& ch) {
  std::vector<int> out;
  for (const auto& id : queue.queued_ids(ch)) out.push_back(std::stoi(id.substr(0, 4), nullptr, 16));
  return out;
}

}  // namespace queue_test
