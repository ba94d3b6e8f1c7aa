// The life of a git issue against the dev relay: filed, read, listed,
// resolved and closed.
#include "repos_collab_fixture.hpp"

namespace tessary_pruv_cli::collab_test {
namespace {

// owner and author are random pubkeys, neither of them the signing key that me() returns.
class IntegrationIssues : public CollabFixture {
 protected:
  std::string owner = nostr::Keys::generate().public_key().to_hex();
  std::string author = nostr::Keys::generate().public_key().to_hex();
};

// Content given as "-" is read from stdin and kept verbatim, with its leading blanks and final
// line feed. The owner is given in capitals but appears lowercased in the a tag.
TEST_F(IntegrationIssues, FiledReadListedAndResolved) {
  auto filed = run({"issues", "create", "--repo-owner", hex_upper(owner), "--repo-id", "myrepo", "--subject",
                    "Crash on start", "--content", "-", "--label", "bug", "--label", "p1", "--to", owner},
                   "  steps:\n1. run\n");
  ASSERT_EQ(filed.code, 0) << filed.err;
  json issue = last_posted();
  std::string id = issue["id"];
  EXPECT_EQ(issue["kind"], 1621);
  EXPECT_EQ(issue["content"], "  steps:\n1. run\n");
  // The owner appears twice as a p tag, once for being the repo owner and once from --to.
  // Duplicates are not merged here. Each --label becomes a t tag, in the order given.
  EXPECT_EQ(tags_of(issue), json::parse(R"([["a","30617:)" + owner + R"(:myrepo"],["p",")" + owner + R"("],["p",")" +
                                        owner + R"("],["subject","Crash on start"],["t","bug"],["t","p1"]])"));
  EXPECT_EQ(filed.out, R"({"accepted":true,"event_id":")" + id + R"(","message":""})" "\n");

  relay_->clear_requests();
  auto got = run({"issues", "get", "--event", id});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)[0]["id"], id);
  // An unknown id is not an error: it prints an empty array.
  EXPECT_EQ(run({"issues", "get", "--event", std::string(64, '0')}).out, "[]\n");
  auto listed = run({"issues", "list", "--repo-owner", owner, "--repo-id", "myrepo", "--label", "bug"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out).size(), 1u);
  ASSERT_EQ(run({"issues", "list", "--repo-owner", hex_upper(owner), "--repo-id", "myrepo", "--author", me(),
                 "--limit", "5"})
                .code,
            0);
  ASSERT_EQ(run({"issues", "list", "--repo-owner", owner, "--repo-id", "myrepo"}).code, 0);
  // Filters as sent, in the order of the five reads above. list passes the capitalised owner into
  // #a unchanged, unlike create. --limit becomes "limit" and --author becomes "authors".
  EXPECT_EQ(filters(), json::parse(R"([{"ids":[")" + id + R"("],"kinds":[1621]},
      {"ids":[")" + std::string(64, '0') + R"("],"kinds":[1621]},
      {"#a":["30617:)" + owner + R"(:myrepo"],"#t":["bug"],"kinds":[1621]},
      {"#a":["30617:)" + hex_upper(owner) + R"(:myrepo"],"authors":[")" + me() + R"("],"kinds":[1621],"limit":5},
      {"#a":["30617:)" + owner + R"(:myrepo"],"kinds":[1621]}])"));

  // "resolved" gives kind 1631. The issue is referenced by an e tag with an empty relay and the
  // root marker, and the a tag comes last.
  auto resolved = run({"issues", "status", "--issue", id, "--status", "resolved", "--content", "fixed in abc",
                       "--repo-owner", owner, "--repo-id", "myrepo", "--to", author, "--to", owner});
  ASSERT_EQ(resolved.code, 0) << resolved.err;
  json status = last_posted();
  EXPECT_EQ(status["kind"], 1631);
  EXPECT_EQ(status["content"], "fixed in abc");
  EXPECT_EQ(tags_of(status), json::parse(R"([["e",")" + id + R"(","","root"],["p",")" + owner + R"("],["p",")" + author +
                                         R"("],["a","30617:)" + owner + R"(:myrepo"]])"));
  // "closed" gives kind 1632. Without repo or recipients the only tag is the e tag.
  ASSERT_EQ(run({"issues", "status", "--issue", id, "--status", "closed"}).code, 0);
  EXPECT_EQ(last_posted()["kind"], 1632);
  EXPECT_EQ(tags_of(last_posted()), json::parse(R"([["e",")" + id + R"(","","root"]])"));
}

// The repo owner is the signer, so no p tag is added for them. --title fills the subject tag and
// empty content is accepted.
TEST_F(IntegrationIssues, OwnIssueDropsTheSelfTag) {
  ASSERT_EQ(run({"issues", "create", "--repo-owner", me(), "--repo-id", "mine", "--title", "t", "--content", ""}).code, 0);
  EXPECT_EQ(tags_of(last_posted()), json::parse(R"([["a","30617:)" + me() + R"(:mine"],["subject","t"]])"));
  EXPECT_EQ(last_posted()["content"], "");
}

// Each case fails locally with the given exit code and message. The oversized content is the one
// case that exits 4 rather than 1.
TEST_F(IntegrationIssues, RefusedBeforeAnythingIsSent) {
  // Builds a create call with content read from stdin, so each case can vary the title, the stdin
  // text and extra flags.
  auto create = [&](std::string title, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"issues", "create", "--repo-owner", owner, "--repo-id", "r", "--title", title,
                                  "--content", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string message;
  } cases[] = {
      {create(""), "", 1, "subject must not be empty"},
      {create(std::string(257, 't')), "", 1, "subject exceeds 256 characters (got 257)"},
      {create("t", {"--to", "ab"}), "", 1, "recipient must be a 64-character hex pubkey"},
      {create("t"), std::string(65537, 'b'), 4, "content exceeds maximum size of 65536 bytes (got 65537)"},
      {{"issues", "create", "--repo-owner", "zz", "--repo-id", "r", "--title", "t", "--content", "c"}, "", 1,
       "must be a 64-character hex string: zz"},
      {{"issues", "get", "--event", "12"}, "", 1, "must be a 64-character hex string: 12"},
      {{"issues", "list", "--repo-owner", owner, "--repo-id", "r/x"}, "", 1,
       "repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): r/x"},
      {{"issues", "status", "--issue", "12", "--status", "open"}, "", 1, "must be a 64-character hex string: 12"},
  };
  for (const auto& c : cases) {
    auto outcome = run(c.args, c.input);
    EXPECT_EQ(outcome.code, c.code) << c.message;
    EXPECT_EQ(outcome.message(), c.message);
  }
  std::string id(64, '9');
  // The refusals here are an unknown status, --repo-owner without --repo-id and the reverse,
  // create without a title, and --merge-commit with status open. All are user_error with exit 1.
  // args[5] only labels a failing case.
  for (auto args : {std::vector<std::string>{"issues", "status", "--issue", id, "--status", "merged"},
                    std::vector<std::string>{"issues", "status", "--issue", id, "--status", "open", "--repo-owner", owner},
                    std::vector<std::string>{"issues", "status", "--issue", id, "--status", "open", "--repo-id", "r"},
                    std::vector<std::string>{"issues", "create", "--repo-owner", owner, "--repo-id", "r", "--content", "c"},
                    std::vector<std::string>{"issues", "status", "--issue", id, "--status", "open", "--merge-commit", id}}) {
    auto outcome = run(args);
    EXPECT_EQ(outcome.code, 1) << args[5];
    EXPECT_EQ(outcome.error()["error"], "user_error");
  }
  // --subject is accepted, as in the first test, but the create help does not list it.
  EXPECT_EQ(run({"issues", "create", "--help"}).out.find("--subject"), std::string::npos);
  // None of the refused calls above, nor the help call, reached the relay.
  EXPECT_TRUE(nothing_sent());
  // Exactly at the limits.
  EXPECT_EQ(run(create(std::string(256, 't')), std::string(65536, 'b')).code, 0);
}

}  // namespace
}  // namespace tessary_pruv_cli::collab_test
