#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/crypto.hpp"
#include "nostr/error.hpp"
#include "nostr/keys.hpp"

namespace nostr {

// A tag: a non-empty ordered list of texts; the first is its name.
struct Tag {
  std::vector<std::string> values;

  Tag() = default;
  Tag(std::initializer_list<std::string> v) : values(v) {}
  explicit Tag(std::vector<std::string> v) : values(std::move(v)) {}

  std::string_view name() const { return values.empty() ? std::string_view{} : values[0]; }
  // The second text (the tag's value), or nothing.
  std::optional<std::string_view> value() const {
    if (values.size() < 2) return std::nullopt;
    return values[1];
  }
  bool operator==(const Tag&) const = default;
};

using EventId = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// What every builder returns: the creation time is the signer's.
struct UnsignedEvent {
  std::uint16_t kind = 0;
  std::vector<Tag> tags;
  std::string content;
  // When false (the default), signing removes every `p` tag that names the
  // signer's own public key.
  bool allow_self_tag = false;

  bool operator==(const UnsignedEvent&) const = default;
};

struct Event {
  EventId id{};
  PublicKey pubkey;
  std::int64_t created_at = 0;
  std::uint16_t kind = 0;
  std::vector<Tag> tags;
  std::string content;
  Signature sig{};

  std::string id_hex() const;
  // The NIP-01 wire object, compact, members in the order
  // id, pubkey, created_at, kind, tags, content, sig.
  std::string to_json() const;
  // Strict reading of a NIP-01 event object (shape and hex widths). Does not
  // verify the id or signature: call verify() for that.
  static Result<Event> from_json(std::string_view text);

  // Recomputes the id and checks the signature.
  bool verify() const;
  bool operator==(const Event&) const = default;
};

// The NIP-01 serialization [0,pubkey,created_at,kind,tags,content].
std::string serialize_for_id(const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind,
                             const std::vector<Tag>& tags, std::string_view content);
EventId compute_event_id(const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind,
                         const std::vector<Tag>& tags, std::string_view content);

// Signs at the given creation time (Unix seconds); applies the self-tag rule.
Event sign_event(const UnsignedEvent& unsigned_event, const Keys& keys, std::int64_t created_at,
                 Rng& rng = system_rng());

// Current Unix time in whole seconds.
std::int64_t unix_now();

}  // namespace nostr
