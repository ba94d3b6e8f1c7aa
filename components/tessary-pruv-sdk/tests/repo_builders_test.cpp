/*
 * Tests the repository announcement builders, which emit kind 30617 events. The Announcement
 * helper holds one full argument set with defaults; each case changes a field through a lambda and
 * then builds. Results are compared as plain tag value lists or exact error messages. Limit cases
 * sit on both sides of each bound, and some pin the order fields are checked in. The tag-passing
 * variant is checked for how it replaces d tags and keeps the rest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary_pruv_sdk/repo.hpp"

using namespace tessary_pruv_sdk;
using namespace tessary_pruv_sdk::builders;

namespace {

using TagList = std::vector<std::vector<std::string>>;

// Reduces tags to their string values so a whole tag list compares in one EXPECT_EQ.
TagList tags_of(const nostr::UnsignedEvent& ev) {
  TagList out;
  for (const auto& t : ev.tags) out.push_back(t.values);
  return out;
}

// Only repo_id has a value by default; optional fields start absent and lists start empty, so a
// default build gives a lone d tag.
struct Announcement {
  std::string repo_id = "tessary";
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<std::string> clone_urls;
  std::optional<std::string> web_url;
  std::vector<std::string> relays;

  BuildResult build() const {
    return build_repo_announcement(repo_id, name, description, clone_urls, web_url, relays);
  }
};

// Turns a result into comparable text: "<built>" on success, otherwise the full message with its
// invalid-input prefix.
std::string err(const BuildResult& r) { return r ? "<built>" : r.error().message(); }
std::string invalid(std::string_view text) { return "invalid input: " + std::string(text); }

// n distinct well-formed clone URLs, so the count limit can be reached without failing any per-URL
// check.
std::vector<std::string> urls(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("https://git.example/r" + std::to_string(i));
  return out;
}

// n distinct ws-scheme relay URLs, for the same purpose as urls().
std::vector<std::string> relays(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("wss://relay" + std::to_string(i));
  return out;
}

}  // namespace

// The empty description still produces a description tag, so whether a field is set decides the
// tag, not whether it is empty. The clone URLs all share one tag.
TEST(RepoAnnouncement, AllTagsInOrder) {
  Announcement a;
  a.name = "Tessary";
  a.description = "";
  a.clone_urls = urls(5);
  a.web_url = "https://example.org/tessary";
  a.relays = {"ws://a", "wss://b"};
  const auto ev = a.build();
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(ev->kind, 30617);
  EXPECT_EQ(ev->content, "");
  auto clone = urls(5);
  clone.insert(clone.begin(), "clone");
  EXPECT_EQ(tags_of(*ev), (TagList{{"d", "tessary"},
                                   {"name", "Tessary"},
                                   {"description", ""},
                                   clone,
                                   {"web", "https://example.org/tessary"},
                                   {"relays", "ws://a", "wss://b"}}));
  // Five URLs plus the tag name give six values in the clone tag.
  EXPECT_EQ(ev->tags[3].values.size(), 6u);
}

TEST(RepoAnnouncement, OnlyId) {
  const auto ev = Announcement{}.build();
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(tags_of(*ev), (TagList{{"d", "tessary"}}));
}

TEST(RepoAnnouncement, LimitsAndErrors) {
  struct Case {
    const char* label;
    Announcement a;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases;
  // Starts from the default and applies one change, so each case differs from a valid announcement
  // in one way.
  auto with = [](auto change) {
    Announcement a;
    change(a);
    return a;
  };
  cases.push_back({"bad id", with([](auto& a) { a.repo_id = "a/b"; }),
                   invalid("repo_id may only contain [a-zA-Z0-9._-]")});
  cases.push_back({"name at limit", with([](auto& a) { a.name = std::string(128, 'n'); }), ""});
  cases.push_back({"name one past", with([](auto& a) { a.name = std::string(129, 'n'); }),
                   invalid("name exceeds 128 characters (got 129)")});
  cases.push_back(
      {"description at limit", with([](auto& a) { a.description = std::string(1024, 'd'); }), ""});
  cases.push_back(
      {"description one past", with([](auto& a) { a.description = std::string(1025, 'd'); }),
       invalid("description exceeds 1024 characters (got 1025)")});
  // The count is checked before contents, so six empty URLs report the count, not emptiness.
  cases.push_back({"six clone urls fail before any url is looked at",
                   with([](auto& a) { a.clone_urls = {"", "", "", "", "", ""}; }),
                   invalid("too many clone_urls (max 5, got 6)")});
  cases.push_back({"empty clone url", with([](auto& a) { a.clone_urls = {"x", ""}; }),
                   invalid("clone_url must not be empty")});
  cases.push_back(
      {"clone url at limit", with([](auto& a) { a.clone_urls = {std::string(512, 'u')}; }), ""});
  cases.push_back(
      {"clone url one past", with([](auto& a) { a.clone_urls = {std::string(513, 'u')}; }),
       invalid("clone_url exceeds 512 characters (got 513)")});
  cases.push_back({"web scheme in upper case", with([](auto& a) { a.web_url = "HTTPS://x"; }),
                   invalid("web_url must start with http:// or https:// (got \"HTTPS://x\")")});
  // The rejected value is echoed in quotes, with its quotes and newline escaped.
  cases.push_back({"web scheme quoted", with([](auto& a) { a.web_url = "ftp://\"x\"\n"; }),
                   invalid("web_url must start with http:// or https:// (got "
                           "\"ftp://\\\"x\\\"\\n\")")});
  cases.push_back({"web url at limit",
                   with([](auto& a) { a.web_url = "http://" + std::string(505, 'w'); }), ""});
  cases.push_back({"web url one past",
                   with([](auto& a) { a.web_url = "http://" + std::string(506, 'w'); }),
                   invalid("web_url exceeds 512 characters (got 513)")});
  cases.push_back({"ten relays", with([](auto& a) { a.relays = relays(10); }), ""});
  cases.push_back({"eleven relays", with([](auto& a) { a.relays = relays(11); }),
                   invalid("too many relays (max 10, got 11)")});
  cases.push_back({"relay scheme", with([](auto& a) { a.relays = {"wss://ok", "https://r"}; }),
                   invalid("relay must start with ws:// or wss:// (got \"https://r\")")});
  cases.push_back({"relay scheme in upper case", with([](auto& a) { a.relays = {"WSS://r"}; }),
                   invalid("relay must start with ws:// or wss:// (got \"WSS://r\")")});
  cases.push_back({"relay at limit",
                   with([](auto& a) { a.relays = {"wss://" + std::string(250, 'r')}; }), ""});
  cases.push_back({"relay one past",
                   with([](auto& a) { a.relays = {"wss://" + std::string(251, 'r')}; }),
                   invalid("relay exceeds 256 characters (got 257)")});
  // Both name and clone URL are bad, and the name error wins, so name is checked first.
  cases.push_back({"name checked before clone urls",
                   with([](auto& a) {
                     a.name = std::string(129, 'n');
                     a.clone_urls = {""};
                   }),
                   invalid("name exceeds 128 characters (got 129)")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto ev = c.a.build();
    // An empty expected error means the case must build.
    if (c.error.empty()) {
      EXPECT_TRUE(ev) << err(ev);
    } else {
      EXPECT_EQ(err(ev), c.error);
    }
  }
}

// Every lower-case d tag in the given list is dropped and the builder's own d tag is put first.
// Other tags, including an upper-case D and repeated protect tags, keep their order and extra
// values. The content argument is carried over unchanged.
TEST(RepoAnnouncementWithTags, ReplacesIdTagsAndKeepsOrder) {
  std::vector<nostr::Tag> tags = {
      nostr::Tag{"d", "old"},
      nostr::Tag{"tessary-pruv-protect", "refs/heads/main", "push:admin"},
      nostr::Tag{"name", "N"},
      nostr::Tag{"d", "other"},
      nostr::Tag{"tessary-pruv-protect", "refs/tags/*", "no-delete"},
      nostr::Tag{"D", "kept"},
      nostr::Tag{"tessary-pruv-protect", "refs/**", "require-patch", "x"},
  };
  const auto ev = build_repo_announcement_with_tags("tessary", "free text", tags);
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(ev->kind, 30617);
  EXPECT_EQ(ev->content, "free text");
  EXPECT_EQ(tags_of(*ev),
            (TagList{{"d", "tessary"},
                     {"tessary-pruv-protect", "refs/heads/main", "push:admin"},
                     {"name", "N"},
                     {"tessary-pruv-protect", "refs/tags/*", "no-delete"},
                     {"D", "kept"},
                     {"tessary-pruv-protect", "refs/**", "require-patch", "x"}}));
}

TEST(RepoAnnouncementWithTags, ChecksId) {
  // Any leading dot is rejected even when more follows, and an empty id has its own message.
  EXPECT_EQ(err(build_repo_announcement_with_tags("..x", "", {})),
            invalid("repo_id must not start with a dot"));
  EXPECT_EQ(err(build_repo_announcement_with_tags("", "", {})),
            invalid("repo_id must not be empty"));
}
