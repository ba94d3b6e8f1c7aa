/*
 * Wraps libsecp256k1 for x-only public keys, secret keys, key pairs and Schnorr signing and
 * verifying, all through one shared, randomized context. The parsing factories of PublicKey and
 * SecretKey, whether given hex or bech32, reduce to from_bytes, which checks the length and then
 * the curve (public) or the range (secret). PublicKey keeps its 32 bytes beside the parsed point,
 * so verification needs no second parse. Keys builds a library keypair once from a SecretKey,
 * derives its PublicKey through the same from_bytes, and keeps the keypair as raw bytes for
 * sign_schnorr. Temporaries holding secret bytes are passed to secure_wipe before returning.
 */
#include "nostr/keys.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nostr/hex.hpp"
#include "nostr/nip19.hpp"
#include "secp_context.hpp"

namespace nostr {

// The keypair is moved in and out of keypair_ with raw memcpy calls of sizeof(secp256k1_keypair)
// bytes, so this pins that size at 96.
static_assert(sizeof(secp256k1_keypair) == 96, "keypair storage size");

namespace detail {
// Built on first use by a function-local static, whose initialization the language runs once even
// under concurrent calls, and then shared by every call in this file. A failed creation or
// randomization aborts, because no operation here can go on without the context.
const secp256k1_context* secp_context() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) {
      std::fputs("secp256k1 context creation failed\n", stderr);
      std::abort();
    }
    // Blinding of the signing computations against side channels.
    unsigned char seed[32];
    // The seed is wiped as soon as the context has taken it.
    system_rng().fill(seed);
    if (secp256k1_context_randomize(c, seed) != 1) {
      std::fputs("secp256k1 context randomization failed\n", stderr);
      std::abort();
    }
    secure_wipe(seed, sizeof seed);
    return c;
  }();
  return ctx;
}
}  // namespace detail

using detail::secp_context;

// ---- PublicKey ----

namespace {

// Parsing an x-only key means a square root on the curve; the authors of a
// stream of events are few, so the last keys seen are kept per thread in a
// small direct-mapped table keyed by the 32 bytes (at most 64 entries).
struct ParsedKeyCache {
  // A slot with used false never matches, so the zero-initialized table holds no false hits.
  struct Slot {
    std::array<std::uint8_t, 32> bytes{};
    secp256k1_xonly_pubkey point{};
    bool used = false;
  };
  std::array<Slot, 64> slots;
  // The index mixes the first, middle and last byte, masked to 0..63. Two keys with the same index
  // evict each other, and the full 32-byte compare in from_bytes stops a collision from returning
  // the wrong point.
  Slot& slot(std::span<const std::uint8_t> bytes) { return slots[(bytes[0] ^ bytes[17] ^ bytes[31]) & 63]; }
};

}  // namespace

Result<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32)
    return fail(ErrorCode::InvalidLength,
                "public key must be 32 bytes, got " + std::to_string(bytes.size()));
  static_assert(sizeof(secp256k1_xonly_pubkey) == sizeof(PublicKey::point_));
  // Being thread_local, the table needs no locking, and each thread warms its own copy.
  thread_local ParsedKeyCache cache;
  auto& slot = cache.slot(bytes);
  // Only a miss pays for the parse. A failed parse returns before the slot is touched, so invalid
  // keys are never cached and fail again on every call.
  if (!slot.used || std::memcmp(slot.bytes.data(), bytes.data(), 32) != 0) {
    secp256k1_xonly_pubkey parsed;
    if (secp256k1_xonly_pubkey_parse(secp_context(), &parsed, bytes.data()) != 1)
      return fail(ErrorCode::InvalidKey, "public key is not a point on the curve");
    std::memcpy(slot.bytes.data(), bytes.data(), 32);
    slot.point = parsed;
    slot.used = true;
  }
  PublicKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), 32);
  // point_ holds the library's x-only struct byte for byte, as the static_assert above checks, and
  // verify_schnorr copies it back out.
  std::memcpy(key.point_.data(), &slot.point, sizeof slot.point);
  key.has_point_ = true;
  return key;
}

Result<PublicKey> PublicKey::from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> bytes{};
  // The length is checked here so that the error counts hex digits, not the bytes that
  // from_hex_into would count.
  if (hex.size() != 64)
    return fail(ErrorCode::InvalidLength,
                "public key must be 64 hex digits, got " + std::to_string(hex.size()));
  if (auto r = from_hex_into(hex, bytes); !r) return std::unexpected(r.error());
  return from_bytes(bytes);
}

Result<PublicKey> PublicKey::from_npub(std::string_view npub) {
  auto decoded = nip19::bech32_decode(npub);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->hrp != "npub") return fail(ErrorCode::InvalidBech32, "not an npub");
  if (decoded->data.size() != 32)
    return fail(ErrorCode::InvalidLength, "npub must hold 32 bytes");
  return from_bytes(decoded->data);
}

Result<PublicKey> PublicKey::parse(std::string_view text) {
  // Only a lowercase "npub1" prefix selects bech32, so "NPUB1..." falls through to from_hex and
  // fails there with a length or digit error.
  if (text.starts_with("npub1")) return from_npub(text);
  return from_hex(text);
}

std::string PublicKey::to_hex() const { return nostr::to_hex(bytes_); }

std::string PublicKey::to_npub() const { return nip19::bech32_encode("npub", bytes_); }

// ---- SecretKey ----

SecretKey::~SecretKey() { secure_wipe(bytes_.data(), bytes_.size()); }

Result<SecretKey> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32)
    return fail(ErrorCode::InvalidLength,
                "secret key must be 32 bytes, got " + std::to_string(bytes.size()));
  // The library rejects zero and values at or above the curve order.
  if (secp256k1_ec_seckey_verify(secp_context(), bytes.data()) != 1)
    return fail(ErrorCode::InvalidKey, "secret key is out of range");
  SecretKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), 32);
  return key;
}

Result<SecretKey> SecretKey::from_hex(std::string_view hex) {
  if (hex.size() != 64)
    return fail(ErrorCode::InvalidLength,
                "secret key must be 64 hex digits, got " + std::to_string(hex.size()));
  std::array<std::uint8_t, 32> bytes{};
  auto r = from_hex_into(hex, bytes);
  // The wipe runs on both outcomes, because a partly decoded array can still hold secret bytes.
  Result<SecretKey> out = r ? from_bytes(bytes) : std::unexpected(r.error());
  secure_wipe(bytes.data(), bytes.size());
  return out;
}

Result<SecretKey> SecretKey::from_nsec(std::string_view nsec) {
  auto decoded = nip19::bech32_decode(nsec);
  if (!decoded) return std::unexpected(decoded.error());
  // Starts out as the wrong-prefix error so that every path reaches the single wipe of the decoded
  // bytes below.
  Result<SecretKey> out = fail(ErrorCode::InvalidBech32, "not an nsec");
  if (decoded->hrp == "nsec") {
    if (decoded->data.size() != 32)
      out = fail(ErrorCode::InvalidLength, "nsec must hold 32 bytes");
    else
      out = from_bytes(decoded->data);
  }
  secure_wipe(decoded->data.data(), decoded->data.size());
  return out;
}

Result<SecretKey> SecretKey::parse(std::string_view text) {
  if (text.starts_with("nsec1")) return from_nsec(text);
  return from_hex(text);
}

SecretKey SecretKey::generate(Rng& rng) {
  std::array<std::uint8_t, 32> bytes{};
  // Redraws until the 32 bytes are an in-range secret key. An out-of-range draw is extremely
  // unlikely, so the loop almost always runs once.
  for (;;) {
    rng.fill(bytes);
    if (secp256k1_ec_seckey_verify(secp_context(), bytes.data()) == 1) break;
  }
  SecretKey key;
  key.bytes_ = bytes;
  secure_wipe(bytes.data(), bytes.size());
  return key;
}

std::string SecretKey::to_secret_hex() const { return nostr::to_hex(bytes_); }

std::string SecretKey::to_nsec() const { return nip19::bech32_encode("nsec", bytes_); }

// ---- Keys ----

Keys::Keys(const SecretKey& secret) : secret_(secret) {
  secp256k1_keypair keypair;
  // A SecretKey is always in range (its factories check), so creation succeeds;
  // a default-constructed (all-zero) key is the one exception and aborts.
  if (secp256k1_keypair_create(secp_context(), &keypair, secret_.bytes().data()) != 1) {
    std::fputs("invalid secret key for a key pair\n", stderr);
    std::abort();
  }
  secp256k1_xonly_pubkey xonly;
  std::array<std::uint8_t, 32> pub{};
  if (secp256k1_keypair_xonly_pub(secp_context(), &xonly, nullptr, &keypair) != 1 ||
      secp256k1_xonly_pubkey_serialize(secp_context(), pub.data(), &xonly) != 1) {
    std::fputs("public key derivation failed\n", stderr);
    std::abort();
  }
  // Dereferenced without a check, relying on the key the library just serialized being a valid
  // point; the parse may also be served from the cache.
  public_ = *PublicKey::from_bytes(pub);
  std::memcpy(keypair_.data(), &keypair, sizeof keypair);
  // After this, only keypair_ holds the keypair.
  secure_wipe(&keypair, sizeof keypair);
}

Keys Keys::generate(Rng& rng) { return Keys(SecretKey::generate(rng)); }

Result<Keys> Keys::parse(std::string_view secret_text) {
  auto secret = SecretKey::parse(secret_text);
  if (!secret) return std::unexpected(secret.error());
  return Keys(*secret);
}

Keys::Keys(const Keys& other) = default;

Keys& Keys::operator=(const Keys& other) {
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    keypair_ = other.keypair_;
  }
  return *this;
}

// Only keypair_ is wiped here; secret_ is wiped by its own destructor.
Keys::~Keys() { secure_wipe(keypair_.data(), keypair_.size()); }

// A fresh random aux is drawn for each signature, so signing the same message twice gives
// different signatures, and both verify.
std::array<std::uint8_t, 64> Keys::sign_schnorr(const Hash32& message, Rng& rng) const {
  std::array<std::uint8_t, 64> sig{};
  std::array<std::uint8_t, 32> aux{};
  rng.fill(aux);
  secp256k1_keypair keypair;
  // The keypair is copied to the stack for the call and wiped right after, as aux is. A signing
  // failure aborts, so a zero signature is never returned.
  std::memcpy(&keypair, keypair_.data(), sizeof keypair);
  int ok = secp256k1_schnorrsig_sign32(secp_context(), sig.data(), message.data(), &keypair,
                                       aux.data());
  secure_wipe(&keypair, sizeof keypair);
  secure_wipe(aux.data(), aux.size());
  if (ok != 1) {
    std::fputs("schnorr signing failed\n", stderr);
    std::abort();
  }
  return sig;
}

bool verify_schnorr(const PublicKey& key, const Hash32& message,
                    std::span<const std::uint8_t, 64> signature) {
  if (!key.has_point_) return false;  // a default-constructed key names no point
  secp256k1_xonly_pubkey xonly;
  // No curve work is needed here, because from_bytes already parsed the point.
  std::memcpy(&xonly, key.point_.data(), sizeof xonly);
  return secp256k1_schnorrsig_verify(secp_context(), signature.data(), message.data(),
                                     message.size(), &xonly) == 1;
}

}  // namespace nostr
