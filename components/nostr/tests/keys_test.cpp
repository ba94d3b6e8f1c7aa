/*
 * Tests key handling: secret and public keys parse from hex or bech32 text and print back the same
 * text. Schnorr signatures match fixed reference vectors once the auxiliary randomness is pinned,
 * and verification fails as soon as a signature changes. Malformed input must fail with a specific
 * ErrorCode. Copies of a key pair must sign as the original. Public keys parsed again must keep
 * their identity even when two of them land in one cache slot.
 */
#include <gtest/gtest.h>

#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "test_rng.hpp"

using namespace nostr;

namespace {
// A bad hex string fails the test through EXPECT, but the helper still returns the array instead
// of aborting the test.
Hash32 hash_from_hex(std::string_view hex) {
  Hash32 out{};
  EXPECT_TRUE(from_hex_into(hex, out));
  return out;
}
}  // namespace

// BIP-340 reference vectors (signing with a given auxiliary randomness).
TEST(Keys, Bip340SigningVectors) {
  struct Case {
    const char* secret;
    const char* pubkey;
    const char* aux;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000003",
       "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca821525f66a4a85ea8b71e482a74f"
       "382d2ce5ebeee8fdb2172f477df4900d310536c0"},
      {"b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef",
       "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659",
       "0000000000000000000000000000000000000000000000000000000000000001",
       "243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89",
       "6896bd60eeae296db48a229ff71dfe071bde413e6d43f917dc8dcf8c78de33418906d11ac976abccb20b0912"
       "92bff4ea897efcb639ea871cfa95f6de339e4b0a"},
  };
  for (const auto& c : cases) {
    auto keys = Keys::parse(c.secret);
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_EQ(keys->public_key().to_hex(), c.pubkey);
    // FixedRng repeats the vector's aux bytes, so the signature is deterministic and can be
    // compared text for text.
    FixedRng aux(*from_hex(c.aux));
    auto sig = keys->sign_schnorr(hash_from_hex(c.message), aux);
    EXPECT_EQ(to_hex(sig), c.signature);
    EXPECT_TRUE(verify_schnorr(keys->public_key(), hash_from_hex(c.message), sig));
    // Flipping the low bit of one signature byte must turn verification false.
    sig[10] ^= 1;
    EXPECT_FALSE(verify_schnorr(keys->public_key(), hash_from_hex(c.message), sig));
  }
}

TEST(Keys, ParsingForms) {
  const std::string hex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
  auto from_hex_key = SecretKey::parse(hex);
  ASSERT_TRUE(from_hex_key);
  auto nsec = from_hex_key->to_nsec();
  EXPECT_EQ(nsec, "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
  auto from_nsec = SecretKey::parse(nsec);
  ASSERT_TRUE(from_nsec);
  EXPECT_EQ(from_nsec->to_secret_hex(), hex);
  // Upper-case hex is accepted, and to_secret_hex prints the key in lower case.
  auto upper = SecretKey::parse("67DCF2C20C1EAB66DFA2A9CC804A86F0B7665812B2D744812C10A1E8349D4D6B");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->to_secret_hex(), hex);

  // The NIP-19 example public key.
  auto pub = PublicKey::parse("npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->to_hex(), "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e");
  EXPECT_EQ(PublicKey::parse(pub->to_hex())->to_npub(),
            "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg");

  struct Bad {
    const char* text;
    ErrorCode code;
  };
  // The leading space makes the text 65 characters long, and InvalidLength is expected rather than
  // InvalidHex. The trailing g must reach the hex check. The nsec differs from the valid one only
  // in its last character, so its checksum fails. An npub must be refused as a secret key with
  // InvalidLength.
  const Bad bad_secrets[] = {
      {"", ErrorCode::InvalidLength},
      {" 67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa", ErrorCode::InvalidLength},
      {"67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffg", ErrorCode::InvalidHex},
      {"0000000000000000000000000000000000000000000000000000000000000000", ErrorCode::InvalidKey},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", ErrorCode::InvalidKey},
      {"nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe6", ErrorCode::InvalidBech32},
      {"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg", ErrorCode::InvalidLength},
  };
  for (const auto& b : bad_secrets) {
    auto r = SecretKey::parse(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().code, b.code) << b.text << ": " << r.error().message;
  }
  // x = 5 is not on the curve (5^3 + 7 = 132 has no square root mod p).
  auto off_curve =
      PublicKey::from_hex("0000000000000000000000000000000000000000000000000000000000000005");
  ASSERT_FALSE(off_curve);
  EXPECT_EQ(off_curve.error().code, ErrorCode::InvalidKey);
  EXPECT_FALSE(PublicKey::from_npub("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5"));
}

TEST(Keys, GenerateAndCopyKeepTheKeyPair) {
  Keys a = Keys::generate();
  // b is copy-constructed and c is copy-assigned over a different generated pair, so both copy
  // paths must carry the key.
  Keys b = a;
  Keys c = Keys::generate();
  c = b;
  EXPECT_EQ(c.public_key(), a.public_key());
  Hash32 msg = sha256(std::string_view("message"));
  auto sig = c.sign_schnorr(msg);
  EXPECT_TRUE(verify_schnorr(a.public_key(), msg, sig));
  // Fresh auxiliary randomness: two signatures of one message differ.
  EXPECT_NE(sig, a.sign_schnorr(msg));
}

// Parsed keys are remembered per thread in a small table; keys that share a
// place in it, and bytes that are no key, must still read as themselves.
TEST(Keys, ParsedKeysStayDistinctWhenTheyShareACacheSlot) {
  // XORs bytes 0, 17 and 31 and keeps six bits, giving 0 to 63. The loop below draws keys until
  // two of them give 63, which takes about 64 draws for each hit.
  const auto slot = [](const PublicKey& k) { return (k.bytes()[0] ^ k.bytes()[17] ^ k.bytes()[31]) & 63; };
  std::array<std::uint8_t, 32> not_a_key;
  not_a_key.fill(0xff);  // above the field size: no point
  std::vector<Keys> same_slot;
  while (same_slot.size() < 2) {
    Keys k = Keys::generate();
    if (slot(k.public_key()) == 63) same_slot.push_back(k);
  }
  const Hash32 msg = sha256(std::string_view("message"));
  // The second round parses the same bytes again, after both keys have already passed through the
  // shared slot.
  for (int round = 0; round < 2; ++round) {
    for (const auto& keys : same_slot) {
      auto parsed = PublicKey::from_bytes(keys.public_key().bytes());
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, keys.public_key());
      EXPECT_TRUE(verify_schnorr(*parsed, msg, keys.sign_schnorr(msg)));
      // Indexing with a bool picks the other key. For same_slot[0] the comparison is true, giving
      // index 1, and for same_slot[1] it gives index 0. The other key's signature must not verify.
      EXPECT_FALSE(verify_schnorr(*parsed, msg, same_slot[keys.public_key() == same_slot[0].public_key()].sign_schnorr(msg)));
    }
    // All-0xff bytes must be refused in both rounds, including after the slot has held valid keys.
    EXPECT_FALSE(PublicKey::from_bytes(not_a_key));
  }
}
