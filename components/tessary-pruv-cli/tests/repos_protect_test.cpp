// The pure parts of the repository commands: judging write answers, reading
// query answers and rewriting an announcement for a rule change.
#include <gtest/gtest.h>

#include <limits>

#include "nostr/event.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/repos.hpp"

namespace tessary_pruv_cli::commands::repos {
namespace {

using platform::json;

nostr::Event announcement(std::vector<nostr::Tag> tags, std::int64_t created_at = 100, std::string content = {}) {
  static const nostr::Keys keys = nostr::Keys::generate();
  nostr::UnsignedEvent u;
  u.kind = 30617;
  u.tags = std::move(tags);
  u.content = std::move(content);
  return nostr::sign_event(u, keys, created_at);
}

TEST(ReposWriteAnswer, JudgedByAcceptedAndMessage) {
  struct Case {
    const char* body;
    CliError::Kind kind;  // Other with an empty message means success
    std::string text;
  } cases[] = {
      {R"({"accepted":true})", CliError::Kind::Other, R"({"accepted":true,"event_id":"","message":""})"},
      {R"({"accepted":true,"event_id":"e","message":"duplicated"})", CliError::Kind::Other,
       R"({"accepted":true,"event_id":"e","message":"duplicated"})"},
      {R"({"accepted":true,"message":"Duplicate"})", CliError::Kind::Other,
       R"({"accepted":true,"event_id":"","message":"Duplicate"})"},
      {R"({"accepted":true,"message":"duplicate"})", CliError::Kind::Conflict,
       "repository changed concurrently; fetch the latest rules and retry"},
      {R"({"accepted":true,"message":"duplicate: newer version"})", CliError::Kind::Conflict,
       "repository changed concurrently; fetch the latest rules and retry"},
      {R"({"accepted":false})", CliError::Kind::Other, "relay rejected event: "},
      {R"({"accepted":"true","message":"no"})", CliError::Kind::Other, "relay rejected event: no"},
  };
  for (const auto& c : cases) {
    auto judged = validate_write_response(c.body);
    bool success = c.kind == CliError::Kind::Other && c.text.starts_with("{");
    if (success) {
      ASSERT_TRUE(judged.has_value()) << c.body;
      EXPECT_EQ(*judged, c.text);
    } else {
      ASSERT_FALSE(judged.has_value()) << c.body;
      EXPECT_EQ(judged.error().kind(), c.kind) << c.body;
      EXPECT_EQ(judged.error().message(), c.text);
    }
  }
  auto not_json = validate_write_response("<html>");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message().starts_with("relay response is not JSON: ")) << not_json.error().message();
  EXPECT_TRUE(not_json.error().message().ends_with(" (<html>)"));
}

TEST(ReposParseEvents, ArrayOfEventsOrAFixedPrefix) {
  auto e = announcement({{"d", "x"}});
  auto events = parse_events("[" + e.to_json() + "," + e.to_json() + "]");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 2u);
  for (const char* bad : {"{}", "nope", R"([{"id":1}])"}) {
    auto r = parse_events(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), CliError::Kind::Other);
    EXPECT_TRUE(r.error().message().starts_with("failed to parse relay response: ")) << r.error().message();
  }
}

TEST(ReposProtection, TagWordsInFixedOrder) {
  auto all = build_protection_tag("refs/heads/*", "member", true, true, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->values, (std::vector<std::string>{"tessary-pruv-protect", "refs/heads/*", "push:member", "no-force-push",
                                                   "no-delete", "require-patch"}));
  auto push_only = build_protection_tag("refs/heads/main", "member", false, false, false);
  ASSERT_TRUE(push_only);
  EXPECT_EQ(push_only->values.size(), 3u);
}

TEST(ReposProtection, EmptyListing) {
  auto doc = protection_rules_json(announcement({{"name", "n"}, {"d", "r"}}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(platform::dump(*doc), R"({"protections":[],"repo_id":"r","unknown_rules":[],"validation_error":null})");
  auto no_d = protection_rules_json(announcement({{"d"}}));
  ASSERT_FALSE(no_d);
  EXPECT_EQ(no_d.error().message(), "repository announcement is missing its d tag");
}

TEST(ReposProtection, UpdateRefusals) {
  using Change = ProtectionChange;
  auto replace = [](std::vector<std::string> v) { return Change{Change::Replace{nostr::Tag(std::move(v))}}; };
  auto remove = [](std::string p) { return Change{Change::Remove{std::move(p)}}; };
  struct Case {
    nostr::Event current;
    Change change;
    CliError::Kind kind;
    std::string message;
  } cases[] = {
      {announcement({{"name", "x"}}), remove("refs/heads/x"), CliError::Kind::Other,
       "repository announcement is missing its d tag"},
      {announcement({{"d", "r"}}), replace({"other", "refs/heads/x", "no-delete"}), CliError::Kind::Other,
       "replacement is not a protection tag"},
      {announcement({{"d", "r"}}), remove("heads/x"), CliError::Kind::User,
       "invalid ref pattern: pattern must start with 'refs/'"},
      // A stored tag with a bad pattern blocks even the removal of another.
      {announcement({{"d", "r"}, {"tessary-pruv-protect", "heads/x", "no-delete"},
                     {"tessary-pruv-protect", "refs/heads/y", "no-delete"}}),
       remove("refs/heads/y"), CliError::Kind::Other,
       "repository contains invalid protection rules; refusing update: invalid pattern: pattern must start with 'refs/'"},
      {announcement({{"d", "r"}}, std::numeric_limits<std::int64_t>::max()),
       replace({"tessary-pruv-protect", "refs/heads/x", "no-delete"}), CliError::Kind::Other,
       "repository timestamp cannot be advanced"},
      {announcement({{"d", ".bad"}}), replace({"tessary-pruv-protect", "refs/heads/x", "no-delete"}),
       CliError::Kind::Other, "failed to build repository update: invalid input: repo_id must not start with a dot"},
  };
  for (const auto& c : cases) {
    auto r = build_updated_repo_announcement(c.current, c.change);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ReposProtection, UpdateKeepsOtherTagsAndContent) {
  const std::int64_t before = nostr::unix_now();
  auto current = announcement({{"name", "n"},
                               {"tessary-pruv-protect", "refs/heads/x", "no-delete"},
                               {},
                               {"d", "r"},
                               {"auth", "a", "", "s"},
                               {"tessary-pruv-protect"},
                               {"tessary-pruv-protect", "refs/heads/x", "require-patch"}},
                              41, "kept content");
  // The bare protection tag without a pattern does not parse, so only a
  // list without it can be rewritten; drop it and retry with the rest.
  auto blocked = build_updated_repo_announcement(current, {ProtectionChange::Remove{"refs/heads/x"}});
  ASSERT_FALSE(blocked);
  current.tags.erase(current.tags.begin() + 5);
  auto r = build_updated_repo_announcement(current, {ProtectionChange::Remove{"refs/heads/x"}});
  ASSERT_TRUE(r) << r.error().message();
  // Stored long ago: dated now. Stored ahead of the clock: one second later.
  EXPECT_GE(r->created_at, before);
  current.created_at = before + 1000;
  EXPECT_EQ(build_updated_repo_announcement(current, {ProtectionChange::Remove{"refs/heads/x"}})->created_at,
            before + 1001);
  EXPECT_EQ(r->event.content, "kept content");
  EXPECT_EQ(r->event.tags, (std::vector<nostr::Tag>{{"d", "r"}, {"name", "n"}, nostr::Tag{}}));
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::repos
