/*
 * Tests the shared builder pieces: SdkError message texts, tag creation, hex checks, thread,
 * mention and imeta tags, and UUID parsing. Each test calls the helpers directly and compares tag
 * text lists or error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary_pruv_sdk/builders.hpp"

using namespace tessary_pruv_sdk;
using namespace tessary_pruv_sdk::builders;

namespace {

nostr::EventId id_of(std::uint8_t b) {
  nostr::EventId id{};
  id.fill(b);
  return id;
}

std::vector<std::string> texts(const nostr::Tag& t) { return t.values; }

}  // namespace

TEST(SdkErrorTest, DisplayTexts) {
  // message() adds a prefix for each error kind, while detail() returns the bare text.
  EXPECT_EQ(SdkError::content_too_large(65536, 65537).message(),
            "content exceeds maximum size of 65536 bytes (got 65537)");
  EXPECT_EQ(SdkError::invalid_tag("Empty tag").message(), "invalid tag: Empty tag");
  EXPECT_EQ(SdkError::emoji_too_long().message(), "emoji exceeds maximum length of 64 characters");
  EXPECT_EQ(SdkError::too_many_mentions().message(), "too many mentions (max 50)");
  EXPECT_EQ(SdkError::invalid_diff_metadata("x").message(), "invalid diff metadata: x");
  EXPECT_EQ(SdkError::invalid_input("y").message(), "invalid input: y");
  EXPECT_EQ(SdkError::invalid_input("y").detail(), "y");
}

TEST(BuildersBasicsTest, TagKeepsTextsAndRefusesEmpty) {
  // Empty values and embedded newlines pass through unchanged; only an empty list is refused.
  auto t = tag({"x", "", "a\nb"});
  ASSERT_TRUE(t);
  EXPECT_EQ(texts(*t), (std::vector<std::string>{"x", "", "a\nb"}));
  auto empty = tag({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid tag: Empty tag");
}

TEST(BuildersBasicsTest, HexChecks) {
  const std::string upper(64, 'A');
  auto ok = check_pubkey_hex(upper, "pubkey");
  ASSERT_TRUE(ok);
  // Accepted pubkeys come back lowercased.
  EXPECT_EQ(*ok, std::string(64, 'a'));
  std::string with_g = std::string(63, 'a') + "g";
  // Short, long, non-hex and empty inputs all give the same detail text, which names only the
  // field.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), with_g, std::string()}) {
    auto r = check_pubkey_hex(bad, "pubkey");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), SdkError::Kind::InvalidInput);
    EXPECT_EQ(r.error().detail(), "pubkey must be a 64-character hex pubkey");
  }
  // A non-ASCII character is never a hex digit.
  EXPECT_FALSE(check_pubkey_hex(std::string(62, 'a') + "\xc3\xa9", "pubkey"));

  EXPECT_EQ(*check_hex_exact(std::string(64, 'F'), "report_event_id"), std::string(64, 'f'));
  EXPECT_EQ(check_hex_exact(std::string(40, 'f'), "report_event_id").error().detail(),
            "report_event_id must be a 64-character hex string");

  // Commit ids must be exactly 40 or 64 hex digits. A 41-digit id is refused, and the message
  // quotes the value.
  EXPECT_TRUE(check_commit_hex(std::string(40, 'A'), "commit"));
  EXPECT_TRUE(check_commit_hex(std::string(64, 'b'), "commit"));
  auto c41 = check_commit_hex(std::string(41, 'a'), "commit");
  ASSERT_FALSE(c41);
  EXPECT_EQ(c41.error().message(),
            "invalid input: commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id "
            "(got \"" + std::string(41, 'a') + "\")");

  // check_hex_len sets only a minimum, so 7 and 64 digits both pass. Its failures are of the
  // diff-metadata kind, unlike the other hex checks.
  EXPECT_TRUE(check_hex_len("abcdef0", 7, "commit_sha"));
  EXPECT_TRUE(check_hex_len(std::string(64, 'e'), 7, "commit_sha"));
  auto short6 = check_hex_len("abcdef", 7, "commit_sha");
  ASSERT_FALSE(short6);
  EXPECT_EQ(short6.error().message(),
            "invalid diff metadata: commit_sha must be at least 7 hex characters (got \"abcdef\")");
  // The quoted value escapes quotes, backslashes and control characters.
  EXPECT_EQ(check_hex_len("a\"\\\n\t\x01", 7, "v").error().detail(),
            "v must be at least 7 hex characters (got \"a\\\"\\\\\\n\\t\\u{1}\")");
}

TEST(BuildersBasicsTest, ThreadTags) {
  Tags tags;
  // Equal root and reply ids give one reply tag; different ids give a root tag and then a reply
  // tag.
  ASSERT_TRUE(thread_tags({id_of(1), id_of(1)}, tags));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(texts(tags[0]), (std::vector<std::string>{"e", event_id_hex(id_of(1)), "", "reply"}));
  tags.clear();
  ASSERT_TRUE(thread_tags({id_of(0xAB), id_of(2)}, tags));
  ASSERT_EQ(tags.size(), 2u);
  std::string root_hex;
  for (int i = 0; i < 32; ++i) root_hex += "ab";
  EXPECT_EQ(texts(tags[0]), (std::vector<std::string>{"e", root_hex, "", "root"}));
  EXPECT_EQ(texts(tags[1]), (std::vector<std::string>{"e", event_id_hex(id_of(2)), "", "reply"}));
}

TEST(BuildersBasicsTest, MentionTags) {
  const std::string lower(64, 'c');
  const std::string upper(64, 'C');
  Tags tags;
  // Mentions are deduplicated without regard to case. The uppercase first entry appears
  // lowercased, and the later lowercase copy is dropped.
  ASSERT_TRUE(mention_tags({upper, lower, std::string(64, 'd')}, tags));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(texts(tags[0]), (std::vector<std::string>{"p", lower}));
  EXPECT_EQ(texts(tags[1]), (std::vector<std::string>{"p", std::string(64, 'd')}));

  tags.clear();
  // The limit of 50 applies to the input count before deduplication: 50 copies pass as one tag,
  // but 51 copies fail.
  EXPECT_TRUE(mention_tags(std::vector<std::string>(50, lower), tags));
  EXPECT_EQ(tags.size(), 1u);
  tags.clear();
  auto too_many = mention_tags(std::vector<std::string>(51, lower), tags);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "too many mentions (max 50)");
  tags.clear();
  EXPECT_TRUE(mention_tags({}, tags));
  EXPECT_TRUE(tags.empty());
}

TEST(BuildersBasicsTest, ImetaTags) {
  Tags tags;
  ASSERT_TRUE(imeta_tags({{"imeta", "url https://x/y", "m image/png"}, {"imeta", "url z"}}, tags));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(texts(tags[0]), (std::vector<std::string>{"imeta", "url https://x/y", "m image/png"}));
  // An empty tag anywhere in the list fails the call with the same error that tag() gives.
  auto bad = imeta_tags({{"imeta"}, {}}, tags);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SdkError::invalid_tag("Empty tag"));
}

TEST(BuildersBasicsTest, UuidForm) {
  auto u = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Parsing requires the hyphens and hex digits, and to_string gives lowercase.
  EXPECT_FALSE(Uuid::parse("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950g"));
}
