/*
 * Checks the moderation and identity-archive builders: the event kind and tags each one produces,
 * which of them allow the author to tag themselves, and the exact message for each rejected input.
 * Pubkeys and ids given in uppercase come out lowercased in tags, while the owner pubkey and
 * signature of an attestation pass through unchanged. identity_archive_tags is also called
 * directly, once to reach the owner-pubkey error and once to show that a space is allowed in a
 * reason code.
 */
#include <gtest/gtest.h>

#include "builder_test_util.hpp"
#include "tessary_pruv_sdk/moderation.hpp"

using namespace tessary_pruv_sdk;
using namespace tessary_pruv_sdk::builders;
using namespace sdk_test;

namespace {
const std::string kA(64, 'a');
const std::string kB(64, 'b');
// A 128-character uppercase hex signature; the auth tag is expected to carry it unchanged.
const std::string kSig(128, 'F');

// Builds attestation parts as label, owner pubkey, an empty field and signature, which is the
// order of the four-element auth tag the archive case expects. The defaults pass validation, and
// each argument lets one case break a single field.
OwnerAttestationParts attestation(std::string label = "auth", std::string sig = kSig) {
  return {std::move(label), std::string(64, 'C'), "", std::move(sig)};
}
}  // namespace

// Both expiration 0 and the largest 64-bit value are written as plain decimal, and a ban reason
// may contain a line feed. Archive and unarchive events start with a lone "-" tag, and their
// reason argument goes into a reason tag.
TEST(ModerationBuildersTest, KindsAndTags) {
  struct Case {
    const char* what;
    BuildResult built;
    std::uint16_t kind;
    TagTexts tags;
  } cases[] = {
      {"ban permanent", build_moderation_ban(std::string(64, 'A'), std::nullopt, std::nullopt), 9040, {{"p", kA}}},
      {"ban expiry 0 with reason", build_moderation_ban(kA, 0, "line\nbreak"), 9040,
       {{"p", kA}, {"expiration", "0"}, {"reason", "line\nbreak"}}},
      {"unban", build_moderation_unban(kA), 9041, {{"p", kA}}},
      {"timeout max", build_moderation_timeout(kA, 18446744073709551615ull, std::nullopt), 9042,
       {{"p", kA}, {"expiration", "18446744073709551615"}}},
      {"untimeout", build_moderation_untimeout(kA), 9043, {{"p", kA}}},
      {"resolve", build_moderation_resolve_report(std::string(64, 'E'), "dismissed", "dismiss", "dup"), 9044,
       {{"report", std::string(64, 'e')}, {"status", "dismissed"}, {"action", "dismiss"}, {"reason", "dup"}}},
      {"archive minimal", build_archive_identity_request(kA, "", std::nullopt, std::nullopt, std::nullopt), 9035,
       {{"-"}, {"p", kA}}},
      {"archive full",
       build_archive_identity_request(kA, "note", std::string(64, 'r'), std::string(64, 'B'), attestation()), 9035,
       {{"-"},
        {"p", kA},
        {"reason", std::string(64, 'r')},
        {"replaced-by", kB},
        {"auth", std::string(64, 'C'), "", kSig}}},
      {"unarchive", build_unarchive_identity_request(kA, "", "rotated key", std::nullopt), 9036,
       {{"-"}, {"p", kA}, {"reason", "rotated key"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.built) << c.what << ": " << c.built.error().message();
    EXPECT_EQ(c.built->kind, c.kind) << c.what;
    EXPECT_EQ(tag_texts(*c.built), c.tags) << c.what;
    // Only the archive and unarchive kinds, 9035 and 9036, are expected to set allow_self_tag.
    EXPECT_EQ(c.built->allow_self_tag, c.kind == 9035 || c.kind == 9036) << c.what;
  }
  // The note argument becomes the event content rather than a tag.
  auto archive = build_archive_identity_request(kA, "why", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(archive->content, "why");
}

// Reason codes are limited to 64 UTF-8 bytes, and the error reports bytes. 22 three-byte sequences
// make only 22 characters but 66 bytes, so they fail just as 65 ASCII bytes do.
TEST(ModerationBuildersTest, Failures) {
  std::string three_byte_22;
  for (int i = 0; i < 22; ++i) three_byte_22 += "\xe2\x82\xac";
  // The note size is checked before the target: the invalid target "bad" with a 65537-byte note
  // reports only the size error. Status and action must be lowercase words. The replaced-by check
  // against the target ignores case, so 64 'A' counts as equal to kA.
  struct Case {
    const char* what;
    BuildResult built;
    std::string text;
  } cases[] = {
      {"ban bad target", build_moderation_ban("abc", std::nullopt, std::nullopt),
       "invalid input: target_pubkey must be a 64-character hex pubkey"},
      {"resolve bad id", build_moderation_resolve_report("x", "Resolved", "Kick", std::nullopt),
       "invalid input: report_event_id must be a 64-character hex string"},
      {"resolve Resolved", build_moderation_resolve_report(kA, "Resolved", "Kick", std::nullopt),
       "invalid input: status must be resolved or dismissed (got: Resolved)"},
      {"resolve Kick", build_moderation_resolve_report(kA, "resolved", "Kick", std::nullopt),
       "invalid input: action must be delete, kick, ban, timeout, dismiss, or escalate (got: Kick)"},
      {"note too large",
       build_archive_identity_request("bad", std::string(65537, 'n'), std::nullopt, std::nullopt, std::nullopt),
       "content exceeds maximum size of 65536 bytes (got 65537)"},
      {"reason 65", build_archive_identity_request(kA, "", std::string(65, 'r'), std::nullopt, std::nullopt),
       "invalid input: reason code exceeds maximum length of 64 UTF-8 bytes (got 65)"},
      {"reason 66 bytes", build_unarchive_identity_request(kA, "", three_byte_22, std::nullopt),
       "invalid input: reason code exceeds maximum length of 64 UTF-8 bytes (got 66)"},
      {"reason tab", build_archive_identity_request(kA, "", "a\tb", std::nullopt, std::nullopt),
       "invalid input: reason code must not contain control characters"},
      {"reason C1", build_archive_identity_request(kA, "", "a\xc2\x85", std::nullopt, std::nullopt),
       "invalid input: reason code must not contain control characters"},
      {"replaced-by same", build_archive_identity_request(kA, "", std::nullopt, std::string(64, 'A'), std::nullopt),
       "invalid input: replaced-by must differ from the target"},
      {"replaced-by bad", build_archive_identity_request(kA, "", std::nullopt, "zz", std::nullopt),
       "invalid input: replaced_by must be a 64-character hex pubkey"},
      {"auth label", build_archive_identity_request(kA, "", std::nullopt, std::nullopt, attestation("Auth")),
       "invalid input: auth tag label must be \"auth\" (got \"Auth\")"},
      {"auth sig 127",
       build_unarchive_identity_request(kA, "", std::nullopt, attestation("auth", std::string(127, 'a'))),
       "invalid input: auth tag signature must be 128-character hex"},
  };
  // Only the message text is compared here, not the error kind.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.built) << c.what;
    EXPECT_EQ(c.built.error().message(), c.text) << c.what;
  }
  // An attestation with a short owner pubkey, passed straight to identity_archive_tags. Its
  // expected detail() text lacks the "invalid input: " prefix that message() shows in the cases
  // above.
  auto owner = attestation();
  owner.owner_pubkey = "short";
  EXPECT_EQ(identity_archive_tags(kA, std::nullopt, std::nullopt, owner).error().detail(),
            "auth tag owner pubkey must be a 64-character hex pubkey");
  // A space is not a control character.
  EXPECT_TRUE(identity_archive_tags(kA, "a b", std::nullopt, std::nullopt));
}
