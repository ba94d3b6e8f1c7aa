/*
 * Checks NIP-44 v2 against a JSON file of test vectors. It covers conversation keys from a secret
 * and a peer public key, per-message keys from a conversation key and a nonce, padded lengths, and
 * payloads made with a fixed nonce. Invalid decryptions must fail with ErrorCode::InvalidPayload,
 * and their messages must start as the vector's note does. The vectors are read once from the
 * source tree and shared by every test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "nostr/hex.hpp"
#include "nostr/nip44.hpp"
#include "testsupport/paths.hpp"

using namespace nostr;
using nlohmann::json;

namespace {

// The lambda runs once, on the first call. json::parse throws if the file cannot be read or
// parsed, which fails whichever test gets here first. Only the v2 section is kept.
const json& vectors() {
  static const json v = [] {
    std::ifstream in(testsupport::source_dir() / "components/nostr/tests/data/nip44.vectors.json");
    return json::parse(in).at("v2");
  }();
  return v;
}

// On bad hex, the failure message names the offending JSON value.
template <std::size_t N>
std::array<std::uint8_t, N> bytes(const json& hex) {
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(from_hex_into(hex.get<std::string>(), out)) << hex;
  return out;
}

}  // namespace

TEST(Nip44, ConversationKeyVectors) {
  const auto& cases = vectors().at("valid").at("get_conversation_key");
  // Guards against an empty section, which would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto secret = SecretKey::from_hex(c.at("sec1").get<std::string>());
    auto peer = PublicKey::from_hex(c.at("pub2").get<std::string>());
    ASSERT_TRUE(secret && peer) << c;
    auto key = nip44::conversation_key(*secret, *peer);
    ASSERT_TRUE(key) << c;
    EXPECT_EQ(to_hex(*key), c.at("conversation_key").get<std::string>()) << c;
  }
}

TEST(Nip44, InvalidConversationKeyVectors) {
  for (const auto& c : vectors().at("invalid").at("get_conversation_key")) {
    auto secret = SecretKey::from_hex(c.at("sec1").get<std::string>());
    auto peer = PublicKey::from_hex(c.at("pub2").get<std::string>());
    // A vector counts as refused whichever stage rejects it: the secret, the public key or the key
    // agreement.
    bool refused = !secret || !peer || !nip44::conversation_key(*secret, *peer);
    EXPECT_TRUE(refused) << c.at("note");
  }
}

TEST(Nip44, MessageKeyVectors) {
  const auto& mk = vectors().at("valid").at("get_message_keys");
  auto conversation = bytes<32>(mk.at("conversation_key"));
  ASSERT_FALSE(mk.at("keys").empty());
  for (const auto& c : mk.at("keys")) {
    auto nonce = bytes<32>(c.at("nonce"));
    // One conversation key is used with many nonces, and each nonce must give its own ChaCha key,
    // ChaCha nonce and HMAC key.
    auto keys = nip44::message_keys(conversation, nonce);
    EXPECT_EQ(to_hex(keys.chacha_key), c.at("chacha_key").get<std::string>());
    EXPECT_EQ(to_hex(keys.chacha_nonce), c.at("chacha_nonce").get<std::string>());
    EXPECT_EQ(to_hex(keys.hmac_key), c.at("hmac_key").get<std::string>());
  }
}

TEST(Nip44, PaddedLengthVectors) {
  // Each case is a pair of message length and padded length.
  for (const auto& c : vectors().at("valid").at("calc_padded_len"))
    EXPECT_EQ(nip44::calc_padded_len(c[0].get<std::size_t>()), c[1].get<std::size_t>()) << c;
}

TEST(Nip44, EncryptDecryptVectors) {
  const auto& cases = vectors().at("valid").at("encrypt_decrypt");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto sec1 = *SecretKey::from_hex(c.at("sec1").get<std::string>());
    auto sec2 = *SecretKey::from_hex(c.at("sec2").get<std::string>());
    auto pub1 = Keys(sec1).public_key();
    auto pub2 = Keys(sec2).public_key();
    auto key = nip44::conversation_key(sec1, pub2);
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(*key), c.at("conversation_key").get<std::string>());
    // Both sides agree on the key.
    EXPECT_EQ(*nip44::conversation_key(sec2, pub1), *key);
    auto nonce = bytes<32>(c.at("nonce"));
    const auto plaintext = c.at("plaintext").get<std::string>();
    // A fixed nonce makes encryption deterministic, so the payload is compared text for text.
    // Decryption starts from the vector's own payload rather than ours.
    auto payload = nip44::encrypt_with_nonce(*key, plaintext, nonce);
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(*payload, c.at("payload").get<std::string>());
    auto back = nip44::decrypt(*key, c.at("payload").get<std::string>());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plaintext);
  }
}

TEST(Nip44, LongMessageVectors) {
  for (const auto& c : vectors().at("valid").at("encrypt_decrypt_long_msg")) {
    auto key = bytes<32>(c.at("conversation_key"));
    auto nonce = bytes<32>(c.at("nonce"));
    std::string plaintext;
    // The plaintext is rebuilt by repeating the letter, and the file stores only a SHA-256 of the
    // payload.
    for (int i = 0; i < c.at("repeat").get<int>(); ++i) plaintext += c.at("letter").get<std::string>();
    auto payload = nip44::encrypt_with_nonce(key, plaintext, nonce);
    const auto checksum = c.at("payload_checksum_sha256").get<std::string>();
    if (plaintext.size() > 65535) {
      // Longer than a payload can carry (a two-byte letter repeated 65535 times).
      ASSERT_FALSE(payload);
      EXPECT_TRUE(checksum.empty());
      continue;
    }
    ASSERT_TRUE(payload);
    EXPECT_EQ(to_hex(sha256(*payload)), checksum);
    EXPECT_EQ(*nip44::decrypt(key, *payload), plaintext);
  }
  // The largest message round trips.
  nip44::ConversationKey key{};
  key[0] = 7;
  std::string big(65535, 'a');
  // encrypt picks its own nonce, so only the payload's size is fixed here.
  auto payload = nip44::encrypt(key, big);
  ASSERT_TRUE(payload);
  // The payload is 1 version byte, a 32-byte nonce, 2 length bytes plus 65536 padded bytes, and a
  // 32-byte MAC, for 65603 bytes in all. Base64 turns that into 4 × ceil(65603 / 3) = 87472
  // characters.
  EXPECT_EQ(payload->size(), 87472u);
  EXPECT_EQ(*nip44::decrypt(key, *payload), big);
}

TEST(Nip44, InvalidMessageLengths) {
  nip44::ConversationKey key{};
  for (const auto& len : vectors().at("invalid").at("encrypt_msg_lengths")) {
    auto r = nip44::encrypt(key, std::string(len.get<std::size_t>(), 'a'));
    EXPECT_FALSE(r) << len;
  }
  for (const auto& len : vectors().at("invalid").at("decrypt_msg_lengths")) {
    // Every character A is valid base64, so the refusal has to come from the length.
    auto r = nip44::decrypt(key, std::string(len.get<std::size_t>(), 'A'));
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidPayload);
  }
  // One character over the largest payload.
  EXPECT_FALSE(nip44::decrypt(key, std::string(87473, 'A')));
}

TEST(Nip44, InvalidDecryptVectors) {
  const auto& cases = vectors().at("invalid").at("decrypt");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto key = bytes<32>(c.at("conversation_key"));
    auto r = nip44::decrypt(key, c.at("payload").get<std::string>());
    ASSERT_FALSE(r) << c.at("note");
    EXPECT_EQ(r.error().code, ErrorCode::InvalidPayload);
    // Only the first ten characters are compared, so a message must begin as the note does but may
    // word the rest differently.
    EXPECT_EQ(r.error().message.substr(0, 10), c.at("note").get<std::string>().substr(0, 10))
        << c.at("note") << " vs " << r.error().message;
  }
}
