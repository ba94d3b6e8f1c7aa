// Git patches and patch-series status against the dev relay.
#include <filesystem>
#include <fstream>

#include "repos_collab_fixture.hpp"

namespace tessary_pruv_cli::collab_test {
namespace {

// Fixture for the patches commands; each test gets fresh random owner and peer keys and its own
// scratch directory for patch files.
class IntegrationPatches : public CollabFixture {
 protected:
  // The error_code overload keeps cleanup from throwing when a test never created the directory.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Creates the scratch directory on first use and returns the file's path for passing to
  // --patch-file.
  std::string write_file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_);
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Extra arguments are appended after the repo options, so every send targets owner's "myrepo".
  std::vector<std::string> send(std::vector<std::string> extra) {
    std::vector<std::string> args{"patches", "send", "--repo-owner", owner, "--repo-id", "myrepo"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The process id plus a random UUID keeps concurrent test processes from sharing a directory.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("patches-test-" + std::to_string(::getpid()) + "-" + nostr::uuid_v4());
  std::string owner = nostr::Keys::generate().public_key().to_hex();
  std::string peer = nostr::Keys::generate().public_key().to_hex();
  // A minimal patch whose text is not whitespace-only, so it passes the empty-content check.
  const std::string patch = "From 1234 Mon Sep 17 00:00:00 2001\nSubject: [PATCH] fix\n\n---\n a | 1 +\n";
};

TEST_F(IntegrationPatches, SendEveryTagInOrder) {
  // The uppercase commit is expected unchanged in both the commit and r tags, while the uppercase
  // reply id is expected lowercase in the e tag.
  std::string commit = hex_upper(std::string(40, 'c'));
  std::string reply(64, 'F');
  // Two --to values naming peer in different case both yield a lowercase p tag after the owner's,
  // so recipients are lowercased but neither is dropped. The patch arrives on stdin with its
  // leading spaces.
  auto sent = run(send({"--patch-file", "-", "--euc", std::string(40, 'e'), "--to", hex_upper(peer), "--to", peer,
                        "--reply-to", reply, "--root", "--commit", commit, "--parent-commit", std::string(64, 'a'),
                        "--commit-pgp-sig", "-----SIG-----", "--committer", "Ana|ana@x|1700000000|-120"}),
                  "  " + patch);
  ASSERT_EQ(sent.code, 0) << sent.err;
  json event = last_posted();
  EXPECT_EQ(event["kind"], 1617);
  EXPECT_EQ(event["content"], "  " + patch);  // untrimmed
  // Tag order: repo address, euc as an r tag marked "euc", owner then recipients as p tags, the
  // reply as an e tag with an empty relay field, the root marker, the commit plus a matching r
  // tag, parent commit, signature, and committer split at "|" into four fields.
  EXPECT_EQ(tags_of(event),
            json::parse(R"([["a","30617:)" + owner + R"(:myrepo"],["r",")" + std::string(40, 'e') + R"(","euc"],["p",")" +
                        owner + R"("],["p",")" + peer + R"("],["p",")" + peer + R"("],["e",")" + std::string(64, 'f') +
                        R"(","","reply"],["t","root"],["commit",")" + commit + R"("],["r",")" + commit +
                        R"("],["parent-commit",")" + std::string(64, 'a') +
                        R"("],["commit-pgp-sig","-----SIG-----"],["committer","Ana","ana@x","1700000000","-120"]])"));
  // On success out is a single JSON line whose event_id is the id of the event the relay received.
  EXPECT_EQ(sent.out, R"({"accepted":true,"event_id":")" + event["id"].get<std::string>() + R"(","message":""})" "\n");

  // "|||" has four empty fields and is accepted, unlike the three- and five-field forms refused in
  // SizeAndShapeRefusals.
  auto from_file = run(send({"--patch-file", write_file("0001.patch", patch), "--root-revision", "--committer", "|||"}));
  ASSERT_EQ(from_file.code, 0) << from_file.err;
  EXPECT_EQ(tags_of(last_posted()), json::parse(R"([["a","30617:)" + owner + R"(:myrepo"],["p",")" + owner +
                                                R"("],["t","root-revision"],["committer","","","",""]])"));
}

TEST_F(IntegrationPatches, SizeAndShapeRefusals) {
  // 61440 bytes is exactly the patch limit and must be accepted; the request log is then cleared
  // so nothing_sent at the end judges only the refusals.
  std::string limit_patch(61440, 'x');
  ASSERT_EQ(run(send({"--patch-file", "-"}), limit_patch).code, 0);
  relay_->clear_requests();
  // Worked limits: one byte over the patch limit fails with code 4, but 61441 spaces fail the
  // empty check with code 1, so blank content is refused before its size is checked. Stdin over
  // 1048576 bytes or with invalid UTF-8 fails while reading, also with code 4. A committer needs
  // exactly four "|"-separated fields, so a trailing "|" that makes five is refused.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string message;
  } cases[] = {
      {send({"--patch-file", "-"}), limit_patch + "y", 4, "content exceeds maximum size of 61440 bytes (got 61441)"},
      {send({"--patch-file", "-"}), std::string(61441, ' '), 1,
       "patch content must not be empty — refusing to publish an unappliable patch"},
      {send({"--patch-file", "-"}), "\n \t\n", 1,
       "patch content must not be empty — refusing to publish an unappliable patch"},
      {send({"--patch-file", "-"}), std::string(1024 * 1024 + 1, 'x'), 4,
       "failed to read stdin: input exceeds 1048576 bytes"},
      {send({"--patch-file", "-"}), "\xff\xfe", 4, "failed to read stdin: stream did not contain valid UTF-8"},
      {send({"--patch-file", "-", "--committer", "a|b|c"}), patch, 1,
       "--committer must be 'name|email|timestamp|tz-offset-minutes'"},
      {send({"--patch-file", "-", "--committer", "a|b|c|d|"}), patch, 1,
       "--committer must be 'name|email|timestamp|tz-offset-minutes'"},
      {send({"--patch-file", "-", "--root", "--root-revision"}), patch, 1,
       "patch cannot be both --root and --root-revision"},
      {send({"--patch-file", "-", "--to", "xx"}), patch, 1, "recipient must be a 64-character hex pubkey"},
      {send({"--patch-file", "-", "--reply-to", "xx"}), patch, 1, "reply_to must be a 64-character hex string"},
      {send({"--patch-file", "-", "--parent-commit", "xx"}), patch, 1,
       "parent_commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got \"xx\")"},
      {{"patches", "send", "--repo-owner", owner, "--repo-id", "..", "--patch-file", "-"}, patch, 1,
       "repo ID must not start with '.'"},
  };
  // Each refusal is matched on exit code and on the message taken from the error output.
  for (const auto& c : cases) {
    auto outcome = run(c.args, c.input);
    EXPECT_EQ(outcome.code, c.code) << c.message;
    EXPECT_EQ(outcome.message(), c.message);
  }
  // A file over the same 1048576-byte limit fails with code 1, where stdin over it gave 4.
  std::string big = write_file("big.patch", std::string(1024 * 1024 + 1, 'x'));
  auto too_big = run(send({"--patch-file", big}));
  EXPECT_EQ(too_big.code, 1);
  EXPECT_EQ(too_big.message(), "failed to read \"" + big + "\": file exceeds 1048576 bytes");
  // The byte after "caf" is not valid UTF-8 on its own, so reading the file fails.
  std::string latin1 = write_file("latin1.patch", "caf\xe9\n");
  EXPECT_EQ(run(send({"--patch-file", latin1})).message(),
            "failed to read \"" + latin1 + "\": stream did not contain valid UTF-8");
  // Passing the scratch directory itself yields the operating system's error text and number.
  EXPECT_EQ(run(send({"--patch-file", dir_.string()})).message(),
            "failed to read \"" + dir_.string() + "\": Is a directory (os error 21)");
  // None of the refused runs reached the relay.
  EXPECT_TRUE(nothing_sent());
}

TEST_F(IntegrationPatches, GetAndListFilters) {
  // A patch is published first so get has an event to find.
  ASSERT_EQ(run(send({"--patch-file", "-"}), patch).code, 0);
  std::string id = last_posted()["id"];
  relay_->clear_requests();
  // The id is sent uppercase and the filter carries it unchanged, so the relay matches nothing.
  auto got = run({"patches", "get", "--event", hex_upper(id)});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "[]\n");  // the filter carries the id as typed
  auto exact = run({"patches", "get", "--event", id});
  EXPECT_EQ(json::parse(exact.out)[0]["id"], id);
  // A plain list filters on repo address and kind only; the next keeps the uppercase owner in
  // "#a", adds the author, and sends limit 0 instead of dropping it.
  ASSERT_EQ(run({"patches", "list", "--repo-owner", owner, "--repo-id", "myrepo"}).code, 0);
  ASSERT_EQ(run({"patches", "list", "--repo-owner", hex_upper(owner), "--repo-id", "myrepo", "--author", me(),
                 "--limit", "0"})
                .code,
            0);
  // filters() lists each request's filter in order: the two gets, then the two lists.
  EXPECT_EQ(filters(), json::parse(R"([{"ids":[")" + hex_upper(id) + R"("],"kinds":[1617]},
      {"ids":[")" + id + R"("],"kinds":[1617]},
      {"#a":["30617:)" + owner + R"(:myrepo"],"kinds":[1617]},
      {"#a":["30617:)" + hex_upper(owner) + R"(:myrepo"],"authors":[")" + me() + R"("],"kinds":[1617],"limit":0}])"));
}

TEST_F(IntegrationPatches, MergedStatusRecordsAppliedPatchesAndCommits) {
  // The q values cover each "id:relay" form: q1 is uppercase and is expected lowercase; q2's relay
  // keeps its port; q3's last colon-separated part is a hex pubkey, so it becomes a separate
  // lowercase third field and leaves the relay without it; "q1:" gives an empty relay field.
  std::string root(64, '1'), revision(64, '2'), q1(64, 'A'), q2(64, 'b'), q3(64, 'c'), hint = hex_upper(peer);
  std::string c1(40, '3'), c2(40, '4'), merge(40, '5');
  auto merged = run({"patches", "status", "--root", root, "--status", "merged", "--content", "-", "--repo-owner",
                     owner, "--repo-id", "myrepo", "--revision", revision, "--to", peer, "--q", q1, "--q",
                     q2 + ":wss://relay.example:7447", "--q", q3 + ":wss://relay.example:" + hint, "--q", q1 + ":",
                     "--merge-commit", merge, "--applied-as-commit", c1, "--applied-as-commit", c2},
                    "applied\n");
  // A zero exit code is required before last_posted is read.
  ASSERT_EQ(merged.code, 0) << merged.err;
  json status = last_posted();
  EXPECT_EQ(status["kind"], 1631);
  EXPECT_EQ(status["content"], "applied\n");
  // Tag order: root and revision as e tags marked root and reply, owner and recipient as p tags,
  // repo address, q tags in the order given, merge commit with a matching r tag, then the applied
  // commits in one tag followed by one r tag each.
  EXPECT_EQ(tags_of(status),
            json::parse(R"([["e",")" + root + R"(","","root"],["e",")" + revision + R"(","","reply"],["p",")" + owner +
                        R"("],["p",")" + peer + R"("],["a","30617:)" + owner + R"(:myrepo"],["q",")" + std::string(64, 'a') +
                        R"("],["q",")" + q2 + R"(","wss://relay.example:7447"],["q",")" + q3 + R"(","wss://relay.example",")" +
                        peer + R"("],["q",")" + std::string(64, 'a') + R"(",""],["merge-commit",")" + merge + R"("],["r",")" +
                        merge + R"("],["applied-as-commits",")" + c1 + R"(",")" + c2 + R"("],["r",")" + c1 + R"("],["r",")" +
                        c2 + R"("]])"));

  // An accepted revision may be named whatever the status.
  ASSERT_EQ(run({"patches", "status", "--root", root, "--status", "draft", "--revision", revision}).code, 0);
  // With only a root and a revision, the event carries just the two e tags; owner, repo and q tags
  // appear only when their options are given.
  EXPECT_EQ(tags_of(last_posted()),
            json::parse(R"([["e",")" + root + R"(","","root"],["e",")" + revision + R"(","","reply"]])"));

  // Cleared so nothing_sent below covers only the refusals.
  relay_->clear_requests();
  // Every case is refused with code 1 before anything is sent, even with content on stdin; the
  // first shows merge-only options refused for the closed status.
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--status", "closed", "--q", q1}, "applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status"},
      {{"--status", "merged", "--q", "abc"}, "applied_patch must be a 64-character hex string"},
      {{"--status", "merged", "--revision", "abc"}, "accepted_revision_root must be a 64-character hex string"},
      {{"--status", "merged", "--applied-as-commit", "xyz"},
       "applied_as_commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got \"xyz\")"},
      {{"--status", "merged", "--euc", "e"},
       "euc must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got \"e\")"},
      {{"--status", "merged", "--repo-owner", owner, "--repo-id", ".x"}, "repo ID must not start with '.'"},
      {{"--status", "merged", "--content", "-", "--to", "nothex"}, "must be a 64-character hex string: nothex"},
  };
  // Each case starts from the same root and appends its own options.
  for (const auto& c : cases) {
    std::vector<std::string> args{"patches", "status", "--root", root};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto outcome = run(args, "context");
    EXPECT_EQ(outcome.code, 1) << c.message;
    EXPECT_EQ(outcome.message(), c.message);
  }
  // Status content may be 65536 bytes, more than a patch: 65537 is refused with code 4 while
  // exactly 65536 is accepted. nothing_sent is checked before that last run because it publishes.
  auto oversized = run({"patches", "status", "--root", root, "--status", "open", "--content", "-"}, std::string(65537, 'x'));
  EXPECT_EQ(oversized.code, 4);
  EXPECT_EQ(oversized.message(), "content exceeds maximum size of 65536 bytes (got 65537)");
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(run({"patches", "status", "--root", root, "--status", "open", "--content", "-"}, std::string(65536, 'x')).code, 0);
}

}  // namespace
}  // namespace tessary_pruv_cli::collab_test
