/*
 * Implements NIP-44 version 2 encryption between two keys. conversation_key runs ECDH and
 * HKDF-extract once for a key pair; message_keys expands that result, with a 32-byte nonce per
 * message, into a ChaCha20 key, a ChaCha20 nonce and an HMAC key. encrypt_with_nonce prefixes the
 * plaintext with its length, zero-pads it, encrypts it, MACs the nonce and ciphertext, and
 * base64-encodes version, nonce, ciphertext and MAC. decrypt checks sizes, version and MAC before
 * it decrypts and reads the length prefix back.
 */
#include "nostr/nip44.hpp"

#include <openssl/evp.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <cstring>
#include <memory>

#include "nostr/base64.hpp"
#include "secp_context.hpp"

namespace nostr::nip44 {
namespace {

constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kMinPlaintext = 1;
constexpr std::size_t kMaxPlaintext = 65535;
// Base64 text of version + nonce + at least 34 bytes + MAC, up to the largest
// padded message.
constexpr std::size_t kMinPayload = 132;
constexpr std::size_t kMaxPayload = 87472;
// The smallest message is 1 + 32 + (2 + 32) + 32 = 99 bytes, which base64 turns into 33 * 4 = 132
// characters. The largest plaintext, 65535, pads to 65536, giving 1 + 32 + 65538 + 32 = 65603
// bytes, or 87472 characters.
constexpr std::size_t kMinData = 99;
constexpr std::size_t kMaxData = 65603;

std::unexpected<Error> bad_payload(std::string message) {
  return fail(ErrorCode::InvalidPayload, std::move(message));
}

// ECDH callback that hands out the raw shared x coordinate in place of the library's default hash;
// hkdf_extract then does the hashing.
int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(output, x32, 32);
  return 1;
}

const EVP_CIPHER* chacha20() {
  // Fetched once and shared. It is null if no provider offers ChaCha20, and chacha20_xor then
  // returns false.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// ChaCha20 (RFC 8439) with a zero block counter; encryption and decryption
// are the same operation.
bool chacha20_xor(const MessageKeys& keys, const std::uint8_t* in, std::size_t len,
                  std::uint8_t* out) {
  if (chacha20() == nullptr) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // OpenSSL's ChaCha20 takes a 16-byte IV: a 4-byte block counter, left at zero here, followed by
  // the 12-byte nonce.
  std::uint8_t iv[16] = {0, 0, 0, 0};
  std::memcpy(iv + 4, keys.chacha_nonce.data(), 12);
  int out_len = 0;
  bool ok = EVP_EncryptInit_ex2(ctx.get(), chacha20(), keys.chacha_key.data(), iv, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out, &out_len, in, static_cast<int>(len)) == 1 &&
            static_cast<std::size_t>(out_len) == len;
  return ok;
}

// The MAC covers the nonce followed by the ciphertext, which lie side by
// side in the payload: it is taken in place, without a copy.
Hash32 mac(const MessageKeys& keys, std::span<const std::uint8_t> nonce_and_ciphertext) {
  return hmac_sha256(keys.hmac_key, nonce_and_ciphertext);
}

}  // namespace

MessageKeys::~MessageKeys() {
  secure_wipe(chacha_key.data(), chacha_key.size());
  secure_wipe(chacha_nonce.data(), chacha_nonce.size());
  secure_wipe(hmac_key.data(), hmac_key.size());
}

Result<ConversationKey> conversation_key(const SecretKey& secret, const PublicKey& peer) {
  std::uint8_t compressed[33];
  // The 0x02 prefix turns the peer's x-only key into a compressed key with even y.
  compressed[0] = 0x02;
  std::memcpy(compressed + 1, peer.bytes().data(), 32);
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_parse(detail::secp_context(), &point, compressed, sizeof compressed) != 1)
    return fail(ErrorCode::InvalidKey, "peer public key is not a point on the curve");
  std::uint8_t shared_x[32];
  if (secp256k1_ecdh(detail::secp_context(), shared_x, &point, secret.bytes().data(), copy_x,
                     nullptr) != 1)
    return fail(ErrorCode::InvalidKey, "secret key is not valid for key agreement");
  static constexpr std::uint8_t salt[] = {'n', 'i', 'p', '4', '4', '-', 'v', '2'};
  ConversationKey key = hkdf_extract(salt, shared_x);
  secure_wipe(shared_x, sizeof shared_x);
  return key;
}

std::size_t calc_padded_len(std::size_t len) {
  // Examples: 33 gives next_power 64, chunk 32, result 64. 300 gives next_power 512, chunk 64,
  // result 64 * 5 = 320.
  if (len <= 32) return 32;
  std::size_t next_power = 1;
  while (next_power < len) next_power <<= 1;  // smallest power of two >= len
  std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((len - 1) / chunk + 1);
}

MessageKeys message_keys(const ConversationKey& key, std::span<const std::uint8_t, 32> nonce) {
  // The 76 bytes are 32 + 12 + 32, split at offsets 0, 32 and 44.
  auto okm = hkdf_expand(key, nonce, 76);
  MessageKeys keys;
  std::memcpy(keys.chacha_key.data(), okm.data(), 32);
  std::memcpy(keys.chacha_nonce.data(), okm.data() + 32, 12);
  std::memcpy(keys.hmac_key.data(), okm.data() + 44, 32);
  secure_wipe(okm.data(), okm.size());
  return keys;
}

Result<std::string> encrypt(const ConversationKey& key, std::string_view plaintext, Rng& rng) {
  std::array<std::uint8_t, 32> nonce{};
  rng.fill(nonce);
  return encrypt_with_nonce(key, plaintext, nonce);
}

Result<std::string> encrypt_with_nonce(const ConversationKey& key, std::string_view plaintext,
                                       std::span<const std::uint8_t, 32> nonce) {
  // An empty plaintext is refused as well as an oversized one.
  if (plaintext.size() < kMinPlaintext || plaintext.size() > kMaxPlaintext)
    return fail(ErrorCode::InvalidLength, "plaintext must be 1 to 65535 bytes");
  MessageKeys keys = message_keys(key, nonce);
  const std::size_t padded_len = 2 + calc_padded_len(plaintext.size());
  // version | nonce | ciphertext | mac, built at the end of the answer's
  // own buffer and encoded in place towards its start: one allocation, and
  // every byte written once (zeros only for the padding).
  const std::size_t total = 1 + 32 + padded_len + 32;
  bool ok = true;
  std::string out;
  // The size is ours, not the callback's second argument (the capacity here).
  const std::size_t size = base64_encoded_size(total);
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    auto* data = reinterpret_cast<std::uint8_t*>(buffer + size - total);
    data[0] = kVersion;
    std::memcpy(data + 1, nonce.data(), 32);
    std::uint8_t* body = data + 33;
    // The length is a two-byte big-endian prefix. For example, 5 bytes give 00 05, followed by the
    // plaintext and 27 zero bytes up to the 34-byte body.
    body[0] = static_cast<std::uint8_t>(plaintext.size() >> 8);
    body[1] = static_cast<std::uint8_t>(plaintext.size());
    std::memcpy(body + 2, plaintext.data(), plaintext.size());
    std::memset(body + 2 + plaintext.size(), 0, padded_len - 2 - plaintext.size());
    // The body is encrypted in place.
    ok = chacha20_xor(keys, body, padded_len, body);
    if (!ok) {
      secure_wipe(buffer, size);  // the plaintext is in there
      return size;
    }
    // The nonce and the ciphertext sit side by side starting at data + 1, so the MAC covers both
    // at once.
    Hash32 tag = mac(keys, std::span<const std::uint8_t>(data + 1, 32 + padded_len));
    std::memcpy(body + padded_len, tag.data(), 32);
    base64_encode_to(std::span<const std::uint8_t>(data, total), buffer);
    return size;
  });
  if (!ok) return fail(ErrorCode::Crypto, "ChaCha20 failed");
  return out;
}

Result<std::string> decrypt(const ConversationKey& key, std::string_view payload) {
  // A leading '#' is refused before any base64 decoding.
  if (payload.empty() || payload[0] == '#') return bad_payload("unknown encryption version");
  if (payload.size() < kMinPayload || payload.size() > kMaxPayload)
    return bad_payload("invalid payload length");
  auto data = base64_decode(payload);
  if (!data) return bad_payload("invalid base64");
  if (data->size() < kMinData || data->size() > kMaxData) return bad_payload("invalid data length");
  if ((*data)[0] != kVersion)
    return bad_payload("unknown encryption version " + std::to_string((*data)[0]));
  std::span<const std::uint8_t, 32> nonce(data->data() + 1, 32);
  // The ciphertext is everything between the 33-byte header and the 32-byte MAC.
  std::span<const std::uint8_t> ciphertext(data->data() + 33, data->size() - 65);
  std::span<const std::uint8_t> given_mac(data->data() + data->size() - 32, 32);
  MessageKeys keys = message_keys(key, nonce);
  Hash32 expected = mac(keys, std::span<const std::uint8_t>(data->data() + 1, data->size() - 33));
  // The MAC is checked, in constant time, before anything is decrypted.
  if (!constant_time_equal(expected, given_mac)) return bad_payload("invalid MAC");
  std::vector<std::uint8_t> padded(ciphertext.size());
  if (!chacha20_xor(keys, ciphertext.data(), ciphertext.size(), padded.data()))
    return fail(ErrorCode::Crypto, "ChaCha20 failed");
  std::size_t len = std::size_t{padded[0]} << 8 | padded[1];
  // The length prefix must imply exactly this padded size. For example, a 34-byte body that claims
  // 40 bytes is rejected.
  if (len < kMinPlaintext || len > kMaxPlaintext || padded.size() != 2 + calc_padded_len(len))
    return bad_payload("invalid padding");
  // The padding bytes themselves are not judged, as other implementations do not.
  std::string out(reinterpret_cast<const char*>(padded.data() + 2), len);
  secure_wipe(padded.data(), padded.size());
  return out;
}

}  // namespace nostr::nip44
