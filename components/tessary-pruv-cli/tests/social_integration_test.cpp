// The `social` group in process against the dev relay: notes, contact
// lists, free-form lists and the reads that print the relay's answer.
#include <gtest/gtest.h>

#include "cli_runner.hpp"
#include "nostr/event.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/social.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

// Fixture on top of the relay test base. Every command runs as one key pair generated per test, so
// the authors in filters and the stored events can be compared with me_.
class IntegrationSocial : public cli_test::CliRelayTest {
 protected:
  // Runs the CLI signed with keys_; args are the words after the program name.
  Outcome run(std::vector<std::string> args) {
    return run_as(keys_, std::move(args));
  }
  // The one stored event (after a write).
  json stored() {
    // Expects exactly one event held by the relay, which is why tests call relay_->reset() between
    // writes. On an empty store it returns a null json instead of reading element 0.
    auto events = relay_->events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? json() : events[0];
  }
  // Checks a refusal made before any traffic. The request log is cleared first and must still be
  // empty after the failing run, so a check that happens only after a relay round trip fails this
  // helper.
  void expect_refused(const std::vector<std::string>& args, int code, const std::string& message) {
    relay_->clear_requests();
    expect_failure(run(args), code, message);
    EXPECT_TRUE(relay_->requests().empty());
  }

  // A new key pair for each test. me_ is its public key in hex; the later tests treat it as the
  // lower-case form the relay keeps.
  nostr::Keys keys_ = nostr::Keys::generate();
  std::string me_ = keys_.public_key().to_hex();
};

// Publishes a root note, then a reply to it. Checks the exact printed line and the e tag built
// from an upper-case id.
TEST_F(IntegrationSocial, PublishNoteAndReply) {
  auto root = run({"social", "publish", "--content", "-"});
  ASSERT_EQ(root.code, 0) << root.err;
  auto answer = json::parse(root.out);
  // The event id can't be known in advance, so the expected object copies it from the answer. The
  // next check then pins key order and the trailing newline of the printed line.
  EXPECT_EQ(answer, json({{"accepted", true}, {"event_id", answer["event_id"]}, {"message", ""}}));
  EXPECT_EQ(root.out, R"({"accepted":true,"event_id":")" + answer["event_id"].get<std::string>() +
                          R"(","message":""})" "\n");
  EXPECT_EQ(stored()["content"], "-");  // taken literally
  std::string id = answer["event_id"];
  // An upper-case copy of the id. The reply tag must still carry the lower-case id.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));

  // reset drops the stored note, so stored() again sees only the reply.
  relay_->reset();
  ASSERT_EQ(run({"social", "publish", "--content", "re", "--reply-to", upper}).code, 0);
  // Four entries: the e marker, the id in lower case, an empty relay hint and the reply marker.
  EXPECT_EQ(stored()["tags"], json::array({json::array({"e", id, "", "reply"})}));

  // Dropping one character leaves 63 characters. This is refused with exit code 1 and no request.
  expect_refused({"social", "publish", "--content", "x", "--reply-to", id.substr(1)}, 1,
                 "must be a 64-character hex string: " + id.substr(1));
  // 65537 bytes is one over the 65536 limit. It fails with exit code 4 and a "build error" prefix,
  // apart from the code-1 argument errors. It is not run through expect_refused, so requests are
  // not checked here.
  auto big = run({"social", "publish", "--content", std::string(65537, 'x')});
  EXPECT_EQ(big.code, 4);
  EXPECT_EQ(big.error()["message"], "build error: content exceeds maximum size of 65536 bytes (got 65537)");
}

// set-contacts takes each contact as an object or as a positional array and writes kind-3 p tags
// in input order. The contacts read then returns the newest list.
TEST_F(IntegrationSocial, ContactListInOrderAndItsRefusals) {
  std::string a(64, 'a'), b(64, 'b');
  // The first contact is an object whose unknown "extra" field is accepted. The second is a
  // positional array of pubkey, relay and petname, with null for both optional values.
  std::string contacts = R"([{"pubkey":")" + a + R"(","relay_url":"wss://r.example","petname":"al","extra":1},)" +
                         R"([")" + b + R"(",null,null]])";
  auto set = run({"social", "set-contacts", "--contacts", contacts});
  ASSERT_EQ(set.code, 0) << set.err;
  auto event = stored();
  EXPECT_EQ(event["kind"], 3);
  EXPECT_EQ(event["tags"][0][0], "p");
  EXPECT_EQ(event["tags"][0][1], a);
  EXPECT_EQ(event["tags"][1][1], b);

  // Clears the log so filters()[0] is the contacts read, not the earlier write.
  relay_->clear_requests();
  auto read = run({"social", "contacts", "--pubkey", me_});
  ASSERT_EQ(read.code, 0);
  EXPECT_EQ(json::parse(read.out)[0]["id"], event["id"]);
  // The read asks for only the newest kind-3 event of this author (limit 1).
  EXPECT_EQ(filters()[0], json({{"kinds", {3}}, {"authors", {me_}}, {"limit", 1}}));

  // An object without pubkey is refused with exit 1, and the message names the contact's index.
  auto missing = run({"social", "set-contacts", "--contacts", R"([{"petname":"x"}])"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.error()["message"], "invalid contacts JSON: contact 0: missing field `pubkey`");
  // A key repeated in one object is refused while reading the JSON. Only the prefix is fixed,
  // because the rest of the text comes from the parser.
  auto twice = run({"social", "set-contacts", "--contacts", R"([{"pubkey":"a","pubkey":"b"}])"});
  EXPECT_EQ(twice.error()["message"].get<std::string>().rfind("invalid contacts JSON: ", 0), 0u);
  // "abc" is valid JSON but fails the 64-hex check at build time, hence exit code 4 rather than 1.
  auto short_key = run({"social", "set-contacts", "--contacts", R"([{"pubkey":"abc"}])"});
  EXPECT_EQ(short_key.code, 4);
  EXPECT_EQ(short_key.error()["message"],
            "build error: invalid input: contact pubkey must be exactly 64 hex chars, got len=3");
}

// Table of notes reads. Each case adds flags and gives the filter fields expected on top of kinds
// [1] and the author.
TEST_F(IntegrationSocial, NotesFilterLimitsAndCursor) {
  struct Case {
    std::vector<std::string> extra;
    json filter_tail;
  };
  // Worked cases: no flags gives limit 50; --limit 500 is capped to 100; --limit 0 goes out as 0;
  // --before becomes the filter's until; --before-id is sent in lower case with the default limit.
  const std::vector<Case> cases = {
      {{}, {{"limit", 50}}},
      {{"--limit", "500"}, {{"limit", 100}}},
      {{"--limit", "0"}, {{"limit", 0}}},
      // Ids and keys go out in lower case, as the relay keeps them.
      {{"--before-id", std::string(64, 'F')}, {{"limit", 50}, {"before_id", std::string(64, 'f')}}},
      {{"--before", "1700000000", "--limit", "7"}, {{"limit", 7}, {"until", 1700000000}}},
  };
  for (const auto& c : cases) {
    // Cleared per case so filters()[0] belongs to this run. The relay holds no notes, so each
    // answer prints as [].
    relay_->clear_requests();
    std::vector<std::string> args{"social", "notes", "--pubkey", me_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto out = run(args);
    ASSERT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, "[]\n");
    json expected = {{"kinds", {1}}, {"authors", {me_}}};
    // update merges the tail into the base and overwrites equal keys. The base has no limit, so
    // every case must state one.
    expected.update(c.filter_tail);
    EXPECT_EQ(filters()[0], expected);
  }
  // A cursor that isn't 64 hex is refused before any request.
  expect_refused({"social", "notes", "--pubkey", me_, "--before-id", "xyz"}, 1,
                 "must be a 64-character hex string: xyz");
  // An upper-case author key. Both the contacts read and the list read must send it in lower case.
  std::string upper = me_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::vector<std::string> args : {std::vector<std::string>{"social", "contacts", "--pubkey", upper},
                                        std::vector<std::string>{"social", "list", "--pubkey", upper, "--kind", "10000"}}) {
    relay_->clear_requests();
    ASSERT_EQ(run(args).code, 0);
    EXPECT_EQ(filters()[0]["authors"], json::array({me_})) << args[1];
  }
}

// The event read prints the relay's answer array: one element for a stored id, [] for an id the
// relay doesn't hold.
TEST_F(IntegrationSocial, EventReadPrintsTheAnswerAsReceived) {
  ASSERT_EQ(run({"social", "publish", "--content", "hello"}).code, 0);
  std::string id = stored()["id"];
  auto found = run({"social", "event", "--event", id});
  ASSERT_EQ(found.code, 0);
  EXPECT_EQ(json::parse(found.out)[0]["content"], "hello");
  // A well-formed id with no match still succeeds and prints an empty array.
  EXPECT_EQ(run({"social", "event", "--event", std::string(64, '0')}).out, "[]\n");
  // Only raw hex ids are taken. Any other form is refused before a request.
  expect_refused({"social", "event", "--event", "note1abc"}, 1, "must be a 64-character hex string: note1abc");
}

// set-list publishes the given tags unchanged. Kind 30000 must carry a d tag, and kinds outside
// the supported six are refused.
TEST_F(IntegrationSocial, SetListPublishesTagsExactlyAsGiven) {
  std::string p = R"(["p",")" + me_ + R"("])";
  auto mute = run({"social", "set-list", "--kind", "10000", "--tags", R"([["d","x"],)" + p + "]"});
  ASSERT_EQ(mute.code, 0) << mute.err;
  EXPECT_EQ(stored()["tags"], json::parse(R"([["d","x"],)" + p + "]"));  // own key kept

  relay_->reset();
  // An empty tag list is accepted for a non-parameterized kind. Without --content, the content is
  // the empty string.
  ASSERT_EQ(run({"social", "set-list", "--kind", "10003", "--tags", "[]"}).code, 0);
  EXPECT_EQ(stored()["tags"], json::array());
  EXPECT_EQ(stored()["content"], "");

  relay_->reset();
  // With a d tag the parameterized kind is published, along with the given content.
  ASSERT_EQ(run({"social", "set-list", "--kind", "30000", "--tags", R"([["d","friends"],["p","x"]])", "--content",
                 "c"}).code, 0);
  EXPECT_EQ(stored()["kind"], 30000);
  EXPECT_EQ(stored()["content"], "c");

  // Without a d tag, kind 30000 is refused locally.
  expect_refused({"social", "set-list", "--kind", "30000", "--tags", R"([["p","x"]])"}, 1,
                 "kind 30000 is parameterized replaceable and requires a d tag");
  // Kind 1 parses as a number but is not one of the six supported list kinds.
  expect_refused({"social", "set-list", "--kind", "1", "--tags", "[]"}, 1,
                 "unsupported social list kind 1; supported kinds: 10000, 10001, 10002, 10003, 30000, 30003");
  // A tag with no entries is refused. A non-string entry such as 5 fails JSON reading instead,
  // with the "invalid tags JSON: " prefix.
  expect_refused({"social", "set-list", "--kind", "10000", "--tags", "[[]]"}, 1, "invalid tag []: Empty tag");
  auto number = run({"social", "set-list", "--kind", "10000", "--tags", R"([["p",5]])"});
  EXPECT_EQ(number.code, 1);
  EXPECT_EQ(number.error()["message"].get<std::string>().rfind("invalid tags JSON: ", 0), 0u);
  // 70000 doesn't fit in 16 bits, so set-list's argument parser refuses it as a user error. The
  // list read below instead reports 70000 as an unsupported kind.
  auto parse = run({"social", "set-list", "--kind", "70000", "--tags", "[]"});
  EXPECT_EQ(parse.code, 1);  // refused by the parser: beyond 16 bits
  EXPECT_EQ(parse.error()["error"], "user_error");
}

// The list read: kind 30003 without --d-tag gives limit 10 and no #d. With --d-tag, the filter
// gains a #d entry.
TEST_F(IntegrationSocial, ListReadChecksKindAndDTag) {
  ASSERT_EQ(run({"social", "list", "--pubkey", me_, "--kind", "30003"}).code, 0);
  EXPECT_EQ(filters()[0], json({{"kinds", {30003}}, {"authors", {me_}}, {"limit", 10}}));
  relay_->clear_requests();
  ASSERT_EQ(run({"social", "list", "--pubkey", me_, "--kind", "30000", "--d-tag", "friends"}).code, 0);
  EXPECT_EQ(filters()[0]["#d"], json::array({"friends"}));

  // --d-tag on a non-parameterized kind is refused rather than ignored.
  expect_refused({"social", "list", "--pubkey", me_, "--kind", "10000", "--d-tag", "x"}, 1,
                 "kind 10000 is not parameterized; omit --d-tag");
  expect_refused({"social", "list", "--pubkey", me_, "--kind", "70000"}, 1,
                 "unsupported social list kind 70000; supported kinds: 10000, 10001, 10002, 10003, 30000, 30003");
  // "me" is not 64 hex, so it is refused before any request.
  expect_refused({"social", "list", "--pubkey", "me", "--kind", "10000"}, 1, "must be a 64-character hex string: me");
}

// parse_tags_json turns an array of string arrays into nostr::Tag values in order. Any other shape
// fails with the "invalid tags JSON: " prefix.
TEST(SocialTags, ParseTable) {
  using commands::social::parse_tags_json;
  auto ok = parse_tags_json(R"([["p","a","b"],["t"]])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<nostr::Tag>{nostr::Tag{"p", "a", "b"}, nostr::Tag{"t"}}));
  // Refused in turn: an object, a bare number, a number inside a tag, text that isn't JSON, and an
  // object after a valid tag.
  for (const char* bad : {"{}", "[1]", "[[1]]", "not json", "[[\"a\"],{}]"}) {
    auto refused = parse_tags_json(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message().rfind("invalid tags JSON: ", 0), 0u) << bad;
  }
  // has_d_tag looks for a tag named exactly "d". A tag with no value counts, while "D" and "dd" do
  // not.
  EXPECT_TRUE(commands::social::has_d_tag({nostr::Tag{"p", "x"}, nostr::Tag{"d"}}));
  EXPECT_FALSE(commands::social::has_d_tag({nostr::Tag{"D", "x"}, nostr::Tag{"dd", "x"}}));
}

}  // namespace
}  // namespace tessary_pruv_cli
