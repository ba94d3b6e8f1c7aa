/*
 * Table-driven GoogleTest cases for the git ref protection parsers. RefPattern::parse turns a
 * 'refs/...' glob into literal, * and ** segments. parse_protection_tag and
 * parse_protection_tag_with_warnings read one tag's values (a pattern, then rule words) into a
 * rule plus warnings for unknown words. parse_protection_tags scans a whole tag list and uses only
 * tags named exactly tessary-pruv-protect. Errors nest level by level: a pattern failure surfaces
 * inside a rule error as 'invalid pattern: ...', and the PatternError stays reachable. The helpers
 * below reduce results to message strings or build prefixed tags, so the tables can compare plain
 * text.
 */
#include "tessary_pruv_core/git_perms.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary_pruv_sdk/repo.hpp"

using namespace tessary_pruv_core::git_perms;
using tessary_pruv_sdk::channel::MemberRole;

namespace {

using Seg = PatternSegment;

// Collapses a parse result into one string so success and failure compare alike; '<parsed>' marks
// a case that unexpectedly succeeded.
std::string pattern_error(std::string_view pattern) {
  const auto r = RefPattern::parse(pattern);
  return r ? std::string("<parsed>") : r.error().message();
}

std::string rule_error(const std::vector<std::string>& values) {
  const auto r = parse_protection_tag_with_warnings(values);
  return r ? std::string("<parsed>") : r.error().message();
}

// Prepends the tag name, so callers pass only the pattern and rule words, the same values vector
// the single-tag parsers take.
nostr::Tag protect(std::vector<std::string> values) {
  values.insert(values.begin(), "tessary-pruv-protect");
  return nostr::Tag(std::move(values));
}

// A valid pattern of exactly `n` bytes.
std::string pattern_of_len(std::size_t n) {
  // The prefix is 11 bytes, so n must be at least 11; pattern_of_len(257) appends 246 'x' to form
  // one literal segment.
  std::string p = "refs/heads/";
  p += std::string(n - p.size(), 'x');
  return p;
}

}  // namespace

TEST(RefPatternParse, Segments) {
  struct Case {
    std::string pattern;
    std::vector<Seg> segments;
  };
  // Text is kept verbatim, * and ** become their own segment kinds, and dots, underscores and
  // hyphens are allowed inside literals.
  const Case cases[] = {
      {"refs/heads/*", {Seg::literal("refs"), Seg::literal("heads"), Seg::star()}},
      {"refs/**", {Seg::literal("refs"), Seg::double_star()}},
      {"refs/heads/main", {Seg::literal("refs"), Seg::literal("heads"), Seg::literal("main")}},
      {"refs/tags/v1.2_rc-3", {Seg::literal("refs"), Seg::literal("tags"), Seg::literal("v1.2_rc-3")}},
      {"refs/*/*/**", {Seg::literal("refs"), Seg::star(), Seg::star(), Seg::double_star()}},
      {"refs/*/x/*/y/*", {Seg::literal("refs"), Seg::star(), Seg::literal("x"), Seg::star(),
                          Seg::literal("y"), Seg::star()}},
  };
  for (const auto& c : cases) {
    const auto r = RefPattern::parse(c.pattern);
    ASSERT_TRUE(r) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(r->text, c.pattern);
    EXPECT_EQ(r->segments, c.segments) << c.pattern;
  }
}

TEST(RefPatternParse, Errors) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  const Case cases[] = {
      {"", "pattern is empty"},
      {pattern_of_len(257), "pattern exceeds 256 chars"},
      // The length test comes before any segment is looked at.
      {"refs/" + std::string(252, '?'), "pattern exceeds 256 chars"},
      {"refs", "pattern must start with 'refs/'"},
      {"heads/main", "pattern must start with 'refs/'"},
      {"Refs/heads", "pattern must start with 'refs/'"},
      {"refs/", "invalid segment: \"\""},
      {"refs//main", "invalid segment: \"\""},
      {"refs/heads/", "invalid segment: \"\""},
      {"refs/**/main", "invalid segment: \"** must be the last segment\""},
      {"refs/heads/main*", "invalid segment: \"main*\""},
      {"refs/heads/ma?n", "invalid segment: \"ma?n\""},
      {"refs/heads/[ab]", "invalid segment: \"[ab]\""},
      {"refs/heads/***", "invalid segment: \"***\""},
      {"refs/heads/caf\u00e9", "invalid segment: \"caf\u00e9\""},
      {"refs/heads/a b", "invalid segment: \"a b\""},
      {"refs/heads/a\"b\\c", "invalid segment: \"a\\\"b\\\\c\""},
      {"refs/heads/a\tb\nc\rd", "invalid segment: \"a\\tb\\nc\\rd\""},
      {std::string("refs/heads/a\x01") + "b\x7f", "invalid segment: \"a\\u{1}b\\u{7f}\""},
      {"refs/heads/a\u0085", "invalid segment: \"a\\u{85}\""},
      {"refs/*/*/*/*", "pattern exceeds 3 wildcards"},
      // The fourth wildcard fails before the later invalid segment is seen.
      {"refs/*/*/*/**", "pattern exceeds 3 wildcards"},
      {"refs/*/*/*/*/bad!", "pattern exceeds 3 wildcards"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern_error(c.pattern), c.error) << c.pattern;
  }
}

// Exactly 256 bytes parses and 257 does not, and the failure is checked by kind (TooLong), not
// only by message.
TEST(RefPatternParse, LengthLimitInclusive) {
  const auto at = pattern_of_len(256);
  ASSERT_EQ(at.size(), 256u);
  EXPECT_TRUE(RefPattern::parse(at));
  EXPECT_EQ(RefPattern::parse(pattern_of_len(257)).error().kind(), PatternError::Kind::TooLong);
}

TEST(ProtectionTag, Words) {
  struct Case {
    std::vector<std::string> values;
    std::optional<MemberRole> push;
    bool no_force_push;
    bool no_delete;
    bool require_patch;
    std::vector<std::string> warnings;
  };
  // A lowercase push:<role> sets the push role. A later push:admin overrides push:member, while
  // push:owner is kept over a later push:member, so a repeat does not simply take the last one.
  // Flag words may repeat without a warning. Any other word, including an empty one, a wrong-case
  // flag or a bare 'push', is not an error but is returned as a warning in input order.
  const Case cases[] = {
      {{"refs/heads/main", "push:admin", "no-force-push", "no-delete", "require-patch"},
       MemberRole::Admin, true, true, true, {}},
      {{"refs/heads/main", "frobnicate"}, std::nullopt, false, false, false, {"frobnicate"}},
      {{"refs/heads/main", "push:member", "push:admin"}, MemberRole::Admin, false, false, false, {}},
      {{"refs/heads/main", "push:owner", "push:member"}, MemberRole::Owner, false, false, false, {}},
      {{"refs/heads/main", "push:member"}, MemberRole::Member, false, false, false, {}},
      {{"refs/tags/*", "no-delete", "no-delete", "", "NO-DELETE", "x"}, std::nullopt, false, true,
       false, {"", "NO-DELETE", "x"}},
      {{"refs/**", "require-patch", "push"}, std::nullopt, false, false, true, {"push"}},
  };
  for (const auto& c : cases) {
    const auto r = parse_protection_tag_with_warnings(c.values);
    ASSERT_TRUE(r) << c.values[1] << ": " << r.error().message();
    EXPECT_EQ(r->rule.pattern.text, c.values[0]);
    EXPECT_EQ(r->rule.push, c.push);
    EXPECT_EQ(r->rule.no_force_push, c.no_force_push);
    EXPECT_EQ(r->rule.no_delete, c.no_delete);
    EXPECT_EQ(r->rule.require_patch, c.require_patch);
    EXPECT_EQ(r->warnings, c.warnings);
    // The variant without warnings gives the same rule.
    EXPECT_EQ(parse_protection_tag(c.values).value(), r->rule);
  }
}

TEST(ProtectionTag, Errors) {
  struct Case {
    std::vector<std::string> values;
    std::string error;
  };
  // A tag needs a pattern and at least one word. A bad pattern is wrapped with 'invalid pattern:
  // '. The role must be exactly a known lowercase role: empty or space-padded roles fail, and an
  // invalid role still fails after earlier valid words.
  const Case cases[] = {
      {{}, "tessary-pruv-protect tag needs pattern + at least one rule"},
      {{"refs/heads/main"}, "tessary-pruv-protect tag needs pattern + at least one rule"},
      {{"heads/main", "no-delete"}, "invalid pattern: pattern must start with 'refs/'"},
      {{"refs/heads/bad seg", "no-delete"}, "invalid pattern: invalid segment: \"bad seg\""},
      {{"refs/heads/main", "push:Owner"}, "invalid role in push rule: \"Owner\""},
      {{"refs/heads/main", "push:guest"}, "invalid role in push rule: \"guest\""},
      {{"refs/heads/main", "push:bot"}, "invalid role in push rule: \"bot\""},
      {{"refs/heads/main", "push:"}, "invalid role in push rule: \"\""},
      {{"refs/heads/main", "push: admin"}, "invalid role in push rule: \" admin\""},
      {{"refs/heads/main", "no-delete", "push:admin", "push:root"},
       "invalid role in push rule: \"root\""},
  };
  // Both parser variants must fail with the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(rule_error(c.values), c.error);
    const auto plain = parse_protection_tag(c.values);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), c.error);
  }
  // 'refs/x/' ends in an empty segment; the rule error keeps the underlying PatternError so
  // callers can inspect its kind, not only the merged message.
  const auto bad = parse_protection_tag_with_warnings(std::vector<std::string>{"refs/x/", "a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RuleParseError::Kind::InvalidPattern);
  ASSERT_TRUE(bad.error().pattern_error());
  EXPECT_EQ(bad.error().pattern_error()->kind(), PatternError::Kind::InvalidSegment);
}

TEST(ProtectionTags, CollectsInTagOrderAndSkipsOthers) {
  // Other tags, an empty tag and a name differing only in case are skipped silently; warnings from
  // every matching tag are joined in tag order.
  const std::vector<nostr::Tag> tags = {
      nostr::Tag{"d", "repo"},
      protect({"refs/heads/main", "push:admin", "odd"}),
      nostr::Tag{},
      nostr::Tag{"Tessary-pruv-protect", "garbage"},
      nostr::Tag{"clone", "https://x"},
      protect({"refs/tags/*", "no-delete", "weird", "odder"}),
  };
  const auto r = parse_protection_tags(tags);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rules.size(), 2u);
  EXPECT_EQ(r->rules[0].pattern.text, "refs/heads/main");
  EXPECT_EQ(r->rules[0].push, MemberRole::Admin);
  EXPECT_EQ(r->rules[1].pattern.text, "refs/tags/*");
  EXPECT_TRUE(r->rules[1].no_delete);
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"odd", "weird", "odder"}));
}

// The interleaved 't' tags check that only protection tags count toward the 50-rule limit.
TEST(ProtectionTags, FiftyRulesLimit) {
  std::vector<nostr::Tag> tags;
  for (int i = 0; i < 50; ++i) {
    tags.push_back(protect({"refs/heads/b" + std::to_string(i), "no-delete"}));
    tags.push_back(nostr::Tag{"t", "not counted"});
  }
  const auto fifty = parse_protection_tags(tags);
  ASSERT_TRUE(fifty) << fifty.error().message();
  EXPECT_EQ(fifty->rules.size(), 50u);

  // A 51st valid rule fails the whole parse instead of being dropped.
  tags.push_back(protect({"refs/heads/valid", "no-delete"}));
  const auto fifty_one = parse_protection_tags(tags);
  ASSERT_FALSE(fifty_one);
  EXPECT_EQ(fifty_one.error().message(), "exceeds max 50 rules per repo");

  // An invalid tag within the fifty fails with its own error first.
  tags[10] = protect({"refs/heads/x"});
  // tags[10] is the sixth protection tag, since protection tags sit at even indices; its own error
  // is returned instead of the count error, so an earlier bad tag takes precedence over the limit.
  EXPECT_EQ(parse_protection_tags(tags).error().message(),
            "tessary-pruv-protect tag needs pattern + at least one rule");
}

// Rules written onto a republished announcement come back from its tags.
TEST(ProtectionTags, SurviveRepublishing) {
  // Builds a base announcement, appends two protection tags, then rebuilds from the full tag list;
  // parsing the result checks that the builder carries these tags through in order and that no
  // warnings arise.
  const auto first = tessary_pruv_sdk::builders::build_repo_announcement(
      "tessary", std::string("Tessary"), std::nullopt, {"https://git.example/t.git"}, std::nullopt,
      {});
  ASSERT_TRUE(first);
  auto tags = first->tags;
  tags.push_back(protect({"refs/heads/main", "push:owner", "no-force-push", "no-delete"}));
  tags.push_back(protect({"refs/heads/release/*", "require-patch"}));
  const auto again =
      tessary_pruv_sdk::builders::build_repo_announcement_with_tags("tessary", "", tags);
  ASSERT_TRUE(again);
  const auto parsed = parse_protection_tags(again->tags);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->rules.size(), 2u);
  EXPECT_EQ(parsed->rules[0].push, MemberRole::Owner);
  EXPECT_TRUE(parsed->rules[0].no_force_push && parsed->rules[0].no_delete);
  EXPECT_FALSE(parsed->rules[0].require_patch);
  EXPECT_EQ(parsed->rules[1].pattern.segments.back(), Seg::star());
  EXPECT_TRUE(parsed->rules[1].require_patch);
  EXPECT_TRUE(parsed->warnings.empty());
}
