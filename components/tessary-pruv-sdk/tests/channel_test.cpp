/*
 * Tests channel name canonicalisation, member role words and the channel builders. The builder
 * tests are table-driven. Each successful case checks the event kind, the tag texts in order, the
 * empty content and allow_self_tag. Each failing case checks the error kind and the full message.
 */
#include <gtest/gtest.h>

#include "builder_test_util.hpp"
#include "tessary_pruv_sdk/channel.hpp"

using namespace tessary_pruv_sdk;
using namespace tessary_pruv_sdk::builders;
using namespace tessary_pruv_sdk::channel;
using namespace sdk_test;

namespace {
// A valid lowercase 64-digit pubkey, used as the expected p value.
const std::string kKey(64, 'a');
}

TEST(ChannelNameTest, Canonicalisation) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"#general", "general"},
      {"  # #general  ", "general"},
      {"\xe3\x80\x80#news\xe2\x80\x83", "news"},  // ideographic and em spaces
      {"c#", "c#"},
      {"a b", "a b"},
      {"# # ", ""},
      {"", ""},
  };
  // Canonicalisation repeatedly strips Unicode white space and '#' from the start, so "  #
  // #general  " gives general. A trailing '#' and inner spaces stay, as in c# and a b.
  for (const auto& c : cases) EXPECT_EQ(canonical_channel_name(c.in), c.out) << c.in;
}

TEST(ChannelNameTest, MemberRoleWords) {
  EXPECT_EQ(*member_role_from_str("bot"), MemberRole::Bot);
  EXPECT_EQ(*member_role_from_str("owner"), MemberRole::Owner);
  EXPECT_EQ(to_string(MemberRole::Guest), "guest");
  // Role words must match exactly: a different case or a leading space is refused, and the error
  // quotes the input.
  EXPECT_EQ(member_role_from_str("Admin").error(), "unknown member role: \"Admin\"");
  EXPECT_EQ(member_role_from_str(" admin").error(), "unknown member role: \" admin\"");
}

// The expected kinds are 9007 for create, 9002 for every update form, 9008 for delete, 9021 for
// join, 9022 for leave, 9000 for add, 9001 for remove and 41011 for DM add. Optional create
// fields, including an empty about and a negative ttl, are written as given. TtlChange::clear()
// writes an empty ttl value. Add member lowercases the key and accepts 65 digits, while the DM
// variant needs exactly 64.
TEST(ChannelBuildersTest, KindsTagsAndContent) {
  const auto ch = channel_id();
  struct Case {
    const char* what;
    BuildResult built;
    std::uint16_t kind;
    TagTexts tags;
  } cases[] = {
      {"create minimal", build_create_channel(ch, "#general", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       9007, {{"h", kChannel}, {"name", "general"}}},
      {"create full",
       build_create_channel(ch, " ops ", ChannelVisibility::Private, ChannelType::Workflow, std::string(""), -5),
       9007,
       {{"h", kChannel}, {"name", "ops"}, {"visibility", "private"}, {"channel_type", "workflow"}, {"about", ""},
        {"ttl", "-5"}}},
      {"create open stream",
       build_create_channel(ch, "x", ChannelVisibility::Open, ChannelType::Stream, std::nullopt, std::nullopt), 9007,
       {{"h", kChannel}, {"name", "x"}, {"visibility", "open"}, {"channel_type", "stream"}}},
      {"update ttl clear", build_update_channel(ch, std::nullopt, std::nullopt, std::nullopt, TtlChange::clear()),
       9002, {{"h", kChannel}, {"ttl", ""}}},
      {"update all", build_update_channel(ch, "#dev", "about it", "open", TtlChange::set(2147483647)), 9002,
       {{"h", kChannel}, {"name", "dev"}, {"about", "about it"}, {"visibility", "open"}, {"ttl", "2147483647"}}},
      {"update visibility and name", build_update_channel(ch, "n", std::nullopt, "private", TtlChange::unchanged()),
       9002, {{"h", kChannel}, {"name", "n"}, {"visibility", "private"}}},
      {"topic", build_set_topic(ch, ""), 9002, {{"h", kChannel}, {"topic", ""}}},
      {"purpose", build_set_purpose(ch, "why"), 9002, {{"h", kChannel}, {"purpose", "why"}}},
      {"archive", build_archive(ch), 9002, {{"h", kChannel}, {"archived", "true"}}},
      {"unarchive", build_unarchive(ch), 9002, {{"h", kChannel}, {"archived", "false"}}},
      {"delete", build_delete_channel(ch), 9008, {{"h", kChannel}}},
      {"join", build_join(ch), 9021, {{"h", kChannel}}},
      {"leave", build_leave(ch), 9022, {{"h", kChannel}}},
      {"add member upper", build_add_member(ch, std::string(64, 'A'), std::nullopt), 9000,
       {{"h", kChannel}, {"p", kKey}}},
      {"add member 65 digits", build_add_member(ch, std::string(65, 'B'), MemberRole::Bot), 9000,
       {{"h", kChannel}, {"p", std::string(65, 'b')}, {"role", "bot"}}},
      {"remove member", build_remove_member(ch, kKey), 9001, {{"h", kChannel}, {"p", kKey}}},
      {"dm add member", build_dm_add_member(ch, std::string(64, 'C')), 41011,
       {{"h", kChannel}, {"p", std::string(64, 'c')}}},
  };
  // Every builder here puts the h channel tag first and leaves the content empty.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.built) << c.what << ": " << c.built.error().message();
    EXPECT_EQ(c.built->kind, c.kind) << c.what;
    EXPECT_EQ(tag_texts(*c.built), c.tags) << c.what;
    EXPECT_EQ(c.built->content, "") << c.what;
    EXPECT_FALSE(c.built->allow_self_tag) << c.what;
  }
}

// Each builder family reports its own error kind. Name and visibility problems are InvalidTag,
// member pubkeys are InvalidDiffMetadata with the value quoted, and DM pubkeys are InvalidInput.
TEST(ChannelBuildersTest, Failures) {
  const auto ch = channel_id();
  const std::string k63(63, 'a');
  struct Case {
    const char* what;
    BuildResult built;
    SdkError::Kind kind;
    std::string text;
  } cases[] = {
      {"create empty name", build_create_channel(ch, " # #", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       SdkError::Kind::InvalidTag, "invalid tag: channel name is required"},
      {"update nothing", build_update_channel(ch, std::nullopt, std::nullopt, std::nullopt, TtlChange::unchanged()),
       SdkError::Kind::InvalidTag, "invalid tag: at least one of name, about, visibility, or ttl must be provided"},
      {"update Open", build_update_channel(ch, "###", std::nullopt, "Open", TtlChange::unchanged()),
       SdkError::Kind::InvalidTag, "invalid tag: visibility must be \"open\" or \"private\""},
      {"update empty name", build_update_channel(ch, "  ", std::nullopt, "open", TtlChange::unchanged()),
       SdkError::Kind::InvalidTag, "invalid tag: channel name is required"},
      {"add 63", build_add_member(ch, k63, std::nullopt), SdkError::Kind::InvalidDiffMetadata,
       "invalid diff metadata: target_pubkey must be at least 64 hex characters (got \"" + k63 + "\")"},
      {"add non-hex", build_add_member(ch, std::string(64, 'g'), std::nullopt), SdkError::Kind::InvalidDiffMetadata,
       "invalid diff metadata: target_pubkey must be at least 64 hex characters (got \"" + std::string(64, 'g') +
           "\")"},
      {"remove 63", build_remove_member(ch, k63), SdkError::Kind::InvalidDiffMetadata,
       "invalid diff metadata: target_pubkey must be at least 64 hex characters (got \"" + k63 + "\")"},
      {"dm 65", build_dm_add_member(ch, std::string(65, 'a')), SdkError::Kind::InvalidInput,
       "invalid input: pubkey must be a 64-character hex pubkey"},
  };
  // In the "update Open" case the name ### would canonicalise to empty, yet the visibility error
  // is reported. So visibility is checked before the name, and it must be lowercase.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.built) << c.what;
    EXPECT_EQ(c.built.error().kind(), c.kind) << c.what;
    EXPECT_EQ(c.built.error().message(), c.text) << c.what;
  }
}

// Only valid UTF-8 white space is trimmed; an overlong encoding and a lone 0xA0 byte stay as they
// are.
TEST(ChannelNameTest, InvalidUtf8IsNotWhiteSpace) {
  // An overlong encoding of a space is not a space.
  EXPECT_EQ(canonical_channel_name("\xc0\xa0x\xc0\xa0"), "\xc0\xa0x\xc0\xa0");
  EXPECT_EQ(canonical_channel_name("x\xa0"), "x\xa0");
}
