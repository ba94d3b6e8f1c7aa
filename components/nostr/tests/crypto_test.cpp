/*
 * Checks the hashing, MAC and key-derivation helpers against published vectors: SHA-256,
 * HMAC-SHA-256 from RFC 4231 and HKDF from RFC 5869. It also checks the behaviour of constant-time
 * comparison, wiping and the system random source.
 */
#include <gtest/gtest.h>

#include "nostr/crypto.hpp"
#include "nostr/hex.hpp"

using namespace nostr;

namespace {
// Unwraps the result without checking it, so only valid literal hex may be passed.
std::vector<std::uint8_t> h(std::string_view hex) { return *from_hex(hex); }
}  // namespace

TEST(Crypto, Sha256KnownValues) {
  EXPECT_EQ(to_hex(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HmacSha256Rfc4231) {
  // Test cases 1 and 2 of RFC 4231.
  auto key1 = std::vector<std::uint8_t>(20, 0x0b);
  std::string_view data1 = "Hi There";
  // The text is viewed as bytes in place rather than copied.
  EXPECT_EQ(to_hex(hmac_sha256(key1, std::span(reinterpret_cast<const std::uint8_t*>(data1.data()),
                                                  data1.size()))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  std::string_view key2 = "Jefe";
  std::string_view data2 = "what do ya want for nothing?";
  EXPECT_EQ(to_hex(hmac_sha256(
                std::span(reinterpret_cast<const std::uint8_t*>(key2.data()), key2.size()),
                std::span(reinterpret_cast<const std::uint8_t*>(data2.data()), data2.size()))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, HkdfRfc5869) {
  // Test case 1 of RFC 5869.
  auto ikm = std::vector<std::uint8_t>(22, 0x0b);
  auto salt = h("000102030405060708090a0b0c");
  auto info = h("f0f1f2f3f4f5f6f7f8f9");
  auto prk = hkdf_extract(salt, ikm);
  EXPECT_EQ(to_hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes of output need two 32-byte HMAC blocks, with the second cut to 10 bytes.
  EXPECT_EQ(to_hex(hkdf_expand(prk, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  auto prk3 = hkdf_extract({}, ikm);
  EXPECT_EQ(to_hex(prk3), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  EXPECT_EQ(to_hex(hkdf_expand(prk3, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, ConstantTimeEqualAndWipe) {
  auto a = h("0102"), b = h("0102"), c = h("0103"), d = h("01");
  EXPECT_TRUE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, c));
  // Inputs of different lengths compare unequal, while two empty inputs compare equal.
  EXPECT_FALSE(constant_time_equal(a, d));
  EXPECT_TRUE(constant_time_equal({}, {}));
  secure_wipe(a.data(), a.size());
  EXPECT_EQ(a, (std::vector<std::uint8_t>{0, 0}));
}

TEST(Crypto, SystemRngFillsFreshBytes) {
  std::array<std::uint8_t, 32> x{}, y{};
  system_rng().fill(x);
  system_rng().fill(y);
  // Two 32-byte draws from the system source are expected to differ; an equal pair would mean
  // repeated output.
  EXPECT_NE(x, y);
}
