/*
 * Tests the NIP-OA owner-attestation helpers: the grammar check and timestamp enforcement for
 * auth-tag conditions, the owner-signature check that writes warnings to a file descriptor, and
 * loading the auth tag from TESSARY_PRUV_AUTH_TAG or the nostr.authtag git setting. The signature
 * fixture hands verify_oa the write end of a pipe and later drains the read end to see exactly
 * what was warned. The loading fixture runs git with system and global config disabled, so only
 * settings injected through GIT_CONFIG_* variables are visible.
 */
#include "git_sign_nostr/attestation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/program_runner.hpp"
#include "test_keys.hpp"

namespace git_sign_nostr {
namespace {

using gitsign_test::auth_tag_json;
using gitsign_test::keys_from_byte;
using gitsign_test::make_attestation;
using gitsign_test::pub_hex;

TEST(Conditions, Grammar) {
  // Accepted forms include the empty string, clauses joined by single ampersands, kind from 0 to
  // 65535 and created_at bounds up to 4294967295; repeating a kind clause is allowed.
  for (std::string_view ok : {"", "kind=1&created_at<500", "kind=0", "kind=65535",
                              "created_at>0&created_at<4294967295", "kind=1&kind=2"}) {
    EXPECT_TRUE(validate_conditions(ok)) << ok;
  }
  // Refused forms include leading zeros even on zero, a sign, values one past the range, a missing
  // number, the <= operator, empty clauses from a leading, trailing or doubled ampersand, trailing
  // space, unknown fields and "-0".
  for (std::string_view bad :
       {"kind=01", "kind=+1", "kind=65536", "created_at<", "created_at<4294967296",
        "created_at<=5", "&kind=1", "kind=1&", "kind=1&&kind=2", "kind=1 ", "foo=1", "kind=-0",
        "created_at<00"}) {
    EXPECT_FALSE(validate_conditions(bad)) << bad;
  }
}

// Bounds are strict: created_at<100 refuses 100 while created_at>99 accepts it. Both nullopt and
// the empty string mean no constraint.
TEST(Conditions, TimeBoundsAreExclusive) {
  EXPECT_EQ(enforce_conditions(100, std::nullopt), std::nullopt);
  EXPECT_EQ(enforce_conditions(100, ""), std::nullopt);
  EXPECT_EQ(enforce_conditions(100, "created_at<100"),
            "timestamp 100 violates auth tag constraint created_at<100");
  EXPECT_EQ(enforce_conditions(100, "created_at>99"), std::nullopt);
  EXPECT_EQ(enforce_conditions(100, "created_at>100"),
            "timestamp 100 violates auth tag constraint created_at>100");
  // With 100 as the timestamp, created_at>1 passes and kind=1 causes no refusal, so the reported
  // clause is created_at<50.
  EXPECT_EQ(enforce_conditions(100, "kind=1&created_at>1&created_at<50"),
            "timestamp 100 violates auth tag constraint created_at<50");
}

TEST(Conditions, KindClause) {
  // A kind clause is found even when it is not the first clause.
  EXPECT_TRUE(has_kind_clause("created_at<5&kind=1"));
  EXPECT_FALSE(has_kind_clause("created_at<5"));
  EXPECT_FALSE(has_kind_clause(std::nullopt));
}

// SetUp creates the pipe; fds_[1] is passed to verify_oa as the warning sink and fds_[0] is read
// back.
class OwnerSignature : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Closing the write end lets read reach end-of-file once buffered data is drained; without it
  // the loop would block forever. Reopening the slot on /dev/null leaves TearDown a real
  // descriptor to close. Call it at most once per test, after verify_oa.
  std::string warnings() {
    ::close(fds_[1]);
    fds_[1] = ::open("/dev/null", O_WRONLY);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int fds_[2];
};

// Agent key byte 1, owner key byte 2; a successful check must write nothing.
TEST_F(OwnerSignature, VerifiesForTheAgentItWasMadeFor) {
  auto owner = keys_from_byte(2);
  std::string agent = pub_hex(keys_from_byte(1));
  auto oa = make_attestation(owner, agent, "kind=1");
  EXPECT_TRUE(verify_oa(agent, oa, fds_[1]));
  EXPECT_EQ(warnings(), "");
}

// Each failure writes exactly one warning line. The cases are a signature made for agent byte 3,
// conditions changed after signing (so conditions are covered by the signature), an all-f owner
// key, odd-length and non-hex signatures, and hex that is valid but too short for BIP-340.
TEST_F(OwnerSignature, FailuresWarnOnce) {
  auto owner = keys_from_byte(2);
  std::string agent = pub_hex(keys_from_byte(1));
  auto good = make_attestation(owner, agent, "");
  struct Case {
    Attestation oa;
    std::string agent;
    std::string warning;
  } cases[] = {
      {make_attestation(owner, pub_hex(keys_from_byte(3)), ""), agent,
       "warning: NIP-OA owner attestation signature verification failed\n"},
      {{good.owner, "kind=1", good.signature}, agent,
       "warning: NIP-OA owner attestation signature verification failed\n"},
      {{std::string(64, 'f'), "", good.signature}, agent,
       "warning: oa owner pubkey is not a valid BIP-340 key\n"},
      {{good.owner, "", "abc"}, agent, "warning: oa owner signature is invalid hex\n"},
      {{good.owner, "", "zz"}, agent, "warning: oa owner signature is invalid hex\n"},
      {{good.owner, "", "abcd"}, agent,
       "warning: oa owner signature is not a valid BIP-340 signature\n"},
  };
  for (const auto& c : cases) {
    int p[2];
    // A fresh pipe per case keeps warnings from earlier cases out of this comparison.
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(verify_oa(c.agent, c.oa, p[1]));
    ::close(p[1]);
    char buf[256];
    // One read suffices because a single short warning line fits in 256 bytes and the write end is
    // already closed.
    ssize_t n = ::read(p[0], buf, sizeof buf);
    ::close(p[0]);
    // A failed read returns -1; clamping it to 0 makes that case compare as an empty string
    // instead of building a string with a bad length.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), c.warning);
  }
}

class AuthTagLoading : public ::testing::Test {
 protected:
  // PATH is limited, HOME points at a temp dir and system/global git config are switched off, so
  // git sees only what configure injects.
  void SetUp() override {
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("HOME", home_.path().string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
  }
  // Uses git's GIT_CONFIG_COUNT / KEY_n / VALUE_n environment mechanism to supply exactly one
  // setting.
  void configure(const std::string& value) {
    env_.set("GIT_CONFIG_COUNT", "1");
    env_.set("GIT_CONFIG_KEY_0", "nostr.authtag");
    env_.set("GIT_CONFIG_VALUE_0", value);
  }
  testsupport::TempDir home_;
  platform::MapEnvironment env_;
};

TEST_F(AuthTagLoading, NothingConfigured) {
  // With neither source set, loading succeeds and holds an empty optional rather than returning an
  // error.
  auto r = load_auth_tag(env_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
}

TEST_F(AuthTagLoading, EnvironmentWinsAndEmptyFallsBackToGitConfig) {
  auto a = make_attestation(keys_from_byte(2), pub_hex(keys_from_byte(1)), "kind=1");
  auto b = make_attestation(keys_from_byte(3), pub_hex(keys_from_byte(1)), "");
  // Owner byte 3's attestation goes to git config and owner byte 2's to the environment.
  configure(auth_tag_json(b));
  env_.set("TESSARY_PRUV_AUTH_TAG", auth_tag_json(a));
  auto r = load_auth_tag(env_);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, a);
  // An empty environment value counts as unset, so loading falls back to the git setting.
  env_.set("TESSARY_PRUV_AUTH_TAG", "");
  r = load_auth_tag(env_);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, b);
}

TEST_F(AuthTagLoading, Refusals) {
  const std::string owner = pub_hex(keys_from_byte(2));
  const std::string sig(128, 'a');
  // A well-formed tag; exactly_1024 pads it with JSON whitespace to exactly 1024 bytes.
  std::string padded = R"(["auth",")" + owner + R"(","",")" + sig + R"("])";
  std::string exactly_1024 = padded + std::string(1024 - padded.size(), ' ');
  struct Case {
    std::string tag;
    std::string message;
  } cases[] = {
      {exactly_1024 + " ", "auth tag exceeds 1024-byte size limit"},
      {"[", "TESSARY_PRUV_AUTH_TAG is not valid JSON: "},
      {padded + std::string("\0x", 2), "TESSARY_PRUV_AUTH_TAG is not valid JSON: NUL byte"},
      {"{}", "TESSARY_PRUV_AUTH_TAG must be a JSON array"},
      {R"(["auth","a","b"])", "TESSARY_PRUV_AUTH_TAG must have exactly 4 elements"},
      {R"(["p","a","b","c"])", "TESSARY_PRUV_AUTH_TAG[0] must be \"auth\""},
      {R"(["auth",1,"b","c"])", "TESSARY_PRUV_AUTH_TAG[1] must be a string"},
      {R"(["auth","a","b",3])", "TESSARY_PRUV_AUTH_TAG[3] must be a string"},
      {R"(["auth","a","kind=01","c"])", "TESSARY_PRUV_AUTH_TAG conditions contain invalid characters"},
      {R"(["auth",")" + std::string(64, 'A') + R"(","",")" + sig + R"("])",
       "TESSARY_PRUV_AUTH_TAG owner must be 64 lowercase hex chars"},
      {R"(["auth",")" + owner + R"(","","abc"])",
       "TESSARY_PRUV_AUTH_TAG signature must be 128 lowercase hex chars"},
  };
  for (const auto& c : cases) {
    env_.set("TESSARY_PRUV_AUTH_TAG", c.tag);
    auto r = load_auth_tag(env_);
    ASSERT_FALSE(r) << c.tag;
    // Only prefixes are compared, since the JSON parser appends its own detail.
    EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
  }
  // The 1024-byte limit is inclusive: this size loads while one more byte is refused.
  env_.set("TESSARY_PRUV_AUTH_TAG", exactly_1024);
  EXPECT_TRUE(load_auth_tag(env_));
}

TEST_F(AuthTagLoading, GitFailureIsReported) {
  // The temp HOME holds no git, so spawning fails, and the failure is reported with the setting
  // name as prefix instead of being treated as unset.
  env_.set("PATH", home_.path().string());  // no git here
  auto r = load_auth_tag(env_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to read nostr.authtag: failed to spawn git: ")) << r.error();
}

}  // namespace
}  // namespace git_sign_nostr
