/*
 * Encrypts and decrypts observer payloads, which are JSON carried as NIP-44 ciphertext from a
 * sender to a recipient, and builds the unsigned frame event that carries them. Encryption
 * serializes the JSON, enforces `MAX_PLAINTEXT_BYTES`, and encrypts under the sender–recipient
 * conversation key. Decryption checks the ciphertext length range before any crypto. It then
 * checks the plaintext's UTF-8, its size and its JSON in that order, so the first failing check
 * decides the error. Plaintext is wiped after it has been encrypted or parsed.
 */
#include "tessary_pruv_core/observer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "nostr/nip44.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_core::observer {

namespace {

std::unexpected<ObserverPayloadError> fail(ObserverPayloadError e) { return std::unexpected(std::move(e)); }

// Offset of the first byte that does not start a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  // The allowed second byte is narrowed by lo and hi. E0 requires A0–BF, which rules out overlong
  // forms; ED requires 80–9F, which rules out surrogates; F0 requires 90–BF; F4 requires 80–8F,
  // which stops above U+10FFFF. Lead bytes C0, C1, F5–FF and lone continuation bytes fall to the
  // final else.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte.
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xbf) return i;
    i += len;
  }
  return std::nullopt;
}

// The plaintext is taken by value, so this function owns the copy it wipes.
ObserverResult<std::string> encrypt_text(const nostr::Keys& sender, const nostr::PublicKey& recipient,
                                         std::string plaintext, nostr::Rng& rng) {
  if (plaintext.size() > MAX_PLAINTEXT_BYTES) {
    // The size is saved before the wipe so that the error reports the real length.
    const std::size_t size = plaintext.size();
    nostr::secure_wipe(plaintext.data(), plaintext.size());
    return fail(ObserverPayloadError::plaintext_too_large(MAX_PLAINTEXT_BYTES, size));
  }
  auto key = nostr::nip44::conversation_key(sender.secret_key(), recipient);
  if (!key) return fail(ObserverPayloadError::nip44(key.error().message));
  auto payload = nostr::nip44::encrypt(*key, plaintext, rng);
  if (!payload) return fail(ObserverPayloadError::nip44(payload.error().message));
  nostr::secure_wipe(plaintext.data(), plaintext.size());
  return std::move(*payload);
}

// `dump` throws when a string is not valid UTF-8, and that exception becomes a Json error instead
// of escaping.
template <class Json>
ObserverResult<std::string> encrypt_json(const nostr::Keys& sender, const nostr::PublicKey& recipient,
                                         const Json& payload, nostr::Rng& rng) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(ObserverPayloadError::json(e.what()));
  }
  return encrypt_text(sender, recipient, std::move(text), rng);
}

}  // namespace

std::string ObserverPayloadError::message() const {
  switch (kind_) {
    case Kind::Nip44:
      return "NIP-44 error: " + detail_;
    case Kind::Json:
      return "JSON error: " + detail_;
    case Kind::InvalidCiphertextLength:
      return fmt::format("invalid NIP-44 ciphertext length: {}", actual_);
    case Kind::PlaintextTooLarge:
      return fmt::format("observer plaintext exceeds {} bytes (got {})", limit_, actual_);
    case Kind::InvalidPayloadField:
      return "invalid payload field: " + detail_;
  }
  return {};
}

ObserverResult<std::string> encrypt_observer_payload(const nostr::Keys& sender, const nostr::PublicKey& recipient,
                                                     const nlohmann::json& payload, nostr::Rng& rng) {
  return encrypt_json(sender, recipient, payload, rng);
}

ObserverResult<std::string> encrypt_observer_payload(const nostr::Keys& sender, const nostr::PublicKey& recipient,
                                                     const nlohmann::ordered_json& payload, nostr::Rng& rng) {
  return encrypt_json(sender, recipient, payload, rng);
}

// Only the length is tested, with inclusive bounds; the content itself is not decoded here.
bool content_looks_like_nip44(std::size_t length) {
  return length >= MIN_NIP44_PAYLOAD_LEN && length <= MAX_NIP44_PAYLOAD_LEN;
}

ObserverResult<nlohmann::json> decrypt_observer_payload(const nostr::Keys& receiver, const nostr::Event& event) {
  if (!content_looks_like_nip44(event.content.size()))
    return fail(ObserverPayloadError::invalid_ciphertext_length(event.content.size()));
  // The key comes from the receiver's secret and the event author's public key, so only a payload
  // encrypted by that author to this receiver decrypts.
  auto key = nostr::nip44::conversation_key(receiver.secret_key(), event.pubkey);
  if (!key) return fail(ObserverPayloadError::nip44(key.error().message));
  auto plaintext = nostr::nip44::decrypt(*key, event.content);
  if (!plaintext) return fail(ObserverPayloadError::nip44(plaintext.error().message));
  // UTF-8 is checked before size, so a plaintext that is both oversized and malformed reports the
  // UTF-8 error.
  if (auto bad = first_invalid_utf8(*plaintext))
    return fail(ObserverPayloadError::nip44(fmt::format("invalid UTF-8 sequence at byte {}", *bad)));
  if (plaintext->size() > MAX_PLAINTEXT_BYTES) {
    const std::size_t size = plaintext->size();
    nostr::secure_wipe(plaintext->data(), plaintext->size());
    return fail(ObserverPayloadError::plaintext_too_large(MAX_PLAINTEXT_BYTES, size));
  }
  auto value = platform::parse(*plaintext);
  // The plaintext is wiped whether or not the parse succeeded.
  nostr::secure_wipe(plaintext->data(), plaintext->size());
  if (!value) return fail(ObserverPayloadError::json(value.error()));
  return std::move(*value);
}

tessary_pruv_sdk::SdkResult<nostr::UnsignedEvent> build_agent_observer_frame(std::string_view recipient_pubkey,
                                                                             std::string_view agent_pubkey,
                                                                             std::string_view frame_type,
                                                                             std::string content) {
  using tessary_pruv_sdk::SdkError;
  namespace b = tessary_pruv_sdk::builders;
  // The checks run in order: frame type, ciphertext length, recipient key, then agent key. The
  // first failure is returned.
  if (frame_type != FRAME_TELEMETRY && frame_type != FRAME_CONTROL)
    return std::unexpected(SdkError::invalid_input(
        fmt::format("observer frame must be \"{}\" or \"{}\"", FRAME_TELEMETRY, FRAME_CONTROL)));
  if (!content_looks_like_nip44(content.size()))
    return std::unexpected(SdkError::invalid_input("observer frame content must be NIP-44 v2 ciphertext"));
  auto recipient = b::check_pubkey_hex(recipient_pubkey, "recipient_pubkey");
  if (!recipient) return std::unexpected(recipient.error());
  auto agent = b::check_pubkey_hex(agent_pubkey, "agent_pubkey");
  if (!agent) return std::unexpected(agent.error());
  nostr::UnsignedEvent frame;
  frame.kind = KIND_OBSERVER_FRAME;
  // The tags are always p, agent and frame, in that order; each goes through `b::tag`, whose
  // failure is passed on.
  for (auto&& texts : {std::vector<std::string>{"p", *recipient}, std::vector<std::string>{"agent", *agent},
                       std::vector<std::string>{"frame", std::string(frame_type)}}) {
    auto t = b::tag(texts);
    if (!t) return std::unexpected(t.error());
    frame.tags.push_back(std::move(*t));
  }
  frame.content = std::move(content);
  return frame;
}

}  // namespace tessary_pruv_core::observer
