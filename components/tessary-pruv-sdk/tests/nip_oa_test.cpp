/*
 * Tests the agent-authorization tag code: the preimage an owner signs, the conditions grammar, the
 * JSON shape checks in parse_auth_tag, and the full verify_auth_tag path that returns the owner
 * key. Helpers build tags from two fixed key pairs. The owner's key signs the SHA-256 of
 * build_preimage(agent, conditions), so a valid tag passes both parse and verify. Error tests
 * compare exact detail strings through error_of, which also requires the InvalidInput kind.
 * Several tests pin which check runs first when a tag breaks more than one rule, because parse and
 * verify run their steps in different orders.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nostr/hex.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"

using namespace tessary_pruv_sdk;
using namespace tessary_pruv_sdk::nip_oa;

namespace {

// Fixed owner key, parsed once from a constant secret. It differs from agent(), so tags signed by
// it pass the owner-versus-agent check.
const nostr::Keys& owner() {
  static const nostr::Keys k = *nostr::Keys::parse("0000000000000000000000000000000000000000000000000000000000000002");
  return k;
}
// Fixed agent key that every valid tag in these tests authorizes. It is static, so all tests sign
// and verify against the same key.
const nostr::Keys& agent() {
  static const nostr::Keys k = *nostr::Keys::parse("0000000000000000000000000000000000000000000000000000000000000003");
  return k;
}

// Produces the hex signature an owner would put in element 3 by hashing the preimage for the given
// agent and conditions and signing it with signer's key. A different signer or agent gives a tag
// that still parses but fails verification.
std::string sign_conditions(const nostr::Keys& signer, const nostr::PublicKey& agent_key,
                            std::string_view conditions) {
  auto sig = signer.sign_schnorr(nostr::sha256(build_preimage(agent_key, conditions)));
  return nostr::to_hex(sig);
}

// Builds the four-element JSON array text with no checks, so tests can feed malformed owner keys,
// conditions and signatures straight to the parsers.
std::string tag_text(std::string_view owner_hex, std::string_view conditions, std::string_view sig) {
  return nlohmann::json::array({"auth", owner_hex, conditions, sig}).dump();
}

// A fully valid tag: the owner's hex key, the given conditions, and the owner's signature over the
// agent preimage.
std::string signed_tag(std::string_view conditions) {
  return tag_text(owner().public_key().to_hex(), conditions,
                  sign_conditions(owner(), agent().public_key(), conditions));
}

// ASCII upper-casing that goes through unsigned char, so bytes above 127 are passed to toupper as
// valid values. It is used to show that parse demands lower-case hex while verify takes either
// case.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The carried message of an invalid-input error.
template <class T>
std::string error_of(const SdkResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  // On success it records a test failure but does not abort. It returns "<ok>" so the caller's
  // string comparison also fails with a readable mismatch.
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), SdkError::Kind::InvalidInput);
  return r.error().detail();
}

}  // namespace

// The preimage is the literal prefix, the agent's hex key, a colon, then the conditions as given,
// so empty conditions still leave a trailing colon.
TEST(NipOa, PreimageForm) {
  EXPECT_EQ(build_preimage(agent().public_key(), ""),
            "nostr:agent-auth:" + agent().public_key().to_hex() + ":");
  EXPECT_EQ(build_preimage(agent().public_key(), "kind=1&created_at<9"),
            "nostr:agent-auth:" + agent().public_key().to_hex() + ":kind=1&created_at<9");
}

TEST(NipOa, ValidTagsParseAndVerify) {
  // Covers empty conditions, repeated kind clauses, and a window that no time can satisfy but that
  // is still grammatical. It also covers the largest accepted values: 18446744073709551615 is the
  // uint64 maximum and 65535 the top of the kind range.
  for (const char* conditions : {"", "kind=0", "kind=9&kind=45001", "created_at>5&created_at<5",
                                 "created_at<18446744073709551615&kind=65535"}) {
    const auto text = signed_tag(conditions);
    auto tag = parse_auth_tag(text);
    ASSERT_TRUE(tag) << conditions << ": " << tag.error().message();
    // parse_auth_tag keeps the four strings exactly as given. The expected signature is read back
    // from the JSON text, not recomputed.
    EXPECT_EQ(tag->values, (std::vector<std::string>{"auth", owner().public_key().to_hex(), conditions,
                                                     nlohmann::json::parse(text)[3].get<std::string>()}));
    auto verified = verify_auth_tag(text, agent().public_key());
    ASSERT_TRUE(verified) << conditions << ": " << verified.error().message();
    // verify returns the owner key, which tells the caller who authorized the agent.
    EXPECT_EQ(*verified, owner().public_key());
  }
}

TEST(NipOa, ConditionGrammar) {
  // Each pair is a conditions string and the exact detail it must produce. "0x" counts as a
  // leading zero before any decimal check. Twenty nines with a trailing x are not a decimal, while
  // twenty nines alone overflow; 18446744073709551616 is one past the uint64 maximum. Whitespace
  // is reported before unsupported or empty clauses, as 'bogus\tclause&' shows. Unsupported
  // clauses are echoed with quotes, backslashes and control bytes escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"kind=00", "kind value has leading zero: \"00\""},
      {"kind=0x", "kind value has leading zero: \"0x\""},
      {"kind=", "kind value must not be empty"},
      {"kind=65536", "kind value 65536 out of range [0, 65535]"},
      {"kind=+1", "kind value is not a valid decimal: \"+1\""},
      {"kind=-1", "kind value is not a valid decimal: \"-1\""},
      {"kind=99999999999999999999x", "kind value is not a valid decimal: \"99999999999999999999x\""},
      {"kind=99999999999999999999", "kind value out of range: number too large to fit in target type"},
      {"created_at<18446744073709551616",
       "created_at< value out of range: number too large to fit in target type"},
      {"created_at>", "created_at> value must not be empty"},
      {"created_at<", "created_at< value must not be empty"},
      {"kind=1&", "empty clause in conditions (leading/trailing/double '&')"},
      {"&kind=1", "empty clause in conditions (leading/trailing/double '&')"},
      {"kind=1&&kind=2", "empty clause in conditions (leading/trailing/double '&')"},
      {"&", "empty clause in conditions (leading/trailing/double '&')"},
      {"kind=1 ", "conditions must not contain whitespace"},
      {"bogus\tclause&", "conditions must not contain whitespace"},
      {"kind=1\r", "conditions must not contain whitespace"},
      {"KIND=1", "unsupported clause: \"KIND=1\""},
      {"kind", "unsupported clause: \"kind\""},
      {"created_at=5", "unsupported clause: \"created_at=5\""},
      {"kind=1&x\"y\\z\x0b", "unsupported clause: \"x\\\"y\\\\z\\u{b}\""},
  };
  for (const auto& [conditions, message] : cases) {
    EXPECT_EQ(error_of(validate_conditions(conditions)), message) << conditions;
    // The same condition errors come out unchanged through parse_auth_tag. The signature is 128
    // valid hex characters, so only the conditions can fail.
    EXPECT_EQ(error_of(parse_auth_tag(tag_text(owner().public_key().to_hex(), conditions,
                                               std::string(128, 'a')))),
              message)
        << conditions;
  }
  EXPECT_TRUE(validate_conditions(""));
  // The second argument is the upper bound and the third labels the message, so a bound of 0
  // admits only "0".
  EXPECT_TRUE(validate_canonical_decimal("0", 0, "x"));
  EXPECT_EQ(error_of(validate_canonical_decimal("1", 0, "x")), "x value 1 out of range [0, 0]");
}

TEST(NipOa, ShapeErrors) {
  const std::string owner_hex = owner().public_key().to_hex();
  const std::string sig = std::string(128, 'a');
  // Each case pairs a JSON shape fault with the message prefix it must produce. Only prefixes are
  // compared because the invalid-JSON detail continues with the JSON library's own text. The
  // element count is checked before element types, and a non-string element 0 is reported before
  // its value is compared with "auth".
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "invalid JSON: "},
      {"{\"a\":1}", "auth tag must be a JSON array"},
      {"[\"auth\",\"a\",\"b\"]", "auth tag must have 4 elements, got 3"},
      {nlohmann::json::array({"auth", owner_hex, "", sig, "x"}).dump(),
       "auth tag must have 4 elements, got 5"},
      {nlohmann::json::array({1, owner_hex, "", sig}).dump(), "element 0 must be a string"},
      {nlohmann::json::array({"Auth\"", owner_hex, "", sig}).dump(),
       "first element must be \"auth\", got \"Auth\"\""},
      {nlohmann::json::array({"auth", nullptr, "", sig}).dump(),
       "element 1 (owner pubkey) must be a string"},
      {nlohmann::json::array({"auth", owner_hex, 5, sig}).dump(),
       "element 2 (conditions) must be a string"},
      {nlohmann::json::array({"auth", owner_hex, "", false}).dump(),
       "element 3 (signature) must be a string"},
  };
  for (const auto& [text, message] : cases) {
    // Both entry points must report the same shape errors for the same text.
    EXPECT_TRUE(error_of(parse_auth_tag(text)).starts_with(message)) << text;
    EXPECT_TRUE(error_of(verify_auth_tag(text, agent().public_key())).starts_with(message)) << text;
  }
}

// parse_auth_tag requires exact lower-case hex of fixed length for the owner key and signature,
// while verify decodes them and so accepts upper case.
TEST(NipOa, ParseRefusesWhatVerifyMayAccept) {
  const std::string conditions = "kind=1";
  const std::string owner_hex = owner().public_key().to_hex();
  const std::string sig = sign_conditions(owner(), agent().public_key(), conditions);

  // Upper-case hex: refused by parse, accepted by verify.
  const auto upper_owner = tag_text(upper(owner_hex), conditions, sig);
  EXPECT_EQ(error_of(parse_auth_tag(upper_owner)),
            "owner pubkey must be 64 hex chars, got \"" + upper(owner_hex) + "\"");
  EXPECT_TRUE(verify_auth_tag(upper_owner, agent().public_key()));
  const auto upper_sig = tag_text(owner_hex, conditions, upper(sig));
  // The upper-cased signature is still 128 characters, so the detail reports length 128 even
  // though case is what failed.
  EXPECT_EQ(error_of(parse_auth_tag(upper_sig)), "signature must be 128 hex chars, got length 128");
  EXPECT_TRUE(verify_auth_tag(upper_sig, agent().public_key()));

  EXPECT_EQ(error_of(parse_auth_tag(tag_text(owner_hex, conditions, sig.substr(2)))),
            "signature must be 128 hex chars, got length 126");

  // Number in the conditions and a malformed owner key: each reports its own step.
  const auto mixed = nlohmann::json::array({"auth", "xyz", 7, sig}).dump();
  EXPECT_EQ(error_of(parse_auth_tag(mixed)), "owner pubkey must be 64 hex chars, got \"xyz\"");
  EXPECT_EQ(error_of(verify_auth_tag(mixed, agent().public_key())),
            "element 2 (conditions) must be a string");
}

TEST(NipOa, VerificationFailures) {
  const nostr::PublicKey agent_key = agent().public_key();
  const std::string owner_hex = owner().public_key().to_hex();
  const std::string sig = sign_conditions(owner(), agent_key, "kind=1");

  // Signed with conditions "kind=1", carried with "kind=2".
  EXPECT_EQ(error_of(verify_auth_tag(tag_text(owner_hex, "kind=2", sig), agent_key)),
            "signature verification failed: signature failed verification");
  // Checked for another agent.
  EXPECT_EQ(error_of(verify_auth_tag(tag_text(owner_hex, "kind=1", sig), owner().public_key())),
            "owner and agent pubkeys must differ (self-attestation rejected)");
  // With a fresh random key as agent, the preimage differs, so the owner's signature no longer
  // matches.
  auto third = nostr::Keys::generate();
  EXPECT_EQ(error_of(verify_auth_tag(tag_text(owner_hex, "kind=1", sig), third.public_key())),
            "signature verification failed: signature failed verification");

  // Self-attestation: passes parse, refused by verify before the signature is read.
  const auto self = tag_text(agent_key.to_hex(), "", std::string(128, 'a'));
  // parse takes no agent argument, so it cannot compare owner and agent keys.
  EXPECT_TRUE(parse_auth_tag(self));
  // The "zz" signature would fail hex decoding, so getting the self-attestation message shows that
  // check runs first.
  EXPECT_EQ(error_of(verify_auth_tag(tag_text(agent_key.to_hex(), "", "zz"), agent_key)),
            "owner and agent pubkeys must differ (self-attestation rejected)");

  // Key reader and signature reader failures.
  EXPECT_TRUE(error_of(verify_auth_tag(tag_text("abc", "", sig), agent_key)).starts_with("invalid owner pubkey: "));
  EXPECT_TRUE(error_of(verify_auth_tag(tag_text(owner_hex, "", sig.substr(1)), agent_key))
                  .starts_with("invalid signature hex: "));
  // Conditions are judged before the self-attestation test.
  EXPECT_EQ(error_of(verify_auth_tag(tag_text(agent_key.to_hex(), "kind=x", sig), agent_key)),
            "kind value is not a valid decimal: \"x\"");

  // Not the x coordinate of a curve point: passes parse, fails verify after
  // the self-attestation and signature-format steps.
  const std::string off_curve = "0000000000000000000000000000000000000000000000000000000000000005";
  EXPECT_TRUE(parse_auth_tag(tag_text(off_curve, "", sig)));
  EXPECT_TRUE(error_of(verify_auth_tag(tag_text(off_curve, "", sig), agent_key))
                  .starts_with("owner pubkey xonly conversion failed: "));
  // With both a bad signature and an off-curve key, the signature hex error is reported, so
  // signature decoding precedes the x-only key conversion.
  EXPECT_TRUE(error_of(verify_auth_tag(tag_text(off_curve, "", "zz"), agent_key))
                  .starts_with("invalid signature hex: "));
}

TEST(NipOa, ParseJsonArray) {
  // An array with elements of mixed JSON types parses, and element 1 compares equal to "a".
  auto values = parse_json_array("[1,\"a\",[2]]");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[1], "a");
  // A JSON value that is not an array gets the same array-shape message the tag parser reports.
  EXPECT_EQ(error_of(parse_json_array("\"x\"")), "auth tag must be a JSON array");
  EXPECT_TRUE(error_of(parse_json_array("[1,")).starts_with("invalid JSON: "));
  // message() is detail() with the "invalid input: " prefix. That is why the other tests compare
  // detail() or add the prefix themselves.
  EXPECT_EQ(SdkError::invalid_input("x").message(), "invalid input: x");
}
