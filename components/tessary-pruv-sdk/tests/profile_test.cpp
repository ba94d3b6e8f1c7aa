/*
 * Tests the profile-family builders and the custom-emoji checks they share, one builder or check
 * per test. Each test builds an unsigned event and compares kind, content and tag text through the
 * shared test helpers. Each failure is matched by its exact detail. Size limits are probed on both
 * sides of the bound, and several cases pin which rule is checked first when an input breaks more
 * than one.
 */
#include <gtest/gtest.h>

#include "builder_test_util.hpp"
#include "tessary_pruv_sdk/profile.hpp"

using namespace tessary_pruv_sdk;
using namespace tessary_pruv_sdk::builders;
using namespace sdk_test;

namespace {
// Sixty-four characters, the required contact key length; also valid hex.
const std::string kA(64, 'a');
// Image URL shared by the emoji set and reaction cases.
const std::string kUrl = "https://cdn.example/e.png";
}  // namespace

TEST(ProfileBuildersTest, ProfileContentIsSortedCompactJson) {
  // Profile content is compact JSON with keys in sorted order. Unset fields are left out while an
  // empty name is kept, so five unset fields give "{}". Quotes and newlines use JSON escapes.
  struct Case {
    BuildResult built;
    std::string content;
  } cases[] = {
      {build_profile(std::nullopt, "bob", std::nullopt, "hi \"there\"\n", std::nullopt),
       R"({"about":"hi \"there\"\n","name":"bob"})"},
      {build_profile(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt), "{}"},
      {build_profile("Zoë", "", "https://p/x.png", "a", "b@c.d"),
       R"({"about":"a","display_name":"Zoë","name":"","nip05":"b@c.d","picture":"https://p/x.png"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.built);
    EXPECT_EQ(c.built->kind, 0);
    EXPECT_TRUE(c.built->tags.empty());
    EXPECT_EQ(c.built->content, c.content);
  }
}

TEST(ProfileBuildersTest, Notes) {
  auto plain = build_note("hello", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, 1);
  EXPECT_TRUE(plain->tags.empty());
  // 65536 bytes is exactly the content limit and passes. A reply target adds an e tag with an
  // empty relay slot and the "reply" marker.
  auto reply = build_note(std::string(65536, 'n'), id_of(3));
  ASSERT_TRUE(reply);
  EXPECT_EQ(tag_texts(*reply), (TagTexts{{"e", hex_of(3), "", "reply"}}));
  // One byte over gives content_too_large carrying both the limit and the actual size.
  EXPECT_EQ(build_note(std::string(65537, 'n'), std::nullopt).error(), SdkError::content_too_large(65536, 65537));
}

TEST(ProfileBuildersTest, ContactList) {
  // The first key is upper-case hex and the second is the same key in lower case, so they collapse
  // into one p tag under the lower-case key. The first entry's relay and petname are kept and the
  // later duplicate is dropped. An absent relay or petname becomes an empty string.
  auto list = build_contact_list({{std::string(64, 'A'), "wss://r", "al"},
                                  {kA, "wss://other", "other"},
                                  {std::string(64, 'b'), std::nullopt, std::nullopt}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->kind, 3);
  EXPECT_EQ(list->content, "");
  EXPECT_EQ(tag_texts(*list), (TagTexts{{"p", kA, "wss://r", "al"}, {"p", std::string(64, 'b'), "", ""}}));

  // 10000 copies of one key are exactly at the limit and collapse to one tag, so the limit counts
  // input entries, not distinct keys.
  std::vector<ContactEntry> many(10000, ContactEntry{kA, std::nullopt, std::nullopt});
  auto at_limit = build_contact_list(many);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->tags.size(), 1u);
  // One past the limit fails before any entry is read (the entries are invalid).
  std::vector<ContactEntry> too_many(10001, ContactEntry{"bad", std::nullopt, std::nullopt});
  EXPECT_EQ(build_contact_list(too_many).error().message(),
            "invalid input: contact list exceeds maximum of 10000 contacts (got 10001)");

  // The non-hex case reports len=64 because one message covers both wrong length and bad
  // characters. The last case shows that a repeated key's other fields are still validated even
  // though duplicates are dropped.
  struct Case {
    const char* what;
    std::vector<ContactEntry> entries;
    std::string detail;
  } cases[] = {
      {"63-byte key", {{std::string(63, 'a'), {}, {}}}, "contact pubkey must be exactly 64 hex chars, got len=63"},
      {"non-hex key", {{std::string(63, 'a') + "z", {}, {}}}, "contact pubkey must be exactly 64 hex chars, got len=64"},
      {"relay url 2049", {{kA, std::string(2049, 'u'), {}}}, "relay_url exceeds 2048 bytes (got 2049)"},
      {"repeat tested first",
       {{kA, {}, {}}, {kA, {}, std::string(257, 'p')}},
       "petname exceeds 256 bytes (got 257)"},
  };
  for (const auto& c : cases) {
    auto r = build_contact_list(c.entries);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), SdkError::Kind::InvalidInput) << c.what;
    EXPECT_EQ(r.error().detail(), c.detail) << c.what;
  }
  // Relay URL and petname exactly at their limits, 2048 and 256 bytes, are accepted.
  EXPECT_TRUE(build_contact_list({{kA, std::string(2048, 'u'), std::string(256, 'p')}}));
}

TEST(ProfileBuildersTest, Presence) {
  // Each accepted status yields a status tag and the same status as content.
  for (std::string status : {"online", "away", "offline"}) {
    auto r = build_presence_update(status);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, 20001);
    EXPECT_EQ(tag_texts(*r), (TagTexts{{"status", status}}));
    EXPECT_EQ(r->content, status);
  }
  // Matching is exact, with no case folding and no trimming.
  EXPECT_EQ(build_presence_update("Online").error().detail(),
            "status must be online, away, or offline (got: Online)");
  EXPECT_FALSE(build_presence_update(" away"));
}

TEST(ProfileBuildersTest, ShortcodeNormalisation) {
  // Normalising trims surrounding whitespace, including the non-ASCII bytes in the third case. It
  // then strips colon runs at either end and lower-cases the result. Only ASCII letters, digits,
  // '-' and '_' may remain, and a string of colons ends up empty. Length is checked before
  // characters, so 65 '!' reports the size.
  struct Case {
    std::string in;
    std::string out;  // empty: failure with `error`
    std::string error;
  } cases[] = {
      {" :Party_Parrot: ", "party_parrot", ""},
      {"::wave-1::", "wave-1", ""},
      {"\xe2\x80\x83:ok:\t", "ok", ""},
      {std::string(64, 'A'), std::string(64, 'a'), ""},
      {"a b", "", "emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores"},
      {":::", "", "emoji shortcode must not be empty"},
      {"yay!", "", "emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores"},
      {std::string(65, 'a'), "", "emoji shortcode exceeds 64 bytes (got 65)"},
      {std::string(65, '!'), "", "emoji shortcode exceeds 64 bytes (got 65)"},
  };
  for (const auto& c : cases) {
    auto r = normalize_custom_emoji_shortcode(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().kind(), SdkError::Kind::InvalidInput);
      EXPECT_EQ(r.error().detail(), c.error) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(ProfileBuildersTest, EmojiUrlCheck) {
  EXPECT_TRUE(check_custom_emoji_url("https://x/y.png"));
  EXPECT_TRUE(check_custom_emoji_url("http://x"));
  EXPECT_TRUE(check_custom_emoji_url("https://" + std::string(2040, 'x')));
  // The scheme must match literally at the start, so an upper-case scheme or a leading space
  // fails.
  struct Case {
    std::string url, detail;
  } cases[] = {
      {"", "emoji image URL must not be empty"},
      {"https://" + std::string(2041, 'x'), "emoji image URL exceeds 2048 bytes (got 2049)"},
      {"ftp://x/y", "emoji image URL must start with http:// or https://"},
      {"HTTPS://x/y", "emoji image URL must start with http:// or https://"},
      {" https://x", "emoji image URL must start with http:// or https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_custom_emoji_url(c.url).error().detail(), c.detail) << c.url;
}

TEST(ProfileBuildersTest, EmojiSetAndReaction) {
  // Shortcodes are normalised before they are stored, so ":Wave:" becomes "wave". The fixed d tag
  // comes first and the emoji tags follow in input order. An empty list still yields the d tag.
  auto set = build_custom_emoji_set({{":Wave:", kUrl}, {"party", "http://x/p.gif"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->kind, 30030);
  EXPECT_EQ(tag_texts(*set), (TagTexts{{"d", "tessary-pruv:custom-emoji"},
                                       {"emoji", "wave", kUrl},
                                       {"emoji", "party", "http://x/p.gif"}}));
  auto empty = build_custom_emoji_set({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(tag_texts(*empty), (TagTexts{{"d", "tessary-pruv:custom-emoji"}}));

  // Duplicates are detected after normalising, so "Wave" and "wave" collide. In the next case the
  // names also collide, but the URL error is reported, so each entry's URL is checked before the
  // duplicate test.
  EXPECT_EQ(build_custom_emoji_set({{"Wave", kUrl}, {"wave", kUrl}}).error().detail(),
            "duplicate emoji shortcode: wave");
  EXPECT_EQ(build_custom_emoji_set({{"Wave", kUrl}, {"wave", "cdn/x.png"}}).error().detail(),
            "emoji image URL must start with http:// or https://");

  // The content is the normalised shortcode wrapped in colons. An e tag names the target and an
  // emoji tag binds the shortcode to its URL.
  auto reaction = build_custom_emoji_reaction(id_of(4), ":Wave:", kUrl);
  ASSERT_TRUE(reaction);
  EXPECT_EQ(reaction->kind, 7);
  EXPECT_EQ(reaction->content, ":wave:");
  EXPECT_EQ(tag_texts(*reaction), (TagTexts{{"e", hex_of(4)}, {"emoji", "wave", kUrl}}));
  // Both shortcode and URL are bad here, and the shortcode error wins.
  EXPECT_EQ(build_custom_emoji_reaction(id_of(4), "::", "bad").error().detail(),
            "emoji shortcode must not be empty");
  EXPECT_EQ(build_custom_emoji_reaction(id_of(4), "ok", "bad").error().detail(),
            "emoji image URL must start with http:// or https://");
}
