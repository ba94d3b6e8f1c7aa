/*
 * Tests the v1 signature envelope: canonical compact JSON from build_envelope, three-line armor
 * around its base64, strict parsing with a refusal for each malformed field, a best-effort key
 * scan and the signing-hash layout. The round trip goes build, armor, unarmor, parse, build and
 * must reproduce the same bytes. wrap() puts an arbitrary second line between the armor markers,
 * so each unarmor check can be triggered on its own.
 */
#include "git_sign_nostr/envelope.hpp"

#include <gtest/gtest.h>

#include "nostr/base64.hpp"
#include "nostr/hex.hpp"
#include "test_keys.hpp"

namespace git_sign_nostr {
namespace {

using gitsign_test::keys_from_byte;
using gitsign_test::make_attestation;
using gitsign_test::pub_hex;

const std::string kPk = pub_hex(keys_from_byte(1));
// 128 hex characters pass the shape checks; parsing never checks signatures, so these tests need
// no real one.
const std::string kSig(128, 'a');

std::string b64(std::string_view s) { return nostr::base64_encode(s); }
// Every line, END marker included, ends in a newline, which unarmor requires.
std::string wrap(std::string_view line2) {
  return std::string(kArmorBegin) + "\n" + std::string(line2) + "\n" + std::string(kArmorEnd) + "\n";
}

TEST(Envelope, RoundTripWithoutAndWithAttestation) {
  auto owner = keys_from_byte(2);
  // One case without and one with an attestation; the attestation must survive the round trip
  // unchanged.
  std::optional<Attestation> cases[] = {std::nullopt,
                                        make_attestation(owner, kPk, "kind=1&created_at<500")};
  for (const auto& oa : cases) {
    std::string text = build_envelope(kPk, kSig, 1700000000, oa);
    EXPECT_FALSE(has_non_string_whitespace(text));
    auto decoded = unarmor(armor(text));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, text);
    auto env = parse_envelope(*decoded);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->pk, kPk);
    EXPECT_EQ(env->sig, kSig);
    EXPECT_EQ(env->t, 1700000000u);
    EXPECT_EQ(env->oa, oa);
    // Rebuilding from the parsed fields reproduces the text byte for byte, which is what makes the
    // form canonical.
    EXPECT_EQ(build_envelope(env->pk, env->sig, env->t, env->oa), text);
  }
  // Exact layout: keys in the order v, pk, sig, t, no oa key when absent, and zero written as 0.
  EXPECT_EQ(build_envelope(kPk, kSig, 0, std::nullopt),
            R"({"v":1,"pk":")" + kPk + R"(","sig":")" + kSig + R"(","t":0})");
}

TEST(Envelope, ArmorIsThreeLines) {
  EXPECT_EQ(armor("{}"), "-----BEGIN SIGNED MESSAGE-----\ne30=\n-----END SIGNED MESSAGE-----\n");
}

TEST(Envelope, UnarmorRefusals) {
  const std::string good = b64("{}");
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "armor must end with a newline"},
      {wrap(good).substr(0, wrap(good).size() - 1), "armor must end with a newline"},
      {"-----BEGIN SIGNED MESSAGE-----\r\n" + good + "\r\n-----END SIGNED MESSAGE-----\r\n",
       "missing or malformed BEGIN marker"},
      {wrap(good) + "extra\n", "armor must have exactly 3 lines (BEGIN, base64, END), got 4"},
      {"x\n", "armor must have exactly 3 lines (BEGIN, base64, END), got 1"},
      {"-----BEGIN PGP SIGNATURE-----\n" + good + "\n-----END SIGNED MESSAGE-----\n",
       "missing or malformed BEGIN marker"},
      {"-----BEGIN SIGNED MESSAGE-----\n" + good + "\n-----END SIGNED MESSAGE----- \n",
       "missing or malformed END marker"},
      {wrap(good + " "), "trailing whitespace on line 2"},
      {wrap(good + "\t"), "trailing whitespace on line 2"},
      {wrap(std::string(4097, 'A')), "base64 line exceeds 4096 bytes"},
      {wrap("e30"), "invalid base64: "},
      {wrap(b64(std::string(2049, 'x'))), "decoded JSON exceeds 2048 bytes"},
      {wrap(b64("\xff\xfe")), "decoded bytes are not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = unarmor(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.message)) << r.error() << " vs " << c.message;
  }
  // 2048 decoded bytes are accepted; their base64 is 4 × 683 = 2732 characters, under the 4096
  // limit. The content is not JSON, which shows unarmor checks only size and UTF-8.
  EXPECT_TRUE(unarmor(wrap(b64(std::string(2048, 'x')))));
}

TEST(Envelope, WhitespaceOutsideStrings) {
  // Space after a colon, a trailing newline and a form feed between members all count as
  // whitespace outside strings.
  EXPECT_TRUE(has_non_string_whitespace(R"({"v": 1})"));
  EXPECT_TRUE(has_non_string_whitespace("{\"v\":1}\n"));
  EXPECT_TRUE(has_non_string_whitespace("{\"v\":1,\f\"a\":2}"));
  EXPECT_FALSE(has_non_string_whitespace(R"({"a":"b c"})"));
  // An escaped quote keeps the scanner inside the string, so the following space is not counted.
  EXPECT_FALSE(has_non_string_whitespace(R"({"a":"b\" c"})"));
  // Here the backslash escapes itself, so the next quote closes the string and the space after it
  // counts.
  EXPECT_TRUE(has_non_string_whitespace(R"({"a":"b\\" ,"c":1})"));
}

TEST(Envelope, ParseRefusals) {
  const std::string pk = kPk, sig = kSig;
  const std::string owner = pub_hex(keys_from_byte(2));
  // Builds v, pk and sig in canonical order, then appends rest and the closing brace.
  auto env = [&](std::string rest) {
    return R"({"v":1,"pk":")" + pk + R"(","sig":")" + sig + "\"" + rest + "}";
  };
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{", "invalid JSON: "},
      {env(",\"t\":1") + "x", "invalid JSON: "},
      {env(",\"t\":1") + std::string("\0x", 2), "invalid JSON: NUL byte"},
      {"[1]", "JSON must be an object"},
      {R"({"x":1})", "unknown key in v=1 envelope: \"x\""},
      {R"({"pk":"a","zz":1})", "unknown key in v=1 envelope: \"zz\""},
      {R"({"pk":"a"})", "missing required field: v"},
      {R"({"v":-1})", "v must be an integer"},
      {R"({"v":1.0})", "v must be an integer"},
      {R"({"v":"1"})", "v must be an integer"},
      {R"({"v":2,"pk":"a"})", "unsupported version: 2"},
      {R"({"v":1})", "missing required field: pk"},
      {R"({"v":1,"pk":5})", "pk must be a string"},
      {R"({"v":1,"pk":")" + std::string(63, 'a') + "\"}", "pk must be exactly 64 characters, got 63"},
      {R"({"v":1,"pk":")" + std::string(64, 'A') + "\"}", "pk must be lowercase hex"},
      {R"({"v":1,"pk":")" + pk + "\"}", "missing required field: sig"},
      {R"({"v":1,"pk":")" + pk + R"(","sig":"ab"})", "sig must be exactly 128 characters, got 2"},
      {env(""), "missing required field: t"},
      {env(",\"t\":1.0"), "t must be an integer, not a float"},
      {env(",\"t\":1e3"), "t must be an integer, not a float"},
      {env(",\"t\":-1"), "t must be a non-negative integer"},
      {env(",\"t\":\"5\""), "t must be a non-negative integer"},
      {env(",\"t\":4294967296"), "t out of range: 4294967296"},
      {env(",\"t\":123456789012345678901234567890"), "t out of range: 123456789012345678901234567890"},
      {env(",\"t\":1.5e40"), "t must be an integer, not a float"},
      {env(",\"t\":1,\"oa\":{}"), "oa must be an array"},
      {env(",\"t\":1,\"oa\":[\"a\",\"b\"]"), "oa must have exactly 3 elements, got 2"},
      {env(",\"t\":1,\"oa\":[\"a\",1,\"b\"]"), "oa[1] must be a string"},
      {env(",\"t\":1,\"oa\":[\"a\",\"\",\"b\"]"), "oa[0] must be exactly 64 characters, got 1"},
      {env(",\"t\":1,\"oa\":[\"" + owner + "\",\"\",\"b\"]"),
       "oa[2] must be exactly 128 characters, got 1"},
      {env(",\"t\":1,\"oa\":[\"" + owner + "\",\"kind=01\",\"" + sig + "\"]"),
       "oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)"},
      {env(",\"t\":1,\"oa\":[\"" + owner + "\",\"created_at< 5\",\"" + sig + "\"]"),
       "oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)"},
      {env(",\"t\":1,\"oa\":[\"" + std::string(64, 'f') + "\",\"\",\"" + sig + "\"]"),
       "oa[0] is not a valid BIP-340 public key: "},
      {env(",\"t\":1,\"oa\":[\"" + pk + "\",\"\",\"" + sig + "\"]"),
       "oa[0] (owner) must not equal pk (self-attestation)"},
  };
  for (const auto& c : cases) {
    auto r = parse_envelope(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.message)) << r.error() << " vs " << c.message;
  }
  // 4294967295 is the largest t accepted.
  auto max_t = parse_envelope(env(",\"t\":4294967295"));
  ASSERT_TRUE(max_t);
  EXPECT_EQ(max_t->t, 4294967295u);
}

// Parsing accepts reordered keys, and with a duplicate the last value wins (t=5), but rebuilding
// gives different bytes, so such input can be told apart from canonical input.
TEST(Envelope, ReorderedOrDuplicatedKeysParseButAreNotCanonical) {
  std::string reordered = R"({"pk":")" + kPk + R"(","v":1,"sig":")" + kSig + R"(","t":5})";
  std::string duplicated = R"({"v":1,"pk":")" + kPk + R"(","sig":")" + kSig + R"(","t":4,"t":5})";
  for (const auto& text : {reordered, duplicated}) {
    auto env = parse_envelope(text);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->t, 5u);
    EXPECT_NE(build_envelope(env->pk, env->sig, env->t, env->oa), text);
  }
}

TEST(Envelope, BestEffortKey) {
  // A space elsewhere is tolerated, but the key must appear as "pk":" followed directly by 64
  // lowercase hex characters; any space after the colon yields nothing.
  EXPECT_EQ(extract_pk_best_effort(R"({"v":1, "pk":")" + kPk + "\"}"), kPk);
  EXPECT_EQ(extract_pk_best_effort(R"({"pk":")" + std::string(64, 'A') + "\"}"), std::nullopt);
  EXPECT_EQ(extract_pk_best_effort(R"({"pk":"abc"})"), std::nullopt);
  EXPECT_EQ(extract_pk_best_effort(R"({"pk": ")" + kPk + "\"}"), std::nullopt);
}

TEST(Envelope, HexField) {
  EXPECT_EQ(validate_hex_field("ab", 2, "f"), std::nullopt);
  EXPECT_EQ(validate_hex_field("aB", 2, "f"), "f must be lowercase hex");
  // The length check runs first, so "abc" reports its length and not its case.
  EXPECT_EQ(validate_hex_field("abc", 2, "f"), "f must be exactly 2 characters, got 3");
}

TEST(Envelope, SigningHashLayout) {
  // Layout is "nostr:git:v1:", then t, then with an attestation its owner, conditions and
  // signature each followed by a colon, then the payload verbatim; without one, the payload
  // follows t directly.
  EXPECT_EQ(compute_signing_hash(0, std::nullopt, "payload"), nostr::sha256("nostr:git:v1:0:payload"));
  // The hash does not validate attestation fields, so short values like "aa" are fine here.
  Attestation oa{"aa", "kind=1", "bb"};
  EXPECT_EQ(compute_signing_hash(1700000000, oa, "p\n"),
            nostr::sha256("nostr:git:v1:1700000000:aa:kind=1:bb:p\n"));
  // Every attestation field is bound into the hash.
  Attestation other = oa;
  other.conditions = "kind=2";
  EXPECT_NE(compute_signing_hash(1, oa, "p"), compute_signing_hash(1, other, "p"));
}

}  // namespace
}  // namespace git_sign_nostr
