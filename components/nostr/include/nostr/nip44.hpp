#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nostr/crypto.hpp"
#include "nostr/error.hpp"
#include "nostr/keys.hpp"

namespace nostr::nip44 {

// ECDH x coordinate, HKDF-extract with salt "nip44-v2".
using ConversationKey = std::array<std::uint8_t, 32>;
Result<ConversationKey> conversation_key(const SecretKey& secret, const PublicKey& peer);

std::size_t calc_padded_len(std::size_t unpadded_len);

// The per-message keys derived from the conversation key and the nonce
// (HKDF-expand to 76 bytes).
struct MessageKeys {
  std::array<std::uint8_t, 32> chacha_key{};
  std::array<std::uint8_t, 12> chacha_nonce{};
  std::array<std::uint8_t, 32> hmac_key{};
  ~MessageKeys();
};
MessageKeys message_keys(const ConversationKey& key, std::span<const std::uint8_t, 32> nonce);

// Versioned base64 payload. Plaintext is 1 to 65535 bytes.
Result<std::string> encrypt(const ConversationKey& key, std::string_view plaintext,
                            Rng& rng = system_rng());
Result<std::string> encrypt_with_nonce(const ConversationKey& key, std::string_view plaintext,
                                       std::span<const std::uint8_t, 32> nonce);
Result<std::string> decrypt(const ConversationKey& key, std::string_view payload);

}  // namespace nostr::nip44
