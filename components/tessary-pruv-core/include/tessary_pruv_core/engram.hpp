#pragma once
// Engrams: entries of an agent's private memory, kept on the relay as signed
// parameterized-replaceable events (kind 30174) whose body is NIP-44 v2
// encrypted from the agent to its owner. The `d` tag is an HMAC of the slug
// under the pair's conversation key, so the relay can replace old versions
// without learning entry names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nostr/crypto.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace tessary_pruv_core::engram {

inline constexpr std::uint16_t KIND_ENGRAM = 30174;
inline constexpr std::string_view CORE_SLUG = "core";
inline constexpr std::string_view MEMORY_PREFIX = "mem/";
inline constexpr std::size_t MAX_SLUG_BYTES = 255;
inline constexpr std::size_t MAX_SEGMENT_BYTES = 64;
// The NIP-44 plaintext maximum; the body JSON must stay at or below it.
inline constexpr std::size_t MAX_BODY_BYTES = 65535;
// Domain label of the d-tag HMAC (followed by one zero byte and the slug).
inline constexpr std::string_view D_TAG_LABEL = "agent-memory/v1/d-tag";

class EngramError {
 public:
  enum class Kind {
    InvalidSlug,      // "invalid slug: {detail}"
    InvalidBody,      // "invalid body: {detail}"
    InvalidEnvelope,  // "invalid envelope: {detail}"
    DecryptFailed,    // "decrypt failed"
    EncryptFailed,    // "encrypt failed: {detail}"
    BodyTooLarge,     // "body exceeds 65535-byte plaintext limit ({size} bytes)"
    SignFailed,       // "sign failed: {detail}"
  };

  static EngramError invalid_slug(std::string d) { return {Kind::InvalidSlug, std::move(d)}; }
  static EngramError invalid_body(std::string d) { return {Kind::InvalidBody, std::move(d)}; }
  static EngramError invalid_envelope(std::string d) { return {Kind::InvalidEnvelope, std::move(d)}; }
  static EngramError decrypt_failed() { return {Kind::DecryptFailed, {}}; }
  static EngramError encrypt_failed(std::string d) { return {Kind::EncryptFailed, std::move(d)}; }
  static EngramError body_too_large(std::size_t size) {
    EngramError e{Kind::BodyTooLarge, {}};
    e.size_ = size;
    return e;
  }
  static EngramError sign_failed(std::string d) { return {Kind::SignFailed, std::move(d)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::size_t size() const { return size_; }
  std::string message() const;

  bool operator==(const EngramError&) const = default;

 private:
  EngramError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::size_t size_ = 0;
};

template <class T>
using EngramResult = std::expected<T, EngramError>;

// The plaintext of an engram: the agent's core profile, or one memory entry
// whose absent value marks a deletion (tombstone).
struct CoreBody {
  std::string profile;
  bool operator==(const CoreBody&) const = default;
};
struct MemoryBody {
  std::string slug;  // "mem/..."
  std::optional<std::string> value;
  bool operator==(const MemoryBody&) const = default;
};

struct Body {
  std::variant<CoreBody, MemoryBody> form;

  static Body core(std::string profile) { return Body{CoreBody{std::move(profile)}}; }
  static Body memory(std::string slug, std::optional<std::string> value) {
    return Body{MemoryBody{std::move(slug), std::move(value)}};
  }

  bool is_core() const { return std::holds_alternative<CoreBody>(form); }
  // "core" for the core form.
  std::string_view slug() const;

  // Compact JSON with a fixed member order: {"slug":"core","profile":..} or
  // {"slug":..,"value":..} (value a string or null). The same body always
  // gives the same bytes.
  std::string to_json_bytes() const;
  static EngramResult<Body> from_json_bytes(std::string_view bytes);

  bool operator==(const Body&) const = default;
};

// One row of a memory listing.
struct Listing {
  std::string slug;
  std::string event_id;
  std::int64_t created_at = 0;
  // {"slug":..,"event_id":..,"created_at":..}
  std::string to_json() const;
};

// A JSON string literal: quotes, \" \\ \b \f \n \r \t, \u00XX for other
// control characters, everything else (non-ASCII included) unchanged.
void write_json_string(std::string& out, std::string_view text);

EngramResult<void> validate_slug(std::string_view slug);
// "core" and "mem/..." stay as they are; anything else gets "mem/" in front.
// The result must pass validate_slug.
EngramResult<std::string> normalize_slug(std::string_view slug);

using ConversationKey = std::array<std::uint8_t, 32>;
// The NIP-44 v2 conversation key of the pair; symmetric in the two parties.
// Fails only for a public key that is no curve point.
EngramResult<ConversationKey> conversation_key(const nostr::SecretKey& secret, const nostr::PublicKey& peer);

// Lowercase hex of HMAC-SHA256(key, D_TAG_LABEL || 0x00 || slug).
std::string d_tag(const ConversationKey& key, std::string_view slug);

// `now` without a previous version; else max(now, previous + 1), the
// increment saturating at the largest value.
std::int64_t monotonic_created_at(std::int64_t now, std::optional<std::int64_t> previous);

// The signed engram: tags ["d", d_tag] and ["p", owner hex], content the
// body encrypted from the agent to the owner.
EngramResult<nostr::Event> build_event(const nostr::Keys& agent, const nostr::PublicKey& owner, const Body& body,
                                       std::int64_t created_at, nostr::Rng& rng = nostr::system_rng());

// Checks the envelope against the expected agent and owner, decrypts with
// the reader's secret and the other party's public key (the agent reads
// with the owner's key, the owner with the agent's), and checks that the
// decrypted slug re-derives the event's d tag.
EngramResult<Body> validate_and_decrypt(const nostr::Event& event, const nostr::PublicKey& expected_agent,
                                        const nostr::PublicKey& expected_owner,
                                        const nostr::SecretKey& reader_secret,
                                        const nostr::PublicKey& other_party);

}  // namespace tessary_pruv_core::engram
