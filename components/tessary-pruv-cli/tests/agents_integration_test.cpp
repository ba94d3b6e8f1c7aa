// The agents commands in process against the dev relay: drafts over the
// one-shot WebSocket, identity archive requests and the archived list.
#include <gtest/gtest.h>

#include <map>

#include "cli_runner.hpp"
#include "nostr/hex.hpp"
#include "nostr/nip44.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

// A well-formed UUID, so the draft commands get past their channel check. DraftRefusals passes
// "general" instead to reach the invalid-UUID refusal.
const std::string kChannel = "7e57c0de-0000-4000-8000-00000000000a";

// Upper-cases ASCII letters and leaves digits alone. The cast through unsigned char keeps
// std::toupper defined for bytes above 127. The tests use it to give hex keys in capitals and to
// check that the CLI echoes a target exactly as typed.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each test gets a fresh agent key, which signs as the CLI user, and a fresh owner key, which
// attests for the agent and can open sealed drafts.
class IntegrationAgents : public cli_test::CliRelayTest {
 protected:
  void SetUp() override {
    CliRelayTest::SetUp();
    // Clears the relay's WebSocket state before each test. DraftsReachTheOwnerSealed depends on
    // this when it asserts that exactly one event was sent.
    admin("POST", "/admin/ws/reset");
  }

  // Sends an empty body when no JSON is given and the dumped JSON otherwise. The reply body is
  // parsed as JSON and returned.
  json admin(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto reply = testsupport::http_request(relay_->port(), method, path, body.is_null() ? "" : body.dump(),
                                           {{"content-type", "application/json"}});
    return json::parse(reply.body);
  }
  // By default sets TESSARY_PRUV_AUTH_TAG to an attestation of agent_ by owner_. With attested
  // false the variable is left out entirely, which the draft commands refuse with exit code 3.
  Outcome run(std::vector<std::string> args, const std::string& input = {}, bool attested = true) {
    std::map<std::string, std::string> env;
    if (attested) env["TESSARY_PRUV_AUTH_TAG"] = attestation(owner_, agent_);
    return run_as(agent_, std::move(args), input, std::move(env));
  }
  // The owner signs the SHA-256 of the preimage built from the agent's public key and an empty
  // condition string. The result is the JSON text of ["auth", owner hex, "", signature hex].
  // upper_owner changes only the case of the owner hex, so the signature stays the same.
  static std::string attestation(const nostr::Keys& owner, const nostr::Keys& agent, bool upper_owner = false) {
    auto sig = owner.sign_schnorr(nostr::sha256(tessary_pruv_sdk::nip_oa::build_preimage(agent.public_key(), "")));
    std::string who = owner.public_key().to_hex();
    return json::array({"auth", upper_owner ? upper(who) : who, "", nostr::to_hex(sig)}).dump();
  }
  // The events sent over the WebSocket.
  std::vector<json> ws_events() {
    // Keeps only text frames whose first element is "EVENT" and collects their second element.
    // Other frames, such as the AUTH exchange, are dropped, so the count covers published events
    // only.
    std::vector<json> out;
    for (const auto& entry : admin("GET", "/admin/ws/log")) {
      if (entry["type"] != "text") continue;
      auto frame = json::parse(entry["data"].get<std::string>());
      if (frame[0] == "EVENT") out.push_back(frame[1]);
    }
    return out;
  }
  std::size_t query_count() {
    // Counts the HTTP requests the relay recorded on /query. The archive tests use it to show
    // whether a target profile was fetched.
    std::size_t n = 0;
    for (const auto& r : relay_->requests())
      if (r["path"] == "/query") ++n;
    return n;
  }
  json open(const json& frame) {
    // Derives the NIP-44 conversation key from the owner's secret key and the agent's public key.
    // This is the same key the agent derives from its side, so a successful decrypt shows that the
    // draft was sealed to the owner.
    auto key = nostr::nip44::conversation_key(owner_.secret_key(), agent_.public_key());
    return json::parse(*nostr::nip44::decrypt(*key, frame["content"].get<std::string>()));
  }
  void seed_profile(const nostr::Keys& who, std::vector<nostr::Tag> tags) {
    // Stores a signed kind 0 event with content "{}" and the given tags, authored by `who`. The
    // archive command reads such a profile when the target is not the signer.
    nostr::UnsignedEvent profile{.kind = 0, .tags = std::move(tags), .content = "{}"};
    relay_->seed(json::array({json::parse(nostr::sign_event(profile, who, nostr::unix_now()).to_json())}));
  }

  nostr::Keys agent_ = nostr::Keys::generate();
  nostr::Keys owner_ = nostr::Keys::generate();
};

TEST_F(IntegrationAgents, DraftsReachTheOwnerSealed) {
  // The display name and the prompt from standard input are both trimmed: " Scout " becomes
  // "Scout" and "  Watch the build.\n" becomes "Watch the build.".
  auto created = run({"agents", "draft-create", "--channel", kChannel, "--display-name", " Scout ", "--system-prompt",
                      "-"},
                     "  Watch the build.\n");
  ASSERT_EQ(created.code, 0) << created.err;
  // The output must end in a newline; this is checked before the text is parsed.
  ASSERT_EQ(created.out.back(), '\n');
  auto printed = json::parse(created.out);
  auto events = ws_events();
  ASSERT_EQ(events.size(), 1u);
  const auto& frame = events[0];
  // The whole line is compared: keys come in alphabetical order, "saved" is false, and "event_id"
  // is the id of the one frame sent over the WebSocket.
  EXPECT_EQ(created.out, R"({"accepted":true,"action":"create","event_id":")" + frame["id"].get<std::string>() +
                             R"(","message":"Draft sent to Tessary-Pruv Desktop for owner review. Nothing changes )"
                             R"(until the owner saves it.","request_id":")" +
                             printed["request_id"].get<std::string>() + R"(","saved":false})" + "\n");
  EXPECT_EQ(frame["kind"], 24200);
  for (const auto& tag : frame["tags"]) EXPECT_NE(tag[0], "auth");  // the AUTH event carries the attestation
  auto record = open(frame);
  EXPECT_EQ(record["payload"]["requestId"], printed["request_id"]);
  EXPECT_EQ(record["payload"]["request"]["systemPrompt"], "Watch the build.");
  EXPECT_EQ(record["payload"]["request"]["displayName"], "Scout");

  // An update that gives only --agent-name and --respond-to produces a request holding just
  // channelId, agentName and respondTo. Unset fields are absent, not null, and each call gets a
  // new request_id.
  auto updated = run({"agents", "draft-update", "--channel", kChannel, "--agent-name", "Scout", "--respond-to", "anyone"});
  ASSERT_EQ(updated.code, 0) << updated.err;
  auto second = json::parse(updated.out);
  EXPECT_EQ(second["action"], "update");
  EXPECT_NE(second["request_id"], printed["request_id"]);
  EXPECT_EQ(open(ws_events().back())["payload"]["request"],
            json::parse(R"({"channelId":")" + kChannel + R"(","agentName":"Scout","respondTo":"anyone"})"));
}

TEST_F(IntegrationAgents, DraftRefusals) {
  // Without an attestation nothing is read or sent, not even standard input.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"agents", "draft-create", "--channel", kChannel, "--display-name", "n",
                                 "--system-prompt", "-"},
        std::vector<std::string>{"agents", "draft-update", "--channel", kChannel, "--agent-name", "n",
                                 "--system-prompt", "-"}}) {
    // This run has no attestation, and "prompt" is offered on standard input.
    auto out = run(args, "prompt", false);
    EXPECT_EQ(out.code, 3);
    EXPECT_EQ(out.error(), json::parse(R"({"error":"auth_error","message":"auth error: agent draft requests )"
                                       R"(require TESSARY_PRUV_AUTH_TAG","retryable":false})"));
    // rest is the part of standard input left unread. Since all of "prompt" remains, the auth
    // check happens before standard input is read.
    EXPECT_EQ(out.rest, "prompt");
  }
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Local validation failures exit with code 1. The display name " " trims to empty, so it counts
  // as missing.
  const Case cases[] = {
      {{"agents", "draft-create", "--channel", "general", "--display-name", "n", "--system-prompt", "p"},
       "invalid channel UUID: general"},
      {{"agents", "draft-update", "--channel", kChannel, "--agent-name", "n"}, "include at least one field to update"},
      {{"agents", "draft-update", "--channel", kChannel, "--agent-name", "n", "--display-name", " "},
       "display name is required"},
  };
  for (const auto& c : cases) {
    auto out = run(c.args);
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.error()["message"], c.message);
  }
  // "everyone" is not an accepted --respond-to value, while "anyone" above is. It fails as a
  // user_error with exit code 1.
  auto parse = run({"agents", "draft-update", "--channel", kChannel, "--agent-name", "n", "--respond-to", "everyone"});
  EXPECT_EQ(parse.code, 1);
  EXPECT_EQ(parse.error()["error"], "user_error");
  // None of the refusals above put an event on the WebSocket.
  EXPECT_TRUE(ws_events().empty());

  // The relay's refusal comes back as the publisher reports it.
  admin("POST", "/admin/ws/plans", json::array({{{"event", {{"accept", false}, {"message", "blocked: not now"}}}}}));
  auto refused = run({"agents", "draft-create", "--channel", kChannel, "--display-name", "n", "--system-prompt", "p"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.error()["error"], "relay_error");
  EXPECT_EQ(refused.out, "");
}

TEST_F(IntegrationAgents, ArchiveSelfPathQueriesNothing) {
  // The target is the signer's own key, typed in capitals. Matching it ignores case, so no profile
  // query is made, yet the output echoes the capitals.
  const std::string me = agent_.public_key().to_hex();
  // With TESSARY_PRUV_AUTH_TAG set: the request carries no attestation, and
  // the relay accepts it whatever the x-auth-tag header says.
  auto out = run({"agents", "archive", upper(me), "--reason", "retired"});
  ASSERT_EQ(out.code, 0) << out.err;
  // With the variable set, the request still carries an x-auth-tag header; the expected tags below
  // contain no attestation.
  EXPECT_TRUE(relay_->requests().back()["headers"].contains("x-auth-tag"));
  auto sent = posted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(out.out, R"({"action":"archive","event_id":")" + sent[0]["id"].get<std::string>() +
                         R"(","ok":true,"target":")" + upper(me) + "\"}\n");
  EXPECT_EQ(query_count(), 0u);
  EXPECT_EQ(sent[0]["kind"], 9035);
  EXPECT_EQ(sent[0]["content"], "");
  // Expected tag order is "-", then p with the lower-case target, then reason. The content stays
  // empty because no --content was given.
  EXPECT_EQ(sent[0]["tags"], json::parse(R"([["-"],["p",")" + me + R"("],["reason","retired"]])"));

  // The self path also works without TESSARY_PRUV_AUTH_TAG. --content becomes the event content
  // and the kind switches to 9036.
  auto back = run({"agents", "unarchive", me, "--content", "I am back"}, {}, false);
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(json::parse(back.out)["action"], "unarchive");
  EXPECT_EQ(posted().back()["kind"], 9036);
  EXPECT_EQ(posted().back()["content"], "I am back");
}

TEST_F(IntegrationAgents, ArchiveCarriesTheTargetsAttestationNamingTheSigner) {
  // Here the target is another key. Its profile tag names agent_ as owner, with the owner hex in
  // capitals, and must still be recognised as naming the signer.
  nostr::Keys target = nostr::Keys::generate();
  const std::string target_hex = target.public_key().to_hex();
  // The target's profile names this signer as its owner, in capitals.
  auto tag = json::parse(attestation(agent_, target, true));
  seed_profile(target, {nostr::Tag(tag.get<std::vector<std::string>>())});
  // The dev relay admits no attestation other than the sender's own, so the
  // submission is answered by script and checked as sent.
  relay_->script("/events", json::array({{{"status", 200}, {"body", {{"accepted", true}, {"message", ""}}}}}));
  auto out = run({"agents", "archive", upper(target_hex), "--replaced-by", std::string(64, 'b')}, {}, false);
  ASSERT_EQ(out.code, 0) << out.err;
  auto sent = posted().back();
  // The attestation tag is appended unchanged, capitals included, after "-", p and replaced-by.
  // The p tag holds the lower-case hex even though the target was typed in capitals.
  EXPECT_EQ(sent["tags"], json::array({json::array({"-"}), json::array({"p", target_hex}),
                                       json::array({"replaced-by", std::string(64, 'b')}), tag}));
  EXPECT_EQ(json::parse(out.out)["target"], upper(target_hex));

  // Two attestations, or one naming someone else: no tag, request still sent.
  for (auto tags : {std::vector<nostr::Tag>{nostr::Tag(tag.get<std::vector<std::string>>()),
                                            nostr::Tag(tag.get<std::vector<std::string>>())},
                    std::vector<nostr::Tag>{nostr::Tag(json::parse(attestation(owner_, target)).get<std::vector<std::string>>())}}) {
    // Reset before reseeding, so that the profile lookup sees only this iteration's profile.
    relay_->reset();
    seed_profile(target, tags);
    auto plain = run({"agents", "archive", target_hex}, {}, false);
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(posted().back()["tags"], json::array({json::array({"-"}), json::array({"p", target_hex})}));
  }
}

TEST_F(IntegrationAgents, ArchiveRefusals) {
  const std::string me = agent_.public_key().to_hex();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // A 65-byte reason is one over the 64-byte limit, a tab counts as a control character, and a
  // replaced-by equal to the target is refused. Each fails with exit code 1.
  const Case cases[] = {
      {{"agents", "archive", "xyz"}, 1, "must be a 64-character hex string: xyz"},
      {{"agents", "archive", me, "--reason", std::string(65, 'r')}, 1,
       "invalid archive request: invalid input: reason code exceeds maximum length of 64 UTF-8 bytes (got 65)"},
      {{"agents", "unarchive", me, "--reason", "a\tb"}, 1,
       "invalid unarchive request: invalid input: reason code must not contain control characters"},
      {{"agents", "archive", me, "--replaced-by", me}, 1,
       "invalid archive request: invalid input: replaced-by must differ from the target"},
  };
  for (const auto& c : cases) {
    auto out = run(c.args, {}, false);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.error()["message"], c.message);
  }
  // None of the local refusals reached the relay.
  EXPECT_TRUE(posted().empty());

  // The key 'c'×64 is not the signer, so the profile is queried. An answer whose body is an object
  // rather than a list fails with exit code 4.
  relay_->script("/query", json::array({{{"status", 200}, {"body", {{"events", 0}}}}}));
  auto odd = run({"agents", "archive", std::string(64, 'c')}, {}, false);
  EXPECT_EQ(odd.code, 4);
  // An rfind starting at position 0 that returns 0 asserts that the message begins with the quoted
  // prefix.
  EXPECT_EQ(odd.error()["message"].get<std::string>().rfind("invalid kind:0 query response: ", 0), 0u);
  relay_->script("/query", json::array({{{"status", 400}, {"body", {{"error", "invalid: no"}}}}}));
  auto failed = run({"agents", "archive", std::string(64, 'c')}, {}, false);
  EXPECT_EQ(failed.code, 4);
  // The relay's status and error text are embedded after "failed to fetch target kind:0: ". No
  // event is posted.
  EXPECT_EQ(failed.error()["message"], "failed to fetch target kind:0: relay error 400: invalid: no");
  EXPECT_TRUE(posted().empty());
}

TEST_F(IntegrationAgents, ArchivedListIsPrintedOnlyWhenTrusted) {
  // With nothing archived the output is an empty list.
  EXPECT_EQ(run({"agents", "archived"}, {}, false).out, "{\"archived\":[]}\n");
  const std::string a(64, 'a'), b = upper(std::string(64, 'b'));
  admin("POST", "/admin/archived", {{"pubkeys", {a, b}}});
  // Keys are printed in the order and case the relay stored them; b stays in capitals.
  EXPECT_EQ(run({"agents", "archived"}, {}, false).out, "{\"archived\":[\"" + a + "\",\"" + b + "\"]}\n");
  // The tamper option makes the relay's archived-identities event lack the "-" tag. The list is
  // then refused with exit code 4 and nothing is printed.
  admin("POST", "/admin/archived", {{"pubkeys", {a}}, {"tamper", "unprotected"}});
  auto untrusted = run({"agents", "archived"}, {}, false);
  EXPECT_EQ(untrusted.code, 4);
  EXPECT_EQ(untrusted.out, "");
  EXPECT_EQ(untrusted.error()["message"], "archived-identities event must have exactly one NIP-70 '-' tag, found 0");
}

}  // namespace
}  // namespace tessary_pruv_cli
