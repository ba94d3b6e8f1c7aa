// Repository announcements and their protection rules against the dev relay.
#include "nostr/crypto.hpp"
#include "nostr/hex.hpp"
#include "repos_collab_fixture.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"

namespace tessary_pruv_cli::collab_test {
namespace {

class IntegrationRepos : public CollabFixture {
 protected:
  // The caller's current announcement as the relay holds it.
  json stored_repo(const std::string& id) {
    for (const auto& e : relay_->events())
      if (e["kind"] == 30617 && e["pubkey"] == me())
        for (const auto& t : e["tags"])
          if (t[0] == "d" && t[1] == id) return e;
    return nullptr;
  }
  json seed_repo(std::vector<nostr::Tag> tags, std::int64_t created_at) {
    return seed_signed(keys_, 30617, std::move(tags), created_at);
  }
  const std::int64_t started_ = nostr::unix_now();
};

TEST_F(IntegrationRepos, CreateGetAndList) {
  auto created = run({"repos", "create", "--id", "demo", "--name", "Demo", "--clone", "https://a/x.git", "--clone",
                      "ssh://b/x.git", "--web", "https://a/x", "--nostr-relay", "wss://r.example"});
  ASSERT_EQ(created.code, 0) << created.err;
  json answer = json::parse(created.out);
  EXPECT_EQ(answer["accepted"], true);
  EXPECT_EQ(created.out.back(), '\n');
  json event = last_posted();
  EXPECT_EQ(event["kind"], 30617);
  EXPECT_EQ(event["content"], "");
  EXPECT_EQ(tags_of(event), json::parse(R"([["d","demo"],["name","Demo"],["clone","https://a/x.git","ssh://b/x.git"],
                                           ["web","https://a/x"],["relays","wss://r.example"]])"));

  relay_->clear_requests();
  auto got = run({"repos", "get", "--id", "demo"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)[0]["id"], answer["event_id"]);
  auto listed = run({"repos", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out).size(), 1u);
  auto other = run({"repos", "list", "--owner", hex_upper(me()), "--limit", "0"});
  ASSERT_EQ(other.code, 0) << other.err;
  auto withOwner = run({"repos", "get", "--id", "demo", "--owner", me()});
  ASSERT_EQ(withOwner.code, 0) << withOwner.err;
  // Filters carry values as typed; absent options leave their members out.
  EXPECT_EQ(filters(), json::parse(R"([{"#d":["demo"],"kinds":[30617]},
                                       {"authors":[")" + me() + R"("],"kinds":[30617]},
                                       {"authors":[")" + hex_upper(me()) + R"("],"kinds":[30617],"limit":0},
                                       {"#d":["demo"],"authors":[")" + me() + R"("],"kinds":[30617]}])"));
}

TEST_F(IntegrationRepos, CreateTagsOnlyWhatWasGivenAndPrintsAnyAnswer) {
  ASSERT_EQ(run({"repos", "create", "--id", "bare"}).code, 0);
  EXPECT_EQ(tags_of(last_posted()), json::parse(R"([["d","bare"]])"));
  ASSERT_EQ(run({"repos", "create", "--id", "named", "--name", ""}).code, 0);
  EXPECT_EQ(tags_of(last_posted()), json::parse(R"([["d","named"],["name",""]])"));

  relay_->script("/events", json::array({{{"status", 200}, {"body", "stored, thanks"}}}));
  auto plain = run({"repos", "create", "--id", "plain"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, "stored, thanks\n");
}

TEST_F(IntegrationRepos, RefusedInputSendsNothing) {
  const std::string six_clones = "too many clone_urls (max 5, got 6)";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"repos", "create", "--id", ".hidden"}, 1, "repo ID must not start with '.'"},
      {{"repos", "create", "--id", "a..b"}, 1, "repo ID must not contain '..'"},
      {{"repos", "create", "--id", std::string(65, 'a')}, 1, "repo ID must be 1-64 characters (got 65)"},
      {{"repos", "create", "--id", "sp ace"}, 1,
       "repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): sp ace"},
      {{"repos", "create", "--id", "x", "--clone", "1", "--clone", "2", "--clone", "3", "--clone", "4", "--clone",
        "5", "--clone", "6"},
       4, "build_repo_announcement failed: invalid input: " + six_clones},
      {{"repos", "create", "--id", "x", "--web", "ftp://x"}, 4,
       "build_repo_announcement failed: invalid input: web_url must start with http:// or https:// (got \"ftp://x\")"},
      {{"repos", "get", "--id", ".x", "--owner", "nothex"}, 1, "repo ID must not start with '.'"},
      {{"repos", "get", "--id", "x", "--owner", "nothex"}, 1, "must be a 64-character hex string: nothex"},
      {{"repos", "list", "--owner", "abc"}, 1, "must be a 64-character hex string: abc"},
  };
  for (const auto& c : cases) {
    auto outcome = run(c.args);
    EXPECT_EQ(outcome.code, c.code) << c.message;
    EXPECT_EQ(outcome.message(), c.message);
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_EQ(run({"repos", "list", "--limit", "-1"}).code, 1);
  EXPECT_TRUE(nothing_sent());
}

TEST_F(IntegrationRepos, ProtectionLifecycleDatesEachChangeAboveTheLast) {
  ASSERT_EQ(run({"repos", "create", "--id", "demo", "--name", "Demo", "--clone", "https://a/x.git"}).code, 0);
  std::int64_t t = stored_repo("demo")["created_at"].get<std::int64_t>();

  // Flags in any order are written in their fixed order, after the push word.
  auto set = run({"repos", "protect", "set", "--id", "demo", "--ref", "refs/heads/main", "--require-patch",
                  "--no-delete", "--no-force-push", "--push", "member"});
  ASSERT_EQ(set.code, 0) << set.err;
  json stored = stored_repo("demo");
  EXPECT_EQ(set.out, R"({"accepted":true,"event_id":")" + stored["id"].get<std::string>() + R"(","message":""})" "\n");
  // Changes within one second still each supersede the one before.
  EXPECT_GT(stored["created_at"], t);
  t = stored["created_at"];
  EXPECT_EQ(tags_of(stored), json::parse(R"([["d","demo"],["name","Demo"],["clone","https://a/x.git"],
      ["tessary-pruv-protect","refs/heads/main","push:member","no-force-push","no-delete","require-patch"]])"));

  ASSERT_EQ(run({"repos", "protect", "set", "--id", "demo", "--ref", "refs/tags/*", "--no-delete"}).code, 0);
  // Replacing keeps one tag for the pattern, placed last.
  ASSERT_EQ(run({"repos", "protect", "set", "--id", "demo", "--ref", "refs/heads/main", "--push", "admin"}).code, 0);
  auto listed = run({"repos", "protect", "list", "--id", "demo"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            R"({"protections":[{"ref":"refs/tags/*","rules":["no-delete"]},{"ref":"refs/heads/main","rules":["push:admin"]}],)"
            R"("repo_id":"demo","unknown_rules":[],"validation_error":null})" "\n");

  // Patterns are compared as texts, never matched against each other.
  auto covered = run({"repos", "protect", "remove", "--id", "demo", "--ref", "refs/tags/v1"});
  EXPECT_EQ(covered.code, 1);
  EXPECT_EQ(covered.error()["error"], "not_found");
  EXPECT_EQ(covered.message(), R"(repository "demo" has no protection rule for "refs/tags/v1")");

  ASSERT_EQ(run({"repos", "protect", "remove", "--id", "demo", "--ref", "refs/heads/main"}).code, 0);
  stored = stored_repo("demo");
  EXPECT_GE(stored["created_at"], t + 3);
  EXPECT_EQ(tags_of(stored), json::parse(R"([["d","demo"],["name","Demo"],["clone","https://a/x.git"],
      ["tessary-pruv-protect","refs/tags/*","no-delete"]])"));
}

TEST_F(IntegrationRepos, RuleChecksComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"set", "--id", "demo", "--ref", "refs/heads/main"},
       "invalid protection rule: tessary-pruv-protect tag needs pattern + at least one rule"},
      {{"set", "--id", "demo", "--ref", "heads/main", "--no-delete"},
       "invalid protection rule: invalid pattern: pattern must start with 'refs/'"},
      {{"set", "--id", "demo", "--ref", "refs/**/x", "--no-delete"},
       "invalid protection rule: invalid pattern: invalid segment: \"** must be the last segment\""},
      {{"remove", "--id", "demo", "--ref", "refs/heads/[x]"}, "invalid ref pattern: invalid segment: \"[x]\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"repos", "protect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto outcome = run(args);
    EXPECT_EQ(outcome.code, 1) << c.message;
    EXPECT_EQ(outcome.error()["error"], "user_error");
    EXPECT_EQ(outcome.message(), c.message);
  }
  auto capital = run({"repos", "protect", "set", "--id", "demo", "--ref", "refs/heads/main", "--push", "Owner"});
  EXPECT_EQ(capital.code, 1);
  EXPECT_NE(capital.message().find("owner, admin, member"), std::string::npos) << capital.message();
  auto bare = run({"repos", "protect"});
  EXPECT_EQ(bare.code, 1);
  EXPECT_NE(bare.message().find("Manage branch and tag protection rules"), std::string::npos);
  EXPECT_TRUE(nothing_sent());

  auto missing = run({"repos", "protect", "list", "--id", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.error()["error"], "not_found");
  EXPECT_EQ(missing.message(), R"(repository "nope" was not found for the current identity)");
  EXPECT_EQ(filters(), json::parse(R"([{"#d":["nope"],"authors":[")" + me() + R"("],"kinds":[30617],"limit":1}])"));
}

TEST_F(IntegrationRepos, StoredRulesThatDoNotParseBlockOtherPatterns) {
  nostr::Keys owner = nostr::Keys::generate();
  nostr::Tag foreign_auth{"auth", owner.public_key().to_hex(), "", std::string(128, '0')};
  seed_repo({{"d", "demo"},
             foreign_auth,
             {"tessary-pruv-protect", "refs/heads/a", "push:guest"},
             {"tessary-pruv-protect", "refs/heads/b", "no-delete", "frobnicate"},
             {"web", "https://w"}},
            1000);
  auto listed = run({"repos", "protect", "list", "--id", "demo"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out), json::parse(R"({"protections":[{"ref":"refs/heads/a","rules":["push:guest"]},
      {"ref":"refs/heads/b","rules":["no-delete","frobnicate"]}],"repo_id":"demo","unknown_rules":[],
      "validation_error":"invalid role in push rule: \"guest\""})"));

  auto blocked = run({"repos", "protect", "set", "--id", "demo", "--ref", "refs/heads/c", "--no-delete"});
  EXPECT_EQ(blocked.code, 4);
  EXPECT_EQ(blocked.message(),
            "repository contains invalid protection rules; refusing update: invalid role in push rule: \"guest\"");
  EXPECT_TRUE(posted().empty());

  // The bad rule itself can be replaced; the fetched attestation is not copied.
  auto fixed = run({"repos", "protect", "set", "--id", "demo", "--ref", "refs/heads/a", "--push", "owner"});
  ASSERT_EQ(fixed.code, 0) << fixed.err;
  json stored = stored_repo("demo");
  // Stored long ago: the rewrite is dated now.
  EXPECT_GE(stored["created_at"], started_);
  EXPECT_EQ(tags_of(stored), json::parse(R"([["d","demo"],["tessary-pruv-protect","refs/heads/b","no-delete","frobnicate"],
      ["web","https://w"],["tessary-pruv-protect","refs/heads/a","push:owner"]])"));
  auto now_listed = run({"repos", "protect", "list", "--id", "demo"});
  EXPECT_EQ(json::parse(now_listed.out)["unknown_rules"], json::parse(R"(["frobnicate"])"));
  EXPECT_EQ(json::parse(now_listed.out)["validation_error"], nullptr);
}

TEST_F(IntegrationRepos, RewriteCarriesOnlyTheSignersAttestation) {
  nostr::Keys old_owner = nostr::Keys::generate(), owner = nostr::Keys::generate();
  seed_repo({{"auth", old_owner.public_key().to_hex(), "", std::string(128, '0')}, {"d", "demo"}}, 500);
  auto sig = owner.sign_schnorr(nostr::sha256(tessary_pruv_sdk::nip_oa::build_preimage(keys_.public_key(), "")));
  std::string tag = R"(["auth",")" + owner.public_key().to_hex() + R"(","",")" + nostr::to_hex(sig) + R"("])";
  auto set = run({"repos", "protect", "set", "--id", "demo", "--ref", "refs/heads/main", "--no-force-push"}, "",
                 {{"TESSARY_PRUV_AUTH_TAG", tag}});
  ASSERT_EQ(set.code, 0) << set.err;
  json stored = stored_repo("demo");
  EXPECT_GE(stored["created_at"], started_);
  EXPECT_EQ(tags_of(stored), json::parse(R"([["d","demo"],["tessary-pruv-protect","refs/heads/main","no-force-push"],)" +
                                         tag + "]"));
}

TEST_F(IntegrationRepos, FiftyRulesAreTheLimit) {
  std::vector<nostr::Tag> tags{{"d", "big"}};
  for (int i = 0; i < 50; ++i) tags.push_back({"tessary-pruv-protect", "refs/heads/b" + std::to_string(i), "no-delete"});
  seed_repo(tags, 2000);
  auto extra = run({"repos", "protect", "set", "--id", "big", "--ref", "refs/heads/new", "--no-delete"});
  EXPECT_EQ(extra.code, 4);
  EXPECT_EQ(extra.message(), "repository contains invalid protection rules; refusing update: exceeds max 50 rules per repo");
  auto replaced = run({"repos", "protect", "set", "--id", "big", "--ref", "refs/heads/b7", "--require-patch"});
  EXPECT_EQ(replaced.code, 0) << replaced.err;
}

TEST_F(IntegrationRepos, DuplicateAnswerIsAConflict) {
  seed_repo({{"d", "demo"}, {"tessary-pruv-protect", "refs/heads/main", "no-delete"}}, 3000);
  relay_->script("/events", json::array({{{"status", 200},
                                          {"body", {{"accepted", true}, {"event_id", "x"}, {"message", "duplicate: have it"}}}}}));
  auto raced = run({"repos", "protect", "remove", "--id", "demo", "--ref", "refs/heads/main"});
  EXPECT_EQ(raced.code, 5);
  EXPECT_EQ(raced.error()["error"], "conflict");
  EXPECT_EQ(raced.message(), "conflict: repository changed concurrently; fetch the latest rules and retry");
  EXPECT_EQ(raced.out, "");
}

TEST_F(IntegrationRepos, NewestAnnouncementWinsAndTiesGoToTheSmallerId) {
  auto announce = [&](const std::string& pattern, std::int64_t at) {
    nostr::UnsignedEvent u;
    u.kind = 30617;
    u.tags = {{"d", "demo"}, {"tessary-pruv-protect", pattern, "no-delete"}};
    return json::parse(nostr::sign_event(u, keys_, at).to_json());
  };
  json a = announce("refs/heads/a", 5), b = announce("refs/heads/b", 5);
  const json& smaller = a["id"] < b["id"] ? a : b;
  const json& larger = a["id"] < b["id"] ? b : a;
  // The relay's order does not decide: the larger id comes first.
  json answer = json::array({announce("refs/heads/old", 4), larger, smaller});
  relay_->script("/query", json::array({{{"status", 200}, {"body", answer}}}));
  auto listed = run({"repos", "protect", "list", "--id", "demo"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out)["protections"][0]["ref"], smaller["tags"][1][1]);

  relay_->script("/query", json::array({{{"status", 200}, {"body", {{"events", json::array()}}}}}));
  auto unreadable = run({"repos", "protect", "list", "--id", "demo"});
  EXPECT_EQ(unreadable.code, 4);
  EXPECT_TRUE(unreadable.message().starts_with("failed to parse relay response: ")) << unreadable.message();
}

}  // namespace
}  // namespace tessary_pruv_cli::collab_test
