#pragma once
// Observer frames: ephemeral events (kind 24200) whose JSON payload is
// NIP-44 v2 encrypted for exactly one recipient, normally an agent's owner.
// Telemetry frames stream an agent's activity (and draft-review requests) to
// the owner; control frames carry the owner's commands back.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nostr/crypto.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_sdk/error.hpp"

namespace tessary_pruv_core::observer {

inline constexpr std::uint16_t KIND_OBSERVER_FRAME = 24200;
inline constexpr std::size_t MAX_PLAINTEXT_BYTES = 65535;
// Length bounds of a NIP-44 v2 base64 payload (1 and 65535 plaintext bytes).
inline constexpr std::size_t MIN_NIP44_PAYLOAD_LEN = 132;
inline constexpr std::size_t MAX_NIP44_PAYLOAD_LEN = 87472;
inline constexpr std::string_view FRAME_TELEMETRY = "telemetry";
inline constexpr std::string_view FRAME_CONTROL = "control";

class ObserverPayloadError {
 public:
  enum class Kind {
    Nip44,                    // "NIP-44 error: {detail}"
    Json,                     // "JSON error: {detail}"
    InvalidCiphertextLength,  // "invalid NIP-44 ciphertext length: {actual}"
    PlaintextTooLarge,        // "observer plaintext exceeds {limit} bytes (got {actual})"
    InvalidPayloadField,      // "invalid payload field: {detail}"
  };

  static ObserverPayloadError nip44(std::string d) { return {Kind::Nip44, std::move(d)}; }
  static ObserverPayloadError json(std::string d) { return {Kind::Json, std::move(d)}; }
  static ObserverPayloadError invalid_ciphertext_length(std::size_t length) {
    ObserverPayloadError e{Kind::InvalidCiphertextLength, {}};
    e.actual_ = length;
    return e;
  }
  static ObserverPayloadError plaintext_too_large(std::size_t limit, std::size_t actual) {
    ObserverPayloadError e{Kind::PlaintextTooLarge, {}};
    e.limit_ = limit;
    e.actual_ = actual;
    return e;
  }
  static ObserverPayloadError invalid_payload_field(std::string d) {
    return {Kind::InvalidPayloadField, std::move(d)};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::size_t limit() const { return limit_; }
  std::size_t actual() const { return actual_; }
  std::string message() const;

  bool operator==(const ObserverPayloadError&) const = default;

 private:
  ObserverPayloadError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::size_t limit_ = 0;
  std::size_t actual_ = 0;
};

template <class T>
using ObserverResult = std::expected<T, ObserverPayloadError>;

// Writes the payload as compact JSON and encrypts it from the sender to the
// recipient. The plaintext is wiped after use.
ObserverResult<std::string> encrypt_observer_payload(const nostr::Keys& sender, const nostr::PublicKey& recipient,
                                                     const nlohmann::json& payload,
                                                     nostr::Rng& rng = nostr::system_rng());
ObserverResult<std::string> encrypt_observer_payload(const nostr::Keys& sender, const nostr::PublicKey& recipient,
                                                     const nlohmann::ordered_json& payload,
                                                     nostr::Rng& rng = nostr::system_rng());

// Decrypts the event's content (the event's author is the sender) and
// reads it as one JSON value of any type; the caller checks the shape.
ObserverResult<nlohmann::json> decrypt_observer_payload(const nostr::Keys& receiver, const nostr::Event& event);

// Whether a content of this many bytes can be a NIP-44 v2 payload.
bool content_looks_like_nip44(std::size_t length);

// The unsigned frame: ["p", recipient], ["agent", agent], ["frame", type]
// with lowercased keys; `frame_type` is "telemetry" or "control". The
// content must have the length of a NIP-44 payload; it is not decrypted.
tessary_pruv_sdk::SdkResult<nostr::UnsignedEvent> build_agent_observer_frame(std::string_view recipient_pubkey,
                                                                             std::string_view agent_pubkey,
                                                                             std::string_view frame_type,
                                                                             std::string content);

}  // namespace tessary_pruv_core::observer
