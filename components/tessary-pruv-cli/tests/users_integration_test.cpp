// The `users` group in process against the dev relay: profile look-ups by
// key and by name, the compact format, profile rewrites and presence.
#include <gtest/gtest.h>

#include "cli_runner.hpp"
#include "nostr/event.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/users.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

// Each fixture instance runs every command as one freshly generated identity, and checks what the
// dev relay stored and which query filters it received.
class IntegrationUsers : public cli_test::CliRelayTest {
 protected:
  // Forwards to run_as with the fixture's own keys_, so every command in these tests signs and
  // looks up as me_ unless a test seeds events under other keys.
  Outcome run(std::vector<std::string> args, const std::string& input = {}) {
    return run_as(keys_, std::move(args), input);
  }
  // Stores an event signed by `keys` as it is.
  void seed_signed(const nostr::Keys& keys, std::uint16_t kind, std::string content,
                   std::vector<nostr::Tag> tags = {}, std::int64_t created_at = 1700000000) {
    // created_at defaults to one fixed time, so tests that seed several profiles pass distinct
    // times when the order of results matters.
    nostr::UnsignedEvent u{kind, std::move(tags), std::move(content), true};
    // The signed event is turned back into JSON and wrapped in a one-element array before it is
    // handed to the relay.
    relay_->seed(json::array({json::parse(nostr::sign_event(u, keys, created_at).to_json())}));
  }

  nostr::Keys keys_ = nostr::Keys::generate();
  // Declared after keys_ on purpose: members initialise in declaration order, so keys_ already
  // exists when me_ reads its public key.
  std::string me_ = keys_.public_key().to_hex();
};

TEST_F(IntegrationUsers, ProfileWriteThenReadInBothFormats) {
  auto set = run({"users", "set-profile", "--name", "Alice", "--about", "hi"});
  ASSERT_EQ(set.code, 0) << set.err;
  auto answer = json::parse(set.out);
  EXPECT_EQ(answer["accepted"], true);
  // An event id is 32 bytes, so its hex form has 64 characters.
  EXPECT_EQ(answer["event_id"].get<std::string>().size(), 64u);
  // The first write found no profile: only the given values are written.
  auto stored = relay_->events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["kind"], 0);
  // --name is written as display_name, and the keys come out in sorted order, about before
  // display_name.
  EXPECT_EQ(stored[0]["content"], R"({"about":"hi","display_name":"Alice"})");

  // Clearing the log makes filters()[0] the query of the next run, not the profile look-up that
  // set-profile made.
  relay_->clear_requests();
  auto full = run({"users", "get"});
  ASSERT_EQ(full.code, 0) << full.err;
  EXPECT_EQ(full.out, R"([{"about":"hi","display_name":"Alice","pubkey":")" + me_ + "\"}]\n");
  // With no --pubkey or --name, get asks for the caller's own profile with limit 1.
  EXPECT_EQ(filters()[0], json({{"kinds", {0}}, {"authors", {me_}}, {"limit", 1}}));
  auto compact = run({"--format", "compact", "users", "get"});
  // The compact format keeps only display_name and pubkey and drops about.
  EXPECT_EQ(compact.out, R"([{"display_name":"Alice","pubkey":")" + me_ + "\"}]\n");
}

TEST_F(IntegrationUsers, ProfileRewriteKeepsEveryFieldNotGiven) {
  seed_signed(keys_, 0,
              R"({"about":"old","banner":"https://b","display_name":"Carol","lud16":"c@w","name":"carol",)"
              R"("website":"https://example.com"})");
  // --avatar lands in picture and replaces about, while banner, lud16, name and website carry over
  // from the stored profile.
  auto set = run({"users", "set-profile", "--about", "bio", "--avatar", "https://p"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(relay_->events()[0]["content"],
            R"({"about":"bio","banner":"https://b","display_name":"Carol","lud16":"c@w","name":"carol",)"
            R"("picture":"https://p","website":"https://example.com"})");

  // An empty --name is a value; content that is not JSON counts as no profile.
  relay_->reset();
  seed_signed(keys_, 0, "not json");
  // An empty --name still counts as a given field, so the command succeeds and writes display_name
  // as an empty string.
  ASSERT_EQ(run({"users", "set-profile", "--name", ""}).code, 0);
  EXPECT_EQ(relay_->events()[0]["content"], R"({"display_name":""})");

  relay_->clear_requests();
  auto none = run({"users", "set-profile"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.error()["message"], "at least one field required (--name, --avatar, --about, --nip05)");
  // With no field given, the command exits 1 before sending any request, so the log stays empty.
  EXPECT_TRUE(relay_->requests().empty());

  // set-profile first reads the existing profile, so a non-JSON answer to that query ends the run
  // with exit 4 and a parse message.
  relay_->script("/query", json::array({{{"non_json", true}}}));
  auto broken = run({"users", "set-profile", "--name", "x"});
  EXPECT_EQ(broken.code, 4);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(broken.error()["message"].get<std::string>().rfind("failed to parse profile query: ", 0), 0u);
}

TEST_F(IntegrationUsers, LookupByKeysSendsLowerCaseKeysAndKeepsTheAnswer) {
  nostr::Keys other = nostr::Keys::generate();
  std::string key = other.public_key().to_hex();
  seed_signed(other, 0, "null");
  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The same key is given twice in upper case, and both copies are sent: authors holds two
  // lower-case keys and limit is 2, one per key.
  auto out = run({"users", "get", "--pubkey", upper, "--pubkey", upper});
  ASSERT_EQ(out.code, 0) << out.err;
  // Keys go out in lower case, as the relay keeps them.
  EXPECT_EQ(out.out, "[null]\n");
  EXPECT_EQ(filters()[0], json({{"kinds", {0}}, {"authors", {key, key}}, {"limit", 2}}));

  EXPECT_EQ(run({"users", "get", "--pubkey", key}).out, "[null]\n");
  EXPECT_EQ(run({"--format", "compact", "users", "get", "--pubkey", key}).out,
            R"([{"display_name":null,"pubkey":null}])" "\n");

  relay_->script("/query", json::array({{{"status", 200}, {"body", {{"not", "a list"}}}}}));
  // A body that is an object rather than a list is read as no profiles at all.
  EXPECT_EQ(run({"users", "get", "--pubkey", key}).out, "[]\n");
}

TEST_F(IntegrationUsers, KeyChecksComeBeforeTheCountAndBeforeAnyRequest) {
  std::vector<std::string> args{"users", "get"};
  for (int i = 0; i < 200; ++i) {
    args.push_back("--pubkey");
    args.push_back(std::string(64, 'a'));
  }
  // Exactly 200 keys is within the limit.
  EXPECT_EQ(run(args).code, 0);
  args.push_back("--pubkey");
  args.push_back(std::string(64, 'b'));
  relay_->clear_requests();
  auto many = run(args);
  EXPECT_EQ(many.code, 1);
  EXPECT_EQ(many.error()["message"], "--pubkey: maximum 200 pubkeys");
  // The 201st key is replaced by a malformed one, and the error is about its format rather than
  // the count, so format checks run before the count check.
  args.back() = "npub1xyz";
  auto malformed = run(args);
  EXPECT_EQ(malformed.error()["message"], "must be a 64-character hex string: npub1xyz");
  // The log was cleared before both refused runs, so neither of them reached the relay.
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(IntegrationUsers, NameSearchMatchesDisplayNameOrNameOnly) {
  nostr::Keys a = nostr::Keys::generate(), b = nostr::Keys::generate(), c = nostr::Keys::generate();
  seed_signed(a, 0, R"({"display_name":"Alice Smith"})", {}, 1700000003);
  seed_signed(b, 0, R"({"display_name":"Bob","name":"ALICE"})", {}, 1700000002);  // display_name fails, name hits
  // This profile mentions alice only in about, which the match does not look at.
  seed_signed(c, 0, R"({"display_name":"Zed","about":"alice fan"})", {}, 1700000001);
  auto out = run({"--format", "compact", "users", "get", "--name", "alice"});
  ASSERT_EQ(out.code, 0) << out.err;
  json expected = json::array({{{"display_name", "Alice Smith"}, {"pubkey", a.public_key().to_hex()}},
                               {{"display_name", "Bob"}, {"pubkey", b.public_key().to_hex()}}});
  // Profile c is absent, and a, the newer seed, comes before b.
  EXPECT_EQ(json::parse(out.out), expected);
  // A name search sends search instead of authors, with limit 100.
  EXPECT_EQ(filters()[0], json({{"kinds", {0}}, {"search", "alice"}, {"limit", 100}}));

  // Blanks around the name are kept in the search and in the match.
  relay_->clear_requests();
  // " smith" matches because the blank before Smith is part of the display name.
  EXPECT_EQ(run({"users", "get", "--name", " smith"}).out.find("Alice Smith") != std::string::npos, true);
  EXPECT_EQ(filters()[0]["search"], " smith");

  // Only A to Z are folded: the relay's own search returns this profile, the
  // client's comparison drops it.
  seed_signed(c, 0, "{\"display_name\":\"\xc3\xa9mile\"}", {}, 1700000009);
  relay_->clear_requests();
  EXPECT_EQ(run({"users", "get", "--name", "\xc3\x89MILE"}).out, "[]\n");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A blank-only --name combined with --pubkey reports the conflict, while a blank-only --name
  // alone counts as empty, even though blanks around a real name are kept.
  for (const auto& [args, message] : std::vector<Case>{
           {{"users", "get", "--name", " ", "--pubkey", me_}, "--name and --pubkey are mutually exclusive"},
           {{"users", "get", "--name", "  "}, "--name cannot be empty"}}) {
    auto refused = run(args);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.error()["message"], message);
  }

  // The two scripted answers are used in order: an object body gives an empty list, and a non-JSON
  // answer gives exit 4.
  relay_->script("/query", json::array({{{"status", 200}, {"body", {{"k", 1}}}}, {{"non_json", true}}}));
  EXPECT_EQ(run({"users", "get", "--name", "x"}).out, "[]\n");
  auto broken = run({"users", "get", "--name", "x"});
  EXPECT_EQ(broken.code, 4);
  EXPECT_EQ(broken.error()["message"].get<std::string>().rfind("failed to parse response: ", 0), 0u);
}

TEST_F(IntegrationUsers, PresenceReadsRowsAndSplitsTheKeyList) {
  nostr::Keys a = nostr::Keys::generate();
  std::string subject(64, 'c');
  // The row reports the p tag's key, subject, as pubkey rather than the author a, with the content
  // as status and created_at as updated_at.
  seed_signed(a, 40902, "away", {nostr::Tag{"p", subject}}, 1700000005);
  std::string key = a.public_key().to_hex();
  // The list is split on commas, each item is trimmed, and empty items are dropped, leaving one
  // author.
  auto out = run({"users", "presence", "--pubkeys", " " + key + " ,, "});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, R"([{"pubkey":")" + subject + R"(","status":"away","updated_at":1700000005}])" "\n");
  EXPECT_EQ(filters()[0], json({{"kinds", {40902}}, {"authors", {key}}, {"limit", 1}}));

  relay_->clear_requests();
  EXPECT_EQ(run({"users", "presence", "--pubkeys", " , ,"}).out, "[]\n");
  // A list of only blanks and commas still sends a query, with empty authors and limit 0.
  EXPECT_EQ(filters()[0], json({{"kinds", {40902}}, {"authors", json::array()}, {"limit", 0}}));
  auto bad = run({"users", "presence", "--pubkeys", key + ",abc"});
  EXPECT_EQ(bad.code, 1);
  // The error quotes just the bad item, abc, not the whole list.
  EXPECT_EQ(bad.error()["message"], "must be a 64-character hex string: abc");
}

TEST(UsersPresence, SubjectIsTheFirstUsablePTagThenTheAuthor) {
  using commands::users::presence_subject;
  // ["p"] has no value and ["p",5] has no string value, so the first usable tag is "third", and
  // "fourth" is ignored.
  EXPECT_EQ(presence_subject(json::parse(R"({"pubkey":"author","tags":[["p"],["p",5],["p","third"],["p","fourth"]]})")),
            "third");
  EXPECT_EQ(presence_subject(json::parse(R"({"pubkey":"author","tags":[["e","x"]]})")), "author");
  // With no string pubkey and no array of tags, the subject is the empty string.
  EXPECT_EQ(presence_subject(json::parse(R"({"pubkey":7,"tags":"none"})")), "");
}

TEST_F(IntegrationUsers, PresenceRowsDefaultOddFields) {
  // Odd fields come from the relay answer itself.
  relay_->script("/query", json::array({{{"status", 200},
                                         {"body", json::parse(R"([{"pubkey":"p1","content":5,"created_at":-3},
                                                                 {"pubkey":"p2","content":"online","created_at":1.5},
                                                                 {"pubkey":"p3","content":"away"}])")}}}));
  auto out = run({"users", "presence", "--pubkeys", me_});
  // A non-string content becomes an empty status, and created_at values of -3, 1.5 or missing all
  // become 0.
  EXPECT_EQ(json::parse(out.out), json::parse(R"([{"pubkey":"p1","status":"","updated_at":0},
      {"pubkey":"p2","status":"online","updated_at":0},{"pubkey":"p3","status":"away","updated_at":0}])"));
}

TEST_F(IntegrationUsers, SetPresenceGoesOverTheWebSocket) {
  // Resetting the WebSocket log leaves only this run's frames to search.
  testsupport::http_request(relay_->port(), "POST", "/admin/ws/reset");
  auto out = run({"users", "set-presence", "--status", "away"});
  ASSERT_EQ(out.code, 0) << out.err;
  auto answer = json::parse(out.out);
  EXPECT_EQ(answer["accepted"], true);
  auto log = json::parse(testsupport::http_request(relay_->port(), "GET", "/admin/ws/log").body);
  json sent;
  for (const auto& entry : log) {
    if (entry["type"] != "text") continue;
    auto frame = json::parse(entry["data"].get<std::string>());
    // If several EVENT frames were sent, the last one wins.
    if (frame[0] == "EVENT") sent = frame;
  }
  ASSERT_TRUE(sent.is_array()) << log.dump();
  EXPECT_EQ(sent[1]["kind"], 20001);
  EXPECT_EQ(sent[1]["content"], "away");
  // The status is sent both as the content and as a status tag, in a kind 20001 event.
  EXPECT_EQ(sent[1]["tags"], json::parse(R"([["status","away"]])"));
  EXPECT_EQ(answer["event_id"], sent[1]["id"]);
  EXPECT_TRUE(relay_->requests().empty());  // nothing over HTTP

  // The relay keeps the newest presence as its own state, which reads back.
  auto read = run({"users", "presence", "--pubkeys", me_});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, R"([{"pubkey":")" + me_ + R"(","status":"away","updated_at":)" +
                          std::to_string(sent[1]["created_at"].get<std::int64_t>()) + "}]\n");

  // A refusal over the WebSocket is the relay's, with status 400.
  testsupport::http_request(relay_->port(), "POST", "/admin/ws/plans",
                            R"([{"event":{"accept":false,"message":"blocked: not a member"}}])");
  auto refused = run({"users", "set-presence", "--status", "online"});
  // A refusal over the WebSocket gives exit 2 with a relay_error and nothing on stdout, and the
  // relay's message is carried through.
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.error()["error"], "relay_error");
  EXPECT_NE(refused.error()["message"].get<std::string>().find("blocked: not a member"), std::string::npos);

  // Status values are case-sensitive, so Away is a usage error with exit 1.
  auto bad = run({"users", "set-presence", "--status", "Away"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.error()["message"].get<std::string>().find("online, away, offline"), std::string::npos);
}

}  // namespace
}  // namespace tessary_pruv_cli
