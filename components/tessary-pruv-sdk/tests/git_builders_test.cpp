/*
 * Tests the git event builders for issues, patches, pull requests, pull request updates and
 * statuses. It also tests repo id and coordinate checks and the parsing of applied-patch
 * references. Most tests are tables in which an empty error text means the event must build. err()
 * turns a result into either "<built>" or the error message, so a mismatch prints what actually
 * happened. Several cases hold two invalid fields and expect one particular error, so the tables
 * fix the order of the checks as well as the order of the tags.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tessary_pruv_sdk/git.hpp"

using namespace tessary_pruv_sdk;
using namespace tessary_pruv_sdk::builders;

namespace {

using Texts = std::vector<std::string>;
using TagList = std::vector<Texts>;

// Uppercase owner passed through repo(); the builders are expected to lowercase it, giving kOwner.
const std::string kOwnerUpper(64, 'A');
const std::string kOwner(64, 'a');
// A recipient with one uppercase digit, so that lowercasing shows in the p tags.
const std::string kRecipient = std::string(63, 'b') + "C";
const std::string kRecipientLower = std::string(63, 'b') + "c";
const std::string kEventUpper = std::string(64, 'E');
const std::string kEventLower = std::string(64, 'e');
// A 40-digit commit id in uppercase; commit-type tags keep it as given.
const std::string kSha1Upper = std::string(40, 'F');
const std::string kSha256 = std::string(64, '1');
const std::string kSha1 = std::string(40, '2');
// The expected a tag value: kind 30617, the lowercased owner and the repo id, joined by colons.
const std::string kCoord = "30617:" + kOwner + ":tessary.core";

GitRepoCoord repo() { return {kOwnerUpper, "tessary.core"}; }

TagList tags_of(const nostr::UnsignedEvent& ev) {
  TagList out;
  for (const auto& t : ev.tags) out.push_back(t.values);
  return out;
}

// Gives "<built>" on success, so a comparison with an expected error still prints a readable
// mismatch.
std::string err(const BuildResult& r) {
  return r ? std::string("<built>") : r.error().message();
}

// Invalid-input messages carry this prefix; content-size errors do not.
std::string invalid(std::string_view text) { return "invalid input: " + std::string(text); }

}  // namespace

TEST(GitRepoId, Rules) {
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  // The length is checked before the characters, so 70 slashes report the length. A leading dot is
  // checked before '..', so ".." reports the dot. 64 characters is the most accepted, and
  // non-ASCII letters are refused.
  const Case cases[] = {
      {"tessary", ""},
      {"a.b_c-D9", ""},
      {std::string(64, 'r'), ""},
      {"", "repo_id must not be empty"},
      {std::string(65, 'r'), "repo_id exceeds 64 characters (got 65)"},
      {std::string(70, '/'), "repo_id exceeds 64 characters (got 70)"},
      {"a/b", "repo_id may only contain [a-zA-Z0-9._-]"},
      {"caf\u00e9", "repo_id may only contain [a-zA-Z0-9._-]"},
      {"a b", "repo_id may only contain [a-zA-Z0-9._-]"},
      {".hidden", "repo_id must not start with a dot"},
      {"..", "repo_id must not start with a dot"},
      {"a..b", "repo_id must not contain '..'"},
      {"ab..", "repo_id must not contain '..'"},
  };
  for (const auto& c : cases) {
    const auto r = check_repo_id(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().kind(), SdkError::Kind::InvalidInput);
      EXPECT_EQ(r.error().detail(), c.error) << c.id;
    }
  }
}

TEST(GitRepoCoordTest, LowercasesOwnerAndChecksOwnerFirst) {
  EXPECT_EQ(repo().to_a_tag_value().value(), kCoord);
  // Both parts are invalid, but the owner error is reported, so the owner is checked first.
  const auto bad_both = GitRepoCoord{"xyz", ".bad"}.to_a_tag_value();
  ASSERT_FALSE(bad_both);
  EXPECT_EQ(bad_both.error().message(), invalid("repo owner must be a 64-character hex pubkey"));
  const auto bad_id = GitRepoCoord{kOwner, "a/b"}.to_a_tag_value();
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().detail(), "repo_id may only contain [a-zA-Z0-9._-]");
}

TEST(GitIssue, TagOrder) {
  GitIssueMeta meta{{kRecipient}, {"bug", "", "UI"}};
  // The tag order is coordinate, owner p, lowercased recipient p, subject, then one t tag per
  // label in order, including the empty label. The body becomes the content unchanged, and the
  // kind is 1621.
  const auto ev = build_git_issue(repo(), "Crash on start", "steps...", meta);
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(ev->kind, 1621);
  EXPECT_EQ(ev->content, "steps...");
  EXPECT_EQ(tags_of(*ev), (TagList{{"a", kCoord},
                                   {"p", kOwner},
                                   {"p", kRecipientLower},
                                   {"subject", "Crash on start"},
                                   {"t", "bug"},
                                   {"t", ""},
                                   {"t", "UI"}}));
}

TEST(GitIssue, LimitsAndErrorOrder) {
  std::string three_byte;
  // Each euro sign is three UTF-8 bytes, so 100 of them make 300 bytes and exceed the 256 limit,
  // which counts bytes.
  for (int i = 0; i < 100; ++i) three_byte += "\u20ac";  // 300 bytes
  struct Case {
    const char* label;
    std::string subject;
    std::string content;
    GitRepoCoord coord;
    GitIssueMeta meta;
    std::string error;  // empty: accepted
  };
  // Limits are inclusive, so 256 subject bytes and 65536 content bytes pass. The order cases show
  // that the content size is checked before the subject, subject emptiness before the coordinate,
  // and the coordinate before the recipients.
  const Case cases[] = {
      {"subject at limit", std::string(256, 's'), "", repo(), {}, ""},
      {"content at limit", "s", std::string(65536, 'c'), repo(), {}, ""},
      {"subject one past", std::string(257, 's'), "", repo(), {},
       invalid("subject exceeds 256 characters (got 257)")},
      {"subject counted in bytes", three_byte, "", repo(), {},
       invalid("subject exceeds 256 characters (got 300)")},
      {"content one past, before subject", "", std::string(65537, 'c'), repo(), {},
       "content exceeds maximum size of 65536 bytes (got 65537)"},
      {"empty subject before coordinate", "", "", GitRepoCoord{"x", "y"}, {},
       invalid("subject must not be empty")},
      {"coordinate before recipients", "s", "", GitRepoCoord{kOwner, ""}, {{"bad"}, {}},
       invalid("repo_id must not be empty")},
      {"bad recipient", "s", "", repo(), {{kRecipient, "nothex"}, {}},
       invalid("recipient must be a 64-character hex pubkey")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto ev = build_git_issue(c.coord, c.subject, c.content, c.meta);
    if (c.error.empty()) {
      EXPECT_TRUE(ev) << err(ev);
    } else {
      EXPECT_EQ(err(ev), c.error);
    }
  }
}

TEST(GitPatch, AllTagsInOrder) {
  // Every optional field is set so the full tag order can be checked; commit_pgp_sig is empty to
  // show that an empty value is still written.
  GitPatchMeta meta;
  meta.euc = kSha1Upper;
  meta.recipients = {kRecipient};
  meta.reply_to = kEventUpper;
  meta.root = true;
  meta.commit = kSha1Upper;
  meta.parent_commit = kSha256;
  meta.commit_pgp_sig = "";
  meta.committer = GitCommitter{"Ann", "ann@example.org", "1700000000", "-120"};
  const auto ev = build_git_patch(repo(), "diff --git a/x b/x\n", meta);
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(ev->kind, 1617);
  EXPECT_EQ(ev->content, "diff --git a/x b/x\n");
  // euc becomes an r tag marked euc right after the coordinate, and reply_to is lowercased into a
  // reply e tag. commit keeps its case and is repeated as a plain r tag. The committer tag carries
  // name, email, time and offset as given, and the kind is 1617.
  EXPECT_EQ(tags_of(*ev), (TagList{{"a", kCoord},
                                   {"r", kSha1Upper, "euc"},
                                   {"p", kOwner},
                                   {"p", kRecipientLower},
                                   {"e", kEventLower, "", "reply"},
                                   {"t", "root"},
                                   {"commit", kSha1Upper},
                                   {"r", kSha1Upper},
                                   {"parent-commit", kSha256},
                                   {"commit-pgp-sig", ""},
                                   {"committer", "Ann", "ann@example.org", "1700000000", "-120"}}));
}

TEST(GitPatch, MinimalAndRevision) {
  const auto plain = build_git_patch(repo(), "x", {});
  ASSERT_TRUE(plain) << err(plain);
  // With no metadata only the coordinate and owner tags appear; root_revision adds a t
  // root-revision tag after them.
  EXPECT_EQ(tags_of(*plain), (TagList{{"a", kCoord}, {"p", kOwner}}));

  GitPatchMeta meta;
  meta.root_revision = true;
  const auto revision = build_git_patch(repo(), "x", meta);
  ASSERT_TRUE(revision) << err(revision);
  EXPECT_EQ(tags_of(*revision), (TagList{{"a", kCoord}, {"p", kOwner}, {"t", "root-revision"}}));
}

TEST(GitPatch, LimitsAndErrors) {
  const std::string empty_patch =
      invalid("patch content must not be empty \u2014 refusing to publish an unappliable patch");
  GitPatchMeta both;
  both.root = both.root_revision = true;
  GitPatchMeta bad_commit;
  bad_commit.commit = std::string(41, 'a');
  GitPatchMeta bad_parent;
  bad_parent.parent_commit = "abc";
  GitPatchMeta bad_reply;
  bad_reply.reply_to = kSha1;
  GitPatchMeta bad_euc;
  bad_euc.euc = "zz";
  struct Case {
    const char* label;
    std::string content;
    GitPatchMeta meta;
    std::string error;
  };
  // The patch limit is 61440 bytes, lower than the 65536 content limit of the other builders.
  // Content made only of white space, including an ideographic space, counts as empty.
  const Case cases[] = {
      {"at the patch limit", std::string(61440, 'x'), {}, ""},
      {"one past the patch limit", std::string(61441, 'x'), {},
       "content exceeds maximum size of 61440 bytes (got 61441)"},
      {"white space only, limit not reached", " \n\t\u3000\n", {}, empty_patch},
      {"empty", "", {}, empty_patch},
      {"both series flags", "x", both, invalid("patch cannot be both --root and --root-revision")},
      {"41-digit commit", "x", bad_commit,
       invalid("commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id "
               "(got \"" + std::string(41, 'a') + "\")")},
      {"short parent", "x", bad_parent,
       invalid("parent_commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex "
               "commit id (got \"abc\")")},
      {"reply_to not an event id", "x", bad_reply,
       invalid("reply_to must be a 64-character hex string")},
      {"bad euc", "x", bad_euc,
       invalid("euc must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id "
               "(got \"zz\")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto ev = build_git_patch(repo(), c.content, c.meta);
    if (c.error.empty()) {
      EXPECT_TRUE(ev) << err(ev);
    } else {
      EXPECT_EQ(err(ev), c.error);
    }
  }
  // The white-space test runs before the size test.
  EXPECT_EQ(err(build_git_patch(repo(), std::string(70000, ' '), {})), empty_patch);
}

TEST(GitPullRequest, AllTagsInOrder) {
  GitPullRequestMeta meta;
  meta.subject = "Add widgets";
  meta.euc = kSha1Upper;
  meta.recipients = {kRecipient};
  meta.labels = {"feature"};
  meta.commit = kSha1Upper;
  // Clone URLs are kept verbatim with no scheme check, so ssh and scp-style forms pass.
  meta.clone_urls = {"https://a.example/r.git", "ssh://b", "git@c:r"};
  meta.branch_name = "feature/widgets";
  meta.merge_base = kSha256;
  meta.revision_of = kEventUpper;
  const auto ev = build_git_pull_request(repo(), "body", meta);
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(ev->kind, 1618);
  EXPECT_EQ(ev->content, "body");
  // Pull requests write the commit as a c tag rather than a commit tag and the euc as an unmarked
  // r tag. All clone URLs go in one tag, and revision_of is written last as a lowercased e tag.
  // The kind is 1618.
  EXPECT_EQ(tags_of(*ev),
            (TagList{{"a", kCoord},
                     {"r", kSha1Upper},
                     {"p", kOwner},
                     {"p", kRecipientLower},
                     {"subject", "Add widgets"},
                     {"t", "feature"},
                     {"c", kSha1Upper},
                     {"clone", "https://a.example/r.git", "ssh://b", "git@c:r"},
                     {"branch-name", "feature/widgets"},
                     {"merge-base", kSha256},
                     {"e", kEventLower}}));
}

TEST(GitPullRequest, Errors) {
  // A minimal valid request has a subject, a 40-digit commit and one clone URL; each case changes
  // one or two fields.
  auto base = [] {
    GitPullRequestMeta m;
    m.subject = "s";
    m.commit = kSha1;
    m.clone_urls = {"u"};
    return m;
  };
  const auto no_clone_msg =
      invalid("a pull request needs at least one --clone url where the tip commit can be fetched");
  struct Case {
    const char* label;
    GitPullRequestMeta meta;
    std::string content;
    GitRepoCoord coord;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"minimal", base(), "", repo(), ""});
  {
    auto m = base();
    m.clone_urls.clear();
    cases.push_back({"no clone url", m, "", repo(), no_clone_msg});
  }
  {
    auto m = base();
    m.clone_urls.clear();
    // The coordinate is invalid too, yet the clone error wins, so the clone list is checked before
    // the coordinate.
    cases.push_back({"clone checked before coordinate", m, "", GitRepoCoord{"x", "y"}, no_clone_msg});
  }
  {
    auto m = base();
    m.commit = "";
    m.clone_urls.clear();
    // An empty commit together with no clone URL reports the commit, so the commit is checked
    // before the clone list.
    cases.push_back({"commit before clone", m, "", repo(),
                     invalid("commit must be a full 40-character (SHA-1) or 64-character (SHA-256) "
                             "hex commit id (got \"\")")});
  }
  {
    auto m = base();
    m.subject = std::string(257, 's');
    cases.push_back({"subject", m, "", repo(), invalid("subject exceeds 256 characters (got 257)")});
  }
  cases.push_back({"content", base(), std::string(65537, 'c'), repo(),
                   "content exceeds maximum size of 65536 bytes (got 65537)"});
  cases.push_back({"content at limit", base(), std::string(65536, 'c'), repo(), ""});
  {
    auto m = base();
    // A 50-digit merge base is neither 40 nor 64 digits long.
    m.merge_base = kEventLower.substr(0, 50);
    cases.push_back({"merge base", m, "", repo(),
                     invalid("merge_base must be a full 40-character (SHA-1) or 64-character "
                             "(SHA-256) hex commit id (got \"" +
                             kEventLower.substr(0, 50) + "\")")});
  }
  {
    auto m = base();
    // revision_of must be an event id, so a 40-digit commit id is refused.
    m.revision_of = kSha1;
    cases.push_back(
        {"revision_of", m, "", repo(), invalid("revision_of must be a 64-character hex string")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto ev = build_git_pull_request(c.coord, c.content, c.meta);
    if (c.error.empty()) {
      EXPECT_TRUE(ev) << err(ev);
    } else {
      EXPECT_EQ(err(ev), c.error);
    }
  }
}

TEST(GitPrUpdate, AllTagsInOrder) {
  GitPrUpdateMeta meta;
  meta.pr_event = kEventUpper;
  meta.pr_author = kRecipient;
  meta.commit = kSha256;
  meta.clone_urls = {"https://a", "https://b"};
  meta.euc = kSha1Upper;
  meta.recipients = {kRecipient};
  meta.merge_base = kSha1Upper;
  const auto ev = build_git_pr_update(repo(), "", meta);
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(ev->kind, 1619);
  // Updates refer to the pull request with uppercase E and P tags whose values are lowercased.
  // These are followed by c, the clone tag and merge-base, and no subject is written. The kind is
  // 1619.
  EXPECT_EQ(tags_of(*ev), (TagList{{"a", kCoord},
                                   {"r", kSha1Upper},
                                   {"p", kOwner},
                                   {"p", kRecipientLower},
                                   {"E", kEventLower},
                                   {"P", kRecipientLower},
                                   {"c", kSha256},
                                   {"clone", "https://a", "https://b"},
                                   {"merge-base", kSha1Upper}}));
}

TEST(GitPrUpdate, Errors) {
  auto base = [] {
    GitPrUpdateMeta m;
    // A valid update: lowercase event id and author, a 40-digit commit and one clone URL.
    m.pr_event = kEventLower;
    m.pr_author = kOwner;
    m.commit = kSha1;
    m.clone_urls = {"u"};
    return m;
  };
  struct Case {
    const char* label;
    GitPrUpdateMeta meta;
    std::string error;
  };
  std::vector<Case> cases;
  {
    auto m = base();
    m.clone_urls.clear();
    cases.push_back({"no clone", m,
                     invalid("a pull request update needs at least one --clone url where the tip "
                             "commit can be fetched")});
  }
  {
    auto m = base();
    // pr_event and pr_author are both invalid, and pr_event is reported. The next case shows that
    // pr_author is checked before commit.
    m.pr_event = "x";
    m.pr_author = "y";
    cases.push_back({"pr_event first", m, invalid("pr_event must be a 64-character hex string")});
  }
  {
    auto m = base();
    m.pr_author = "y";
    m.commit = "z";
    cases.push_back(
        {"pr_author before commit", m, invalid("pr_author must be a 64-character hex pubkey")});
  }
  {
    auto m = base();
    // A valid first recipient does not rescue an invalid second one.
    m.recipients = {kOwner, "q"};
    cases.push_back({"recipient", m, invalid("recipient must be a 64-character hex pubkey")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(err(build_git_pr_update(repo(), "", c.meta)), c.error);
  }
}

TEST(GitStatusBuilder, KindsAndMinimalApplied) {
  // Each status maps to its own kind. With only root_event set, the single tag is a lowercased
  // root e tag, and the content is kept.
  const std::pair<GitStatus, std::uint16_t> kinds[] = {
      {GitStatus::Open, 1630}, {GitStatus::Applied, 1631}, {GitStatus::Closed, 1632},
      {GitStatus::Draft, 1633}};
  GitStatusMeta meta;
  meta.root_event = kEventUpper;
  for (const auto& [status, kind] : kinds) {
    const auto ev = build_git_status(status, "note", meta);
    ASSERT_TRUE(ev) << err(ev);
    EXPECT_EQ(ev->kind, kind);
    EXPECT_EQ(ev->content, "note");
    EXPECT_EQ(tags_of(*ev), (TagList{{"e", kEventLower, "", "root"}}));
  }
}

TEST(GitStatusBuilder, AppliedWithEverything) {
  GitStatusMeta meta;
  meta.root_event = kEventLower;
  meta.accepted_revision_root = kEventUpper;
  meta.recipients = {kRecipient};
  meta.repo = repo();
  meta.euc = kSha1Upper;
  // Applied patch refs give q tags whose optional relay and pubkey slots are written only when
  // present, with the pubkey lowercased.
  meta.applied_patches = {
      GitAppliedPatchRef{std::string(64, '3'), std::nullopt, std::nullopt},
      GitAppliedPatchRef{std::string(64, '4'), "wss://relay.example:7777", std::nullopt},
      GitAppliedPatchRef{std::string(64, '5'), "wss://r", kOwnerUpper},
  };
  meta.merge_commit = kSha1Upper;
  meta.applied_as_commits = {kSha1, kSha256};
  const auto ev = build_git_status(GitStatus::Applied, "", meta);
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(ev->kind, 1631);
  // The order is root e, the accepted revision as a reply e, recipients, then the coordinate
  // without an owner p. After that come the euc r, the q tags, merge-commit followed by its r tag,
  // and applied-as-commits followed by one r tag per commit.
  EXPECT_EQ(tags_of(*ev), (TagList{{"e", kEventLower, "", "root"},
                                   {"e", kEventLower, "", "reply"},
                                   {"p", kRecipientLower},
                                   {"a", kCoord},
                                   {"r", kSha1Upper},
                                   {"q", std::string(64, '3')},
                                   {"q", std::string(64, '4'), "wss://relay.example:7777"},
                                   {"q", std::string(64, '5'), "wss://r", kOwner},
                                   {"merge-commit", kSha1Upper},
                                   {"r", kSha1Upper},
                                   {"applied-as-commits", kSha1, kSha256},
                                   {"r", kSha1},
                                   {"r", kSha256}}));
}

TEST(GitStatusBuilder, Errors) {
  // merge_commit, applied_patches and applied_as_commits are refused with this message for every
  // status except Applied.
  const auto only_merged = invalid(
      "applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status");
  auto base = [] {
    GitStatusMeta m;
    m.root_event = kEventLower;
    return m;
  };
  struct Case {
    const char* label;
    GitStatus status;
    GitStatusMeta meta;
    std::string content;
    std::string error;
  };
  std::vector<Case> cases;
  {
    auto m = base();
    m.merge_commit = kSha1;
    cases.push_back({"open with merge commit", GitStatus::Open, m, "", only_merged});
  }
  {
    auto m = base();
    m.applied_patches = {GitAppliedPatchRef{kEventLower, std::nullopt, std::nullopt}};
    cases.push_back({"closed with applied patch", GitStatus::Closed, m, "", only_merged});
  }
  {
    auto m = base();
    m.applied_as_commits = {kSha1};
    cases.push_back({"draft with applied-as", GitStatus::Draft, m, "", only_merged});
  }
  {
    auto m = base();
    // A pubkey hint without a relay hint is refused.
    m.applied_patches = {GitAppliedPatchRef{kEventLower, std::nullopt, kOwner}};
    cases.push_back({"key without relay hint", GitStatus::Applied, m, "",
                     invalid("applied_patch pubkey hint requires a relay-url hint")});
  }
  {
    auto m = base();
    // The id is invalid and the key lacks a relay hint. The id error is reported, so the id is
    // checked before the hint rule.
    m.applied_patches = {GitAppliedPatchRef{"nope", std::nullopt, kOwner}};
    cases.push_back({"patch id checked first", GitStatus::Applied, m, "",
                     invalid("applied_patch must be a 64-character hex string")});
  }
  {
    auto m = base();
    m.applied_patches = {GitAppliedPatchRef{kEventLower, "wss://r", "short"}};
    cases.push_back({"bad patch key", GitStatus::Applied, m, "",
                     invalid("applied_patch pubkey must be a 64-character hex pubkey")});
  }
  {
    auto m = base();
    // Each applied-as commit is checked, so a valid first entry does not rescue an invalid second.
    m.applied_as_commits = {kSha1, "bad"};
    cases.push_back({"second applied-as invalid", GitStatus::Applied, m, "",
                     invalid("applied_as_commit must be a full 40-character (SHA-1) or "
                             "64-character (SHA-256) hex commit id (got \"bad\")")});
  }
  {
    auto m = base();
    // root_event is required; an empty one is refused like any non-hex value.
    m.root_event = "";
    cases.push_back({"root event", GitStatus::Open, m, "",
                     invalid("root_event must be a 64-character hex string")});
  }
  {
    auto m = base();
    m.accepted_revision_root = "x";
    cases.push_back({"accepted revision", GitStatus::Closed, m, "",
                     invalid("accepted_revision_root must be a 64-character hex string")});
  }
  {
    auto m = base();
    m.repo = GitRepoCoord{kOwner, ".x"};
    cases.push_back(
        {"repo coordinate", GitStatus::Open, m, "", invalid("repo_id must not start with a dot")});
  }
  // Status content shares the 65536-byte content limit.
  cases.push_back({"content at limit", GitStatus::Open, base(), std::string(65536, 'c'), ""});
  cases.push_back({"content one past", GitStatus::Open, base(), std::string(65537, 'c'),
                   "content exceeds maximum size of 65536 bytes (got 65537)"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto ev = build_git_status(c.status, c.content, c.meta);
    if (c.error.empty()) {
      EXPECT_TRUE(ev) << err(ev);
    } else {
      EXPECT_EQ(err(ev), c.error);
    }
  }
}

TEST(GitStatusBuilder, RepoAddsNoOwnerTag) {
  auto m = GitStatusMeta{};
  m.root_event = kEventLower;
  m.repo = repo();
  // Unlike issues and patches, a status with repo set adds only the a tag and no owner p tag.
  const auto ev = build_git_status(GitStatus::Closed, "", m);
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(tags_of(*ev), (TagList{{"e", kEventLower, "", "root"}, {"a", kCoord}}));
}

TEST(GitAppliedPatchRefParse, Forms) {
  const std::string key_upper = std::string(64, 'D');
  const std::string key_lower = std::string(64, 'd');
  struct Case {
    std::string text;
    GitAppliedPatchRef expected;
  };
  // parse splits the text at the first colon into an id and a relay hint. A final colon followed
  // by exactly 64 hex digits becomes the lowercased pubkey hint, while 63 or 65 digits stay part
  // of the relay text. A key placed right after the first colon is read as relay text. Text with
  // no colon gives only the id, and "abc:" gives an empty relay hint.
  const Case cases[] = {
      {"abc", {"abc", std::nullopt, std::nullopt}},
      {"", {"", std::nullopt, std::nullopt}},
      {"abc:", {"abc", "", std::nullopt}},
      {"abc:wss://relay.example:7777", {"abc", "wss://relay.example:7777", std::nullopt}},
      {"abc:wss://relay.example:7777:" + key_upper, {"abc", "wss://relay.example:7777", key_lower}},
      {"abc:wss://r:" + key_lower.substr(1), {"abc", "wss://r:" + key_lower.substr(1), std::nullopt}},
      {"abc:wss://r:" + key_lower + "0", {"abc", "wss://r:" + key_lower + "0", std::nullopt}},
      {"abc::" + key_lower, {"abc", "", key_lower}},
      {"abc:" + key_lower, {"abc", key_lower, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GitAppliedPatchRef::parse(c.text), c.expected) << c.text;
  }
}

// The owner signing an event about their own repository: signing drops the
// owner's `p` tag, recipients stay.
TEST(GitBuildersSigning, OwnerTagDroppedWhenOwnerSigns) {
  const auto owner = nostr::Keys::generate();
  std::string owner_hex = owner.public_key().to_hex();
  // Uppercasing the owner key shows that the builder lowercases it before writing the owner p tag
  // at index 1.
  for (auto& c : owner_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const GitRepoCoord coord{owner_hex, "tessary"};
  GitIssueMeta meta{{kRecipient}, {}};
  const auto issue = build_git_issue(coord, "s", "", meta);
  ASSERT_TRUE(issue) << err(issue);
  ASSERT_EQ(issue->tags[1].values, (Texts{"p", owner.public_key().to_hex()}));

  // The owner's p tag is removed when the owner signs, and the signature still verifies over the
  // shortened tag list.
  const auto signed_by_owner = nostr::sign_event(*issue, owner, 1700000000);
  TagList p_tags;
  for (const auto& t : signed_by_owner.tags) {
    if (t.name() == "p") p_tags.push_back(t.values);
  }
  EXPECT_EQ(p_tags, (TagList{{"p", kRecipientLower}}));
  EXPECT_TRUE(signed_by_owner.verify());

  // Signing with any other key keeps every tag.
  const auto signed_by_other = nostr::sign_event(*issue, nostr::Keys::generate(), 1700000000);
  EXPECT_EQ(signed_by_other.tags.size(), issue->tags.size());
}
