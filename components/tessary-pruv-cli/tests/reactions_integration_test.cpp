// The reactions group, in process, against the dev relay: add, get and
// remove round trips (the relay honours deletion requests of one's own
// events), answer shapes and input errors.
#include <gtest/gtest.h>

#include <set>

#include "cli_runner.hpp"
#include "nostr/keys.hpp"
#include "nostr/event.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/client.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

// Target event id built from 2 + 62 = 64 lowercase hex characters, which is the length the id
// check requires. Its letters let upper() produce a capitalised spelling of the same id, "AB"
// followed by 62 'C'.
const std::string kTarget = "ab" + std::string(62, 'c');

class IntegrationReactions : public cli_test::CliRelayTest {
 protected:
  // SetUpTestSuite runs once for the whole IntegrationReactions suite, so the relay is started a
  // single time and not once per test.
  static void SetUpTestSuite() { start_relay("5"); }

  // Prepends the group name so every call becomes "reactions <sub> ...". When `as` is null the
  // command runs with me_'s key.
  Outcome run(std::vector<std::string> args, const nostr::Keys* as = nullptr) {
    args.insert(args.begin(), "reactions");
    return run_as(as ? *as : me_, std::move(args));
  }
  // Adds a reaction and returns the stored event's id.
  std::string react(const std::string& emoji, const nostr::Keys* as = nullptr) {
    auto r = run({"add", "--event", kTarget, "--emoji", emoji}, as);
    EXPECT_EQ(r.code, 0) << r.err;
    // The add answer's "event_id" is the id of the kind-7 event as the relay stored it, so it can
    // be passed straight to stored().
    return r.value()["event_id"].get<std::string>();
  }
  // Scans the relay's stored events one by one for a matching id. When none matches it returns a
  // null json, so any later field comparison fails instead of matching.
  json stored(const std::string& id) {
    for (const auto& e : relay_->events())
      if (e["id"] == id) return e;
    return nullptr;
  }
  static std::string upper(std::string s) {
    // Each char is cast to unsigned char before std::toupper, because passing a negative char
    // value is undefined behaviour.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  // A fresh pair of keys for each test: me_ is the default actor and other_ is a second author
  // whose reactions count separately.
  nostr::Keys me_ = nostr::Keys::generate(), other_ = nostr::Keys::generate();
};

TEST_F(IntegrationReactions, AddGetRemoveRoundTrip) {
  // Before any reaction exists, get prints exactly an empty list followed by a newline.
  EXPECT_EQ(run({"get", "--event", kTarget}).out, R"({"reactions":[]})" "\n");

  // An id typed in capitals is written and looked up in lowercase.
  auto added = run({"add", "--event", upper(kTarget), "--emoji", "👍"});
  ASSERT_EQ(added.code, 0) << added.err;
  json answer = added.value();
  // The add answer has exactly three fields, and accepted is true.
  EXPECT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer["accepted"], true);
  json thumbs = stored(answer["event_id"]);
  EXPECT_EQ(thumbs["kind"], 7);
  EXPECT_EQ(thumbs["content"], "👍");
  // The e tag holds the lowercase kTarget even though the command was given the capitalised form.
  EXPECT_EQ(thumbs["tags"], json::array({json::array({"e", kTarget})}));
  react("🎉");
  // By now the target has me_ 👍, me_ 🎉 and other_ 👍.
  react("👍", &other_);
  // The same emoji twice from one key counts twice (an earlier second, or
  // the relay would see the very same event again).
  auto client = TessaryPruvClient::create(relay_->http_url(), me_, std::nullopt, std::nullopt).value();
  nostr::UnsignedEvent earlier{7, {nostr::Tag{"e", kTarget}}, "👍"};
  // The earlier event is submitted through the client directly, bypassing the CLI, and adds a
  // second 👍 from me_.
  ASSERT_TRUE(client.submit_event(nostr::sign_event(earlier, me_, nostr::unix_now() - 10)).has_value());

  // Hex public keys, which are the form the "pubkeys" entries use.
  const std::string mine = me_.public_key().to_hex(), theirs = other_.public_key().to_hex();
  auto got = run({"get", "--event", upper(kTarget)});
  ASSERT_EQ(got.code, 0) << got.err;
  // The get lookup asks the relay for kind-7 events tagged with the lowercase id, and it is the
  // last filter sent.
  EXPECT_EQ(filters().back(), json::parse(R"({"#e":[")" + kTarget + R"("],"kinds":[7]})"));
  json reactions = got.value()["reactions"];
  // Two groups result: 🎉 with one reaction and 👍 with three (two from me_, one from other_).
  ASSERT_EQ(reactions.size(), 2u);
  // By bytes: 🎉 is F0 9F 8E 89, 👍 is F0 9F 91 8D.
  EXPECT_EQ(reactions[0], json::parse(R"({"count":1,"emoji":"🎉","pubkeys":[")" + mine + R"("]})"));
  EXPECT_EQ(reactions[1]["emoji"], "👍");
  EXPECT_EQ(reactions[1]["count"], 3);
  // A multiset is used because the order of pubkeys is not asserted and mine appears twice.
  std::multiset<std::string> keys(reactions[1]["pubkeys"].begin(), reactions[1]["pubkeys"].end());
  EXPECT_EQ(keys, (std::multiset<std::string>{mine, mine, theirs}));

  // Removal withdraws one of the actor's own reactions with that emoji.
  relay_->clear_requests();
  auto removed = run({"remove", "--event", kTarget, "--emoji", "👍"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  // The removal lookup adds an authors filter, so only the actor's own kind-7 reactions on the
  // target are candidates.
  EXPECT_EQ(filters()[0], json::parse(R"({"#e":[")" + kTarget + R"("],"authors":[")" + mine + R"("],"kinds":[7]})"));
  // The answer's event_id names the deletion event, a kind-5 event with a single e tag. Which of
  // my two 👍 it points at is not asserted.
  json deletion = stored(removed.value()["event_id"]);
  EXPECT_EQ(deletion["kind"], 5);
  ASSERT_EQ(deletion["tags"].size(), 1u);
  EXPECT_EQ(deletion["tags"][0][0], "e");
  reactions = run({"get", "--event", kTarget}).value()["reactions"];
  // The 👍 count falls from 3 to 2, leaving one of mine and theirs.
  EXPECT_EQ(reactions[1]["count"], 2);
  keys = std::multiset<std::string>(reactions[1]["pubkeys"].begin(), reactions[1]["pubkeys"].end());
  EXPECT_EQ(keys, (std::multiset<std::string>{mine, theirs}));
  EXPECT_EQ(reactions[0]["emoji"], "🎉");  // the other emoji stays

  ASSERT_EQ(run({"remove", "--event", kTarget, "--emoji", "🎉"}).code, 0);
  auto again = run({"remove", "--event", kTarget, "--emoji", "🎉"});
  // My only 🎉 is already withdrawn, so the second removal finds nothing and exits with 4 and a
  // message naming the emoji and the event.
  EXPECT_EQ(again.code, 4);
  EXPECT_EQ(again.error()["message"],
            "no reaction with emoji '🎉' found for your pubkey on event " + kTarget);
}

TEST_F(IntegrationReactions, OnlyOwnReactionsAreRemoved) {
  react("🔥", &other_);
  // Only other_ has reacted with 🔥, so me_'s removal finds none of its own. It exits 4 with
  // nothing on stdout, and other_'s reaction still counts 1.
  auto r = run({"remove", "--event", kTarget, "--emoji", "🔥"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(run({"get", "--event", kTarget}).value()["reactions"][0]["count"], 1);
}

TEST_F(IntegrationReactions, EmptyContentIsTheDefaultLike) {
  // Seeds a kind-7 reaction on the target with empty content.
  relay_->seed({{"count", 1}, {"kind", 7}, {"content", ""}, {"tags", json::array({json::array({"e", kTarget})})}});
  react("❤️");
  react("❤️", &other_);
  json reactions = run({"get", "--event", kTarget}).value()["reactions"];
  ASSERT_EQ(reactions.size(), 2u);
  // Empty content is grouped under "+". That group sorts before ❤️ because the byte 0x2B is below
  // the first byte of ❤️.
  EXPECT_EQ(reactions[0]["emoji"], "+");
  EXPECT_EQ(reactions[0]["count"], 1);
  EXPECT_EQ(reactions[1]["emoji"], "❤️");
  EXPECT_EQ(reactions[1]["count"], 2);
}

TEST_F(IntegrationReactions, CustomEmojiForm) {
  // Given --emoji-url, the content becomes ":party:" and an emoji tag carrying the name and URL
  // follows the e tag.
  auto added = run({"add", "--event", kTarget, "--emoji", "party", "--emoji-url", "https://example.com/party.png"});
  ASSERT_EQ(added.code, 0) << added.err;
  json event = stored(added.value()["event_id"]);
  EXPECT_EQ(event["content"], ":party:");
  EXPECT_EQ(event["tags"], json::parse(R"([["e",")" + kTarget + R"("],["emoji","party","https://example.com/party.png"]])"));

  // An ftp URL is refused when the custom reaction is built, with code 4. The rfind(prefix, 0) ==
  // 0 checks below test that the message starts with that prefix.
  auto refused = run({"add", "--event", kTarget, "--emoji", "party", "--emoji-url", "ftp://example.com/p.png"});
  EXPECT_EQ(refused.code, 4);
  EXPECT_EQ(refused.error()["message"].get<std::string>().rfind("build_custom_emoji_reaction failed: ", 0), 0u);
  // A 65-character emoji is refused by build_reaction.
  auto long_emoji = run({"add", "--event", kTarget, "--emoji", std::string(65, 'x')});
  EXPECT_EQ(long_emoji.code, 4);
  EXPECT_EQ(long_emoji.error()["message"].get<std::string>().rfind("build_reaction failed: ", 0), 0u);
}

TEST_F(IntegrationReactions, AnswersThatAreNotEventLists) {
  // The relay's next /query answer is a 200 whose body is an object. get treats this as no
  // reactions, while remove, on the next scripted answer, fails with a message.
  relay_->script("/query", json::parse(R"([{"status":200,"body":{"not":"a list"}}])"));
  EXPECT_EQ(run({"get", "--event", kTarget}).out, R"({"reactions":[]})" "\n");

  relay_->script("/query", json::parse(R"([{"status":200,"body":{"not":"a list"}}])"));
  auto object = run({"remove", "--event", kTarget, "--emoji", "👍"});
  EXPECT_EQ(object.code, 4);
  EXPECT_EQ(object.error()["message"], "reactions query response is not an array");

  // A body that is not JSON makes remove fail with a parse message.
  relay_->script("/query", json::parse(R"([{"non_json":true}])"));
  auto html = run({"remove", "--event", kTarget, "--emoji", "👍"});
  EXPECT_EQ(html.code, 4);
  EXPECT_EQ(html.error()["message"].get<std::string>().rfind("failed to parse reactions query: ", 0), 0u);

  // A reaction whose id is not an event id.
  relay_->script("/query", json::parse(R"([{"status":200,"body":[{"content":"👍","id":"zz"}]}])"));
  // The id "zz" is rejected before any deletion is built.
  auto odd = run({"remove", "--event", kTarget, "--emoji", "👍"});
  EXPECT_EQ(odd.code, 4);
  EXPECT_EQ(odd.error()["message"].get<std::string>().rfind("invalid reaction event ID: ", 0), 0u);
}

TEST_F(IntegrationReactions, BadEventIdsSendNothing) {
  // Three bad ids are tried: too short, 63 characters, and 64 characters that are not hex. Each
  // subcommand exits 1 with the same message.
  for (const std::string& bad : {std::string("abc"), std::string(63, 'a'), std::string(64, 'g')}) {
    for (std::vector<std::string> args : {std::vector<std::string>{"add", "--event", bad, "--emoji", "👍"},
                                          std::vector<std::string>{"remove", "--event", bad, "--emoji", "👍"},
                                          std::vector<std::string>{"get", "--event", bad}}) {
      auto r = run(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.error()["message"], "must be a 64-character hex string: " + bad);
    }
  }
  // Ids are checked before anything is sent, so the relay's request log stays empty.
  EXPECT_TRUE(relay_->requests().empty());
}

}  // namespace
}  // namespace tessary_pruv_cli
