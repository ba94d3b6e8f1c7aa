/*
 * Checks the channel message builders, first against the expected event kind, tag list and
 * content, then against the error kind and message for each rejected input. Each builder returns a
 * BuildResult that holds either an event or an SdkError. Cases are built up front in arrays and
 * then checked in one loop. An unexpected failure is reported with the case name and the builder's
 * message before any event field is read.
 */
#include <gtest/gtest.h>

#include "builder_test_util.hpp"
#include "tessary_pruv_sdk/message.hpp"

using namespace tessary_pruv_sdk;
using namespace tessary_pruv_sdk::builders;
using namespace sdk_test;

namespace {

// Two 64-character lowercase hex pubkeys, used as mention targets and as the expected tag values.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// The smallest metadata the diff builder accepts: an https repository URL and a 7-character
// commit, which the Failures cases show is the shortest length allowed.
DiffMeta diff_meta() {
  DiffMeta m;
  m.repo_url = "https://git.example/r.git";
  m.commit_sha = "abcdef0";
  return m;
}

}  // namespace

TEST(MessageBuildersTest, KindsTagsAndContent) {
  const auto ch = channel_id();
  DiffMeta full = diff_meta();
  // A 40-character uppercase commit is expected unchanged in the commit tag, unlike mention
  // pubkeys, which come out lowercased.
  full.commit_sha = std::string(40, 'A');
  full.file = "src/a.cpp";
  full.parent_commit = "1234567ABC";
  full.branch = std::pair<std::string, std::string>{"feat", "main"};
  full.pr_number = 1;
  full.lang = "cpp";
  full.description = "d";
  full.truncated = true;
  full.alt = "one line";
  DeleteOptions all_options;
  all_options.public_reason = "spam";
  all_options.reason_code = "spam_link";
  // Parsed from uppercase text; the action_id tag is expected to hold the lowercase form.
  all_options.action_id = Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  // 65536 bytes, the largest message content accepted, since 65537 fails below. The canvas case
  // adds 7 more bytes to this and is still accepted.
  const std::string big(65536, 'x');

  // Expectations across these cases: the h tag comes first whenever present. A reply whose root
  // and parent ids are equal gets one e tag marked reply; otherwise it gets a root tag and then a
  // reply tag. Mention pubkeys are lowercased, deduplicated and placed after the thread tags,
  // followed by broadcast "1" when set and then the attachment tags. Delete options come in the
  // order action_id, reason_code, public_reason. Diff thread tags go after all metadata tags, and
  // reactions carry no h tag.
  struct Case {
    const char* what;
    BuildResult built;
    std::uint16_t kind;
    TagTexts tags;
    std::string content;
  } cases[] = {
      {"message direct reply", build_message(ch, "hi", ThreadRef{id_of(1), id_of(1)}, {kA}, false, {}), 9,
       {{"h", kChannel}, {"e", hex_of(1), "", "reply"}, {"p", kA}}, "hi"},
      {"message nested reply",
       build_message(ch, "hi", ThreadRef{id_of(1), id_of(2)}, {"B" + kB.substr(1), kB, kA}, true,
                     {{"imeta", "url https://m/x"}}),
       9,
       {{"h", kChannel},
        {"e", hex_of(1), "", "root"},
        {"e", hex_of(2), "", "reply"},
        {"p", kB},
        {"p", kA},
        {"broadcast", "1"},
        {"imeta", "url https://m/x"}},
       "hi"},
      {"message at limit", build_message(ch, big, std::nullopt, {}, false, {}), 9, {{"h", kChannel}}, big},
      {"edit", build_edit(ch, id_of(3), "new"), 40003, {{"h", kChannel}, {"e", hex_of(3)}}, "new"},
      {"delete plain", build_delete_message_with_options(ch, id_of(4), {}), 9005,
       {{"h", kChannel}, {"e", hex_of(4)}}, ""},
      {"delete with options", build_delete_message_with_options(ch, id_of(4), all_options), 9005,
       {{"h", kChannel},
        {"e", hex_of(4)},
        {"action_id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
        {"reason_code", "spam_link"},
        {"public_reason", "spam"}},
       ""},
      {"diff minimal", build_diff_message(ch, "@@", diff_meta(), std::nullopt), 40008,
       {{"h", kChannel}, {"repo", "https://git.example/r.git"}, {"commit", "abcdef0"}}, "@@"},
      {"diff full", build_diff_message(ch, "@@", full, ThreadRef{id_of(5), id_of(6)}), 40008,
       {{"h", kChannel},
        {"repo", "https://git.example/r.git"},
        {"commit", std::string(40, 'A')},
        {"file", "src/a.cpp"},
        {"parent-commit", "1234567ABC"},
        {"branch", "feat", "main"},
        {"pr", "1"},
        {"l", "cpp"},
        {"description", "d"},
        {"truncated", "true"},
        {"alt", "one line"},
        {"e", hex_of(5), "", "root"},
        {"e", hex_of(6), "", "reply"}},
       "@@"},
      {"diff at limit", build_diff_message(ch, std::string(61440, 'd'), diff_meta(), std::nullopt), 40008,
       {{"h", kChannel}, {"repo", "https://git.example/r.git"}, {"commit", "abcdef0"}}, std::string(61440, 'd')},
      {"forum post", build_forum_post(ch, "post", {kA}, {{"imeta", "x"}}), 45001,
       {{"h", kChannel}, {"p", kA}, {"imeta", "x"}}, "post"},
      {"forum comment", build_forum_comment(ch, "c", ThreadRef{id_of(7), id_of(7)}, {}, {}), 45003,
       {{"h", kChannel}, {"e", hex_of(7), "", "reply"}}, "c"},
      {"vote up", build_vote(ch, id_of(8), VoteDirection::Up), 45002, {{"h", kChannel}, {"e", hex_of(8)}}, "+"},
      {"vote down", build_vote(ch, id_of(8), VoteDirection::Down), 45002, {{"h", kChannel}, {"e", hex_of(8)}}, "-"},
      {"reaction empty", build_reaction(id_of(9), ""), 7, {{"e", hex_of(9)}}, ""},
      {"remove reaction", build_remove_reaction(id_of(10)), 5, {{"e", hex_of(10)}}, ""},
      {"canvas", build_set_canvas(ch, "# Plan\n" + big), 40100, {{"h", kChannel}}, "# Plan\n" + big},
  };
  // ASSERT ends the test on a failed build, so the event fields are never read through a result
  // that holds an error.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.built) << c.what << ": " << c.built.error().message();
    EXPECT_EQ(c.built->kind, c.kind) << c.what;
    EXPECT_EQ(tag_texts(*c.built), c.tags) << c.what;
    EXPECT_EQ(c.built->content, c.content) << c.what;
    // None of these message builders sets allow_self_tag.
    EXPECT_FALSE(c.built->allow_self_tag) << c.what;
  }
}

// The emoji limit counts UTF-8 characters, not bytes. 64 four-byte characters (256 bytes) pass, as
// do 64 ASCII characters, but adding a 65th character fails.
TEST(MessageBuildersTest, ReactionEmojiCountsCharacters) {
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xf0\x9f\x98\x80";  // 64 four-byte characters
  EXPECT_TRUE(build_reaction(id_of(1), wide));
  EXPECT_TRUE(build_reaction(id_of(1), std::string(64, 'x')));
  auto over = build_reaction(id_of(1), wide + "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "emoji exceeds maximum length of 64 characters");
}

// Each case must give both the expected error kind and the exact message, including the size or
// the offending value it reports.
TEST(MessageBuildersTest, Failures) {
  const auto ch = channel_id();
  // Applies one change to otherwise valid metadata, so each diff case fails for a single reason.
  // Content is empty in these cases, so the size check cannot be the cause.
  auto meta_with = [](auto change) {
    DiffMeta m = diff_meta();
    change(m);
    return m;
  };
  struct Case {
    const char* what;
    BuildResult built;
    SdkError::Kind kind;
    std::string text;
  } cases[] = {
      {"message too large", build_message(ch, std::string(65537, 'x'), std::nullopt, {}, false, {}),
       SdkError::Kind::ContentTooLarge, "content exceeds maximum size of 65536 bytes (got 65537)"},
      {"message 51 mentions", build_message(ch, "x", std::nullopt, std::vector<std::string>(51, kA), false, {}),
       SdkError::Kind::TooManyMentions, "too many mentions (max 50)"},
      {"message empty attachment", build_message(ch, "x", std::nullopt, {}, false, {{"imeta", "a"}, {}}),
       SdkError::Kind::InvalidTag, "invalid tag: Empty tag"},
      {"edit too large", build_edit(ch, id_of(1), std::string(65537, 'x')), SdkError::Kind::ContentTooLarge,
       "content exceeds maximum size of 65536 bytes (got 65537)"},
      {"forum post too large", build_forum_post(ch, std::string(65537, 'x'), {}, {}),
       SdkError::Kind::ContentTooLarge, "content exceeds maximum size of 65536 bytes (got 65537)"},
      {"forum comment mentions", build_forum_comment(ch, "x", {}, std::vector<std::string>(51, kB), {}),
       SdkError::Kind::TooManyMentions, "too many mentions (max 50)"},
      {"diff too large", build_diff_message(ch, std::string(61441, 'd'), diff_meta(), std::nullopt),
       SdkError::Kind::ContentTooLarge, "content exceeds maximum size of 61440 bytes (got 61441)"},
      {"diff HTTPS scheme",
       build_diff_message(ch, "", meta_with([](DiffMeta& m) { m.repo_url = "HTTPS://x/r"; }), std::nullopt),
       SdkError::Kind::InvalidDiffMetadata, "invalid diff metadata: repo_url must start with http:// or https://"},
      {"diff ssh address",
       build_diff_message(ch, "", meta_with([](DiffMeta& m) { m.repo_url = "git@host:r.git"; }), std::nullopt),
       SdkError::Kind::InvalidDiffMetadata, "invalid diff metadata: repo_url must start with http:// or https://"},
      {"diff short commit",
       build_diff_message(ch, "", meta_with([](DiffMeta& m) { m.commit_sha = "abcdef"; }), std::nullopt),
       SdkError::Kind::InvalidDiffMetadata,
       "invalid diff metadata: commit_sha must be at least 7 hex characters (got \"abcdef\")"},
      {"diff parent non-hex",
       build_diff_message(ch, "", meta_with([](DiffMeta& m) { m.parent_commit = "xyzxyzxyz"; }), std::nullopt),
       SdkError::Kind::InvalidDiffMetadata,
       "invalid diff metadata: parent_commit must be at least 7 hex characters (got \"xyzxyzxyz\")"},
      {"diff branch",
       build_diff_message(ch, "", meta_with([](DiffMeta& m) { m.branch = std::pair<std::string, std::string>{"a", ""}; }),
                          std::nullopt),
       SdkError::Kind::InvalidDiffMetadata,
       "invalid diff metadata: branch requires both source and target to be non-empty"},
      {"diff pr 0", build_diff_message(ch, "", meta_with([](DiffMeta& m) { m.pr_number = 0; }), std::nullopt),
       SdkError::Kind::InvalidDiffMetadata, "invalid diff metadata: pr_number must be positive"},
  };
  // ASSERT_FALSE stops the test before error() is read from a result that unexpectedly succeeded.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.built) << c.what;
    EXPECT_EQ(c.built.error().kind(), c.kind) << c.what;
    EXPECT_EQ(c.built.error().message(), c.text) << c.what;
  }
}
