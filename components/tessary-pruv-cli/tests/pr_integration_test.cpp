// Pull requests, their updates and their status against the dev relay.
#include "repos_collab_fixture.hpp"

namespace tessary_pruv_cli::collab_test {
namespace {

// tip and euc have the 40-character commit length and base the 64-character one; owner and
// reviewer are fresh keys for each test.
class IntegrationPr : public CollabFixture {
 protected:
  std::string owner = nostr::Keys::generate().public_key().to_hex();
  std::string reviewer = nostr::Keys::generate().public_key().to_hex();
  std::string tip = std::string(40, 'a');
  std::string base = std::string(64, 'b');
  std::string euc = std::string(40, 'c');
};

TEST_F(IntegrationPr, OpenUpdateGetAndList) {
  // An uppercase revision id, expected lowercase in the e tag.
  std::string revised(64, 'E');
  // Inputs mix case and repeats: the uppercase owner becomes lowercase in the repo address and p
  // tag, --title stands in for --subject, the two --clone values, one empty, share a single clone
  // tag, and the commit id keeps its case in the c tag.
  auto opened = run({"pr", "open", "--repo-owner", hex_upper(owner), "--repo-id", "myrepo", "--title", "Fix bug",
                     "--body-file", "-", "--commit", hex_upper(tip), "--clone", "https://h/x.git", "--clone", "",
                     "--branch-name", "fix-bug", "--merge-base", base, "--euc", euc, "--label", "bug", "--label", "ui",
                     "--to", hex_upper(reviewer), "--to", owner, "--revision-of", revised},
                    "  body with blanks\n");
  ASSERT_EQ(opened.code, 0) << opened.err;
  json pr = last_posted();
  EXPECT_EQ(pr["kind"], 1618);
  EXPECT_EQ(pr["content"], "  body with blanks\n");
  // Tag order: repo address, euc r tag, the owner's p tag then recipients lowercased with owner
  // repeated, subject, labels as t tags, tip, clone, branch, merge base, and the revised event as
  // an e tag.
  EXPECT_EQ(tags_of(pr), json::parse(R"([["a","30617:)" + owner + R"(:myrepo"],["r",")" + euc + R"("],["p",")" + owner +
                                     R"("],["p",")" + reviewer + R"("],["p",")" + owner +
                                     R"("],["subject","Fix bug"],["t","bug"],["t","ui"],["c",")" + hex_upper(tip) +
                                     R"("],["clone","https://h/x.git",""],["branch-name","fix-bug"],["merge-base",")" +
                                     base + R"("],["e",")" + std::string(64, 'e') + R"("]])"));
  // The event id comes from the command's output and is reused for the update and the queries.
  std::string id = json::parse(opened.out)["event_id"];
  EXPECT_EQ(opened.out, R"({"accepted":true,"event_id":")" + id + R"(","message":""})" "\n");

  // The update refers to the pull request with an E tag and to its author with a P tag, the author
  // given uppercase and expected lowercase.
  auto updated = run({"pr", "update", "--repo-owner", owner, "--repo-id", "myrepo", "--pr", id, "--pr-author",
                      hex_upper(me()), "--commit", std::string(64, 'd'), "--clone", "https://h/x.git", "--body", "-",
                      "--euc", euc},
                     "rebased");
  ASSERT_EQ(updated.code, 0) << updated.err;
  json update = last_posted();
  EXPECT_EQ(update["kind"], 1619);
  EXPECT_EQ(update["content"], "rebased");
  EXPECT_EQ(tags_of(update), json::parse(R"([["a","30617:)" + owner + R"(:myrepo"],["r",")" + euc + R"("],["p",")" +
                                         owner + R"("],["E",")" + id + R"("],["P",")" + me() + R"("],["c",")" +
                                         std::string(64, 'd') + R"("],["clone","https://h/x.git"]])"));

  relay_->clear_requests();
  auto got = run({"pr", "get", "--event", id});
  ASSERT_EQ(got.code, 0) << got.err;
  // get asks only for the pull-request kind, so the update event is not returned.
  EXPECT_EQ(json::parse(got.out).size(), 1u);  // the update is not a pull request
  // --format is a global option placed before the subcommand; since the output equals get's output
  // byte for byte, the relay's answer is printed as received in either format.
  auto listed = run({"--format", "compact", "pr", "list", "--repo-owner", owner, "--repo-id", "myrepo", "--author",
                     me(), "--label", "bug", "--limit", "5"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out).size(), 1u);
  EXPECT_EQ(listed.out, got.out);  // the relay's answer as received, whatever the format
  ASSERT_EQ(run({"pr", "list", "--repo-owner", hex_upper(owner), "--repo-id", "myrepo"}).code, 0);
  // Filters in order: get by id and kind; list with repo address, label as "#t", author and limit
  // 5; list with the uppercase owner kept as typed.
  EXPECT_EQ(filters(), json::parse(R"([{"ids":[")" + id + R"("],"kinds":[1618]},
      {"#a":["30617:)" + owner + R"(:myrepo"],"#t":["bug"],"authors":[")" + me() + R"("],"kinds":[1618],"limit":5},
      {"#a":["30617:)" + hex_upper(owner) + R"(:myrepo"],"kinds":[1618]}])"));
}

TEST_F(IntegrationPr, RefusedBeforeAnythingIsSent) {
  std::vector<std::string> repo{"--repo-owner", owner, "--repo-id", "r"};
  // open prefixes the pr open subcommand and repo options; with appends to a copy of ok, a minimal
  // valid option set.
  auto open = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"pr", "open"};
    args.insert(args.end(), repo.begin(), repo.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  std::vector<std::string> ok{"--subject", "s", "--commit", tip, "--clone", "u"};
  auto with = [&](std::vector<std::string> base_args, std::vector<std::string> more) {
    base_args.insert(base_args.end(), more.begin(), more.end());
    return base_args;
  };
  // "é" is two bytes in UTF-8, so multibyte is 100 characters and 200 bytes; the subject built
  // from two copies is 200 characters and is reported as 400, its byte count.
  std::string multibyte;
  for (int i = 0; i < 100; ++i) multibyte += "é";  // 200 bytes
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    // Worked refusals: no --clone, an empty subject, and 257 characters, one over the subject
    // limit; --revision-of and update's --pr need 64 characters, so the 40-character tip is
    // refused for both; a body over 65536 bytes gives code 4, every other case code 1; --author
    // takes only hex, not "me".
    std::string message;
  } cases[] = {
      {open({"--subject", "s", "--commit", tip}), "", 1,
       "a pull request needs at least one --clone url where the tip commit can be fetched"},
      {open({"--subject", "", "--commit", tip, "--clone", "u"}), "", 1, "subject must not be empty"},
      {open({"--subject", std::string(257, 's'), "--commit", tip, "--clone", "u"}), "", 1,
       "subject exceeds 256 characters (got 257)"},
      {open({"--subject", multibyte + multibyte, "--commit", tip, "--clone", "u"}), "", 1,
       "subject exceeds 256 characters (got 400)"},
      {open({"--subject", "s", "--commit", "abc", "--clone", "u"}), "", 1,
       "commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got \"abc\")"},
      {open(with(ok, {"--merge-base", "zz"})), "", 1,
       "merge_base must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got \"zz\")"},
      {open(with(ok, {"--to", "nope"})), "", 1, "recipient must be a 64-character hex pubkey"},
      {open(with(ok, {"--revision-of", tip})), "", 1, "revision_of must be a 64-character hex string"},
      {open(with(ok, {"--body", "-"})), std::string(65537, 'x'), 4,
       "content exceeds maximum size of 65536 bytes (got 65537)"},
      {open(with(ok, {"--body-file", "/nonexistent/body.md"})), "", 1,
       "failed to read \"/nonexistent/body.md\": No such file or directory (os error 2)"},
      {{"pr", "open", "--repo-owner", "xyz", "--repo-id", "r", "--subject", "s", "--commit", tip}, "", 1,
       "must be a 64-character hex string: xyz"},
      {{"pr", "update", "--repo-owner", owner, "--repo-id", "r", "--pr", tip, "--pr-author", owner, "--commit", tip},
       "", 1, "must be a 64-character hex string: " + tip},
      {{"pr", "update", "--repo-owner", owner, "--repo-id", "r", "--pr", base, "--pr-author", owner, "--commit", tip},
       "", 1, "a pull request update needs at least one --clone url where the tip commit can be fetched"},
      {{"pr", "get", "--event", "abc"}, "", 1, "must be a 64-character hex string: abc"},
      {{"pr", "list", "--repo-owner", owner, "--repo-id", "r", "--author", "me"}, "", 1,
       "must be a 64-character hex string: me"},
  };
  // Each refusal is matched on exit code and message.
  for (const auto& c : cases) {
    auto outcome = run(c.args, c.input);
    EXPECT_EQ(outcome.code, c.code) << c.message;
    EXPECT_EQ(outcome.message(), c.message);
  }
  // The parser's own refusals.
  for (auto args : {open(with(ok, {"--body", "a", "--body-file", "b"})),
                    std::vector<std::string>{"pr", "status", "--pr", base, "--status", "resolved"},
                    std::vector<std::string>{"pr", "status", "--pr", base, "--status", "Open"},
                    std::vector<std::string>{"pr", "status", "--pr", base, "--status", "open", "--repo-owner", owner},
                    std::vector<std::string>{"pr", "list", "--repo-owner", owner, "--repo-id", "r", "--limit", "x"},
                    std::vector<std::string>{"pr"}}) {
    auto outcome = run(args);
    EXPECT_EQ(outcome.code, 1) << args.back();
    EXPECT_EQ(outcome.error()["error"], "user_error");
  }
  // None of these runs reached the relay.
  EXPECT_TRUE(nothing_sent());
}

TEST_F(IntegrationPr, SubjectAliasIsHidden) {
  // --title is accepted as another spelling of --subject but kept out of the help text.
  auto help = run({"pr", "open", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.find("--title"), std::string::npos);
  EXPECT_NE(help.out.find("--subject SUBJECT REQUIRED"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Examples:\n  tessary-pruv pr open --repo-owner <hex>"), std::string::npos);
  // Without either spelling, the error names --subject.
  auto missing = run({"pr", "open", "--repo-owner", owner, "--repo-id", "r", "--commit", tip, "--clone", "u"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.message().find("--subject"), std::string::npos) << missing.message();
  // Giving both is refused as one option used twice.
  auto twice = run({"pr", "open", "--repo-owner", owner, "--repo-id", "r", "--commit", tip, "--clone", "u", "--subject",
                    "a", "--title", "b"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_NE(twice.message().find("cannot be used multiple times"), std::string::npos) << twice.message();
  EXPECT_TRUE(nothing_sent());
}

TEST_F(IntegrationPr, StatusTagsOwnerOnceAndKeepsCaseDistinctKeys) {
  std::string pr(64, '1');
  // Four --to values give three p tags: owner given in upper and lower case appears twice, while
  // the repeated lowercase reviewer appears once, so duplicates are matched on the text as typed
  // before it is lowercased.
  auto merged = run({"pr", "status", "--pr", pr, "--status", "merged", "--body", "-", "--repo-owner",
                     hex_upper(owner), "--repo-id", "r", "--to", hex_upper(owner), "--to", owner, "--to", reviewer,
                     "--to", reviewer, "--euc", euc, "--merge-commit", tip},
                    "merged it");
  ASSERT_EQ(merged.code, 0) << merged.err;
  json status = last_posted();
  EXPECT_EQ(status["kind"], 1631);
  EXPECT_EQ(status["content"], "merged it");
  // Here the repo address follows the p tags, then euc and the merge commit, each with an r tag.
  EXPECT_EQ(tags_of(status), json::parse(R"([["e",")" + pr + R"(","","root"],["p",")" + owner + R"("],["p",")" + owner +
                                         R"("],["p",")" + reviewer + R"("],["a","30617:)" + owner + R"(:r"],["r",")" +
                                         euc + R"("],["merge-commit",")" + tip + R"("],["r",")" + tip + R"("]])"));

  // Each other status word maps to its own event kind; with no body or options the event has empty
  // content and only the root e tag.
  struct Case {
    std::string word;
    int kind;
  } words[] = {{"open", 1630}, {"closed", 1632}, {"draft", 1633}};
  for (const auto& w : words) {
    ASSERT_EQ(run({"pr", "status", "--pr", pr, "--status", w.word}).code, 0) << w.word;
    EXPECT_EQ(last_posted()["kind"], w.kind);
    EXPECT_EQ(last_posted()["content"], "");
    EXPECT_EQ(tags_of(last_posted()), json::parse(R"([["e",")" + pr + R"(","","root"]])"));
  }
  // A merge commit is allowed only with the merged status; the message is the same one patches
  // status gives.
  auto misplaced = run({"pr", "status", "--pr", pr, "--status", "open", "--merge-commit", tip});
  EXPECT_EQ(misplaced.code, 1);
  EXPECT_EQ(misplaced.message(),
            "applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status");
  // Recipients here are checked with the generic hex message, not the recipient-pubkey wording
  // that pr open uses.
  auto bad_to = run({"pr", "status", "--pr", pr, "--status", "open", "--to", "x"});
  EXPECT_EQ(bad_to.message(), "must be a 64-character hex string: x");
}

}  // namespace
}  // namespace tessary_pruv_cli::collab_test
