#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "nostr/crypto.hpp"
#include "nostr/error.hpp"

namespace nostr {

// A 32-byte x-only secp256k1 public key. from_hex/from_bytes check that the
// bytes are the x coordinate of a curve point.
class PublicKey {
 public:
  PublicKey() = default;
  static Result<PublicKey> from_bytes(std::span<const std::uint8_t> bytes);
  static Result<PublicKey> from_hex(std::string_view hex);  // 64 digits, either case
  static Result<PublicKey> from_npub(std::string_view npub);
  // 64 hex digits or an npub.
  static Result<PublicKey> parse(std::string_view text);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::string to_hex() const;
  std::string to_npub() const;

  // Keys compare by their 32 bytes.
  std::strong_ordering operator<=>(const PublicKey& other) const { return bytes_ <=> other.bytes_; }
  bool operator==(const PublicKey& other) const { return bytes_ == other.bytes_; }

 private:
  friend bool verify_schnorr(const PublicKey&, const Hash32&, std::span<const std::uint8_t, 64>);
  std::array<std::uint8_t, 32> bytes_{};
  // The curve point as libsecp256k1 holds it (secp256k1_xonly_pubkey), kept
  // from parsing so that verification does not lift x again.
  std::array<std::uint8_t, 64> point_{};
  bool has_point_ = false;
};

bool verify_schnorr(const PublicKey& key, const Hash32& message,
                    std::span<const std::uint8_t, 64> signature);

// A secret key. The bytes are wiped on destruction; nothing here prints them
// except the explicit export functions.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  static Result<SecretKey> from_bytes(std::span<const std::uint8_t> bytes);
  static Result<SecretKey> from_hex(std::string_view hex);
  static Result<SecretKey> from_nsec(std::string_view nsec);
  // 64 hex digits or an nsec (surrounding ASCII whitespace is not accepted).
  static Result<SecretKey> parse(std::string_view text);
  static SecretKey generate(Rng& rng = system_rng());

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  // Explicit exports, for key files only.
  std::string to_secret_hex() const;
  std::string to_nsec() const;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// A secret key with its public key, ready to sign. Holds the libsecp256k1
// keypair so that signing does no key derivation.
class Keys {
 public:
  // The secret must come from one of SecretKey's factories; a
  // default-constructed (all-zero) SecretKey is no key and stops the program.
  explicit Keys(const SecretKey& secret);
  static Keys generate(Rng& rng = system_rng());
  static Result<Keys> parse(std::string_view secret_text);
  Keys(const Keys&);
  Keys& operator=(const Keys&);
  ~Keys();

  const SecretKey& secret_key() const { return secret_; }
  const PublicKey& public_key() const { return public_; }

  // BIP-340 over a 32-byte message with fresh auxiliary randomness.
  std::array<std::uint8_t, 64> sign_schnorr(const Hash32& message, Rng& rng = system_rng()) const;

 private:
  SecretKey secret_;
  PublicKey public_;
  std::array<std::uint8_t, 96> keypair_{};  // secp256k1_keypair, opaque
};

// BIP-340 verification of a signature over a 32-byte message.
bool verify_schnorr(const PublicKey& key, const Hash32& message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace nostr
