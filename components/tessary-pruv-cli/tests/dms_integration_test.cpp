// The dms group, in process, against the dev relay, which keeps one
// conversation listing per conversation and answers an open with the
// conversation it uses.
#include <gtest/gtest.h>

#include "cli_runner.hpp"
#include "nostr/keys.hpp"
#include "platform/json.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

// Three fresh key pairs per fixture. run prefixes "dms" and signs as alice_ unless another key is
// given.
class IntegrationDms : public cli_test::CliRelayTest {
 protected:
  static void SetUpTestSuite() { start_relay("5"); }

  Outcome run(std::vector<std::string> args, const nostr::Keys* as = nullptr) {
    args.insert(args.begin(), "dms");
    return run_as(as ? *as : alice_, std::move(args));
  }
  // Walks the recorded requests newest first, parses each /events body and returns the first event
  // with the given kind; it returns JSON null when none matches.
  json last_stored(int kind) {
    json requests = relay_->requests();
    for (auto r = requests.rbegin(); r != requests.rend(); ++r)
      if ((*r)["path"] == "/events") {
        json e = json::parse((*r)["body"].get<std::string>());
        if (e["kind"] == kind) return e;
      }
    return nullptr;
  }
  // Used to show that pubkeys and conversation ids are accepted in either case.
  static std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  std::string hex(const nostr::Keys& k) { return k.public_key().to_hex(); }

  nostr::Keys alice_ = nostr::Keys::generate(), bob_ = nostr::Keys::generate(), carol_ = nostr::Keys::generate();
};

TEST_F(IntegrationDms, OpenListAddMemberAndHide) {
  // bob is given in uppercase but stored lowercase. The p tags keep the given order and are
  // followed by the d tag holding the conversation id.
  auto opened = run({"open", "--pubkey", upper(hex(bob_)), "--pubkey", hex(carol_)});
  ASSERT_EQ(opened.code, 0) << opened.err;
  json answer = opened.value();
  std::string id = answer["dm_id"];
  EXPECT_EQ(answer["accepted"], true);
  json sent = last_stored(41010);
  EXPECT_EQ(sent["content"], "");
  EXPECT_EQ(sent["tags"], json::parse(R"([["p",")" + hex(bob_) + R"("],["p",")" + hex(carol_) + R"("],["d",")" +
                                      id + R"("]])"));

  // The same people again: the relay names the conversation it already has.
  auto again = run({"open", "--pubkey", hex(carol_), "--pubkey", hex(bob_)});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.value()["dm_id"], id);
  // The reopen sends a new d value in tag 2, yet the printed dm_id is the relay's existing one.
  EXPECT_NE(last_stored(41010)["tags"][2][1], id);

  auto listed = run({"list"}, &bob_);
  ASSERT_EQ(listed.code, 0) << listed.err;
  json rows = listed.value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["dm_id"], id);
  EXPECT_EQ(rows[0]["participants"].size(), 3u);
  EXPECT_GT(rows[0]["created_at"].get<std::int64_t>(), 0);
  // Row keys print in sorted order, so created_at comes first.
  EXPECT_EQ(listed.out.substr(0, 14), R"([{"created_at")");

  std::string dave = nostr::Keys::generate().public_key().to_hex();
  // bob, a member, adds dave using an uppercased id, and the h tag carries the lowercase id.
  auto added = run({"add-member", "--channel", upper(id), "--pubkey", dave}, &bob_);
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.value().size(), 3u);
  EXPECT_EQ(last_stored(41011)["tags"], json::parse(R"([["h",")" + id + R"("],["p",")" + dave + R"("]])"));
  EXPECT_EQ(run({"list"}).value()[0]["participants"].size(), 4u);

  // Hiding removes the conversation from carol's list only; alice still sees it.
  auto hidden = run({"hide", "--channel", upper(id)}, &carol_);
  ASSERT_EQ(hidden.code, 0) << hidden.err;
  EXPECT_EQ(last_stored(41012)["tags"], json::parse(R"([["h",")" + id + R"("]])"));
  EXPECT_EQ(run({"list"}, &carol_).out, "[]\n");
  EXPECT_EQ(run({"list"}).value().size(), 1u);
}

TEST_F(IntegrationDms, OpenAnswerShapes) {
  const std::string bob = hex(bob_);
  // Without a relay-named id, the generated one is reported.
  relay_->script("/events", json::parse(R"([{"status":200,"body":""}])"));
  auto empty = run({"open", "--pubkey", bob});
  ASSERT_EQ(empty.code, 0) << empty.err;
  json answer = empty.value();
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer["accepted"], true);
  EXPECT_EQ(answer["dm_id"], last_stored(41010)["tags"][1][1]);

  // A reply that is not JSON still yields the two-field answer.
  relay_->script("/events", json::parse(R"([{"non_json":true}])"));
  auto html = run({"open", "--pubkey", bob});
  ASSERT_EQ(html.code, 0) << html.err;
  EXPECT_EQ(html.value().size(), 2u);

  // A JSON reply body is copied into the answer, with dm_id taken from the channel_id embedded in
  // message.
  relay_->script("/events", json::parse(R"([{"status":200,"body":{"accepted":true,"message":"response:{\"channel_id\":\"X\"}","extra":1}}])"));
  auto named = run({"open", "--pubkey", bob});
  EXPECT_EQ(named.value(), json::parse(R"({"accepted":true,"dm_id":"X","extra":1,"message":"response:{\"channel_id\":\"X\"}"})"));
}

TEST_F(IntegrationDms, ListLimits) {
  // No limit gives 50, values over 200 are sent as 200, and 0 is sent as 0.
  for (auto [given, sent] : std::vector<std::pair<std::optional<std::string>, int>>{
           {std::nullopt, 50}, {"1000", 200}, {"200", 200}, {"0", 0}}) {
    relay_->clear_requests();
    std::vector<std::string> args = {"list"};
    if (given) args.insert(args.end(), {"--limit", *given});
    ASSERT_EQ(run(args).code, 0);
    EXPECT_EQ(filters(), json::parse(R"([{"#p":[")" + hex(alice_) + R"("],"kinds":[41001],"limit":)" +
                                     std::to_string(sent) + "}]"));
  }
}

TEST_F(IntegrationDms, ListReadsOddListingEvents) {
  const std::string me = hex(alice_);
  // A p tag with no value or a non-string value is skipped. A missing created_at and d tag come
  // out as 0 and an empty dm_id.
  relay_->seed(json::array({{{"id", std::string(64, '1')}, {"pubkey", std::string(64, 'f')}, {"kind", 41001},
                             {"content", ""}, {"sig", ""},
                             {"tags", json::parse(R"([["p",")" + me + R"("],["p"],["p",7]])")}}}));
  auto listed = run({"list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.value(), json::parse(R"([{"created_at":0,"dm_id":"","participants":[")" + me + R"("]}])"));

  // A query body that is not an array lists as empty.
  relay_->script("/query", json::parse(R"([{"status":200,"body":{"not":"a list"}}])"));
  EXPECT_EQ(run({"list"}).out, "[]\n");
}

TEST_F(IntegrationDms, InputErrorsSendNothing) {
  std::vector<std::string> nine = {"open"};
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {"--pubkey", nostr::Keys::generate().public_key().to_hex()});
  const std::string key = hex(bob_), id = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {nine, "--pubkey: must provide 1-8 pubkeys"},
      {{"open"}, "--pubkey: must provide 1-8 pubkeys"},
      {{"open", "--pubkey", key, "--pubkey", "xyz"}, "must be a 64-character hex string: xyz"},
      {{"add-member", "--channel", "nope", "--pubkey", "xyz"}, "invalid UUID: "},
      {{"add-member", "--channel", id, "--pubkey", "xyz"}, "must be a 64-character hex string: xyz"},
      {{"hide", "--channel", "nope"}, "invalid UUID: "},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.message);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Only the message prefix is compared; for the UUID cases the text after "invalid UUID: " is
    // not pinned.
    EXPECT_EQ(r.error()["message"].get<std::string>().rfind(c.message, 0), 0u) << r.err;
  }
  EXPECT_TRUE(relay_->requests().empty());

  // Conversations the relay does not know, or that the actor is not in.
  auto unknown = run({"add-member", "--channel", id, "--pubkey", key});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("invalid: unknown conversation"), std::string::npos);
  std::string dm = run({"open", "--pubkey", key}).value()["dm_id"];
  auto outsider = run({"hide", "--channel", dm}, &carol_);
  EXPECT_EQ(outsider.code, 2);
  EXPECT_NE(outsider.err.find("restricted: "), std::string::npos);
}

}  // namespace
}  // namespace tessary_pruv_cli
