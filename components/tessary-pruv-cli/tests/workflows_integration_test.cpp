// Workflows against the dev relay: definitions, triggers and the runs they
// queue, step approvals.
#include "nostr/crypto.hpp"
#include "nostr/hex.hpp"
#include "repos_collab_fixture.hpp"

namespace tessary_pruv_cli::collab_test {
namespace {

class IntegrationWorkflows : public CollabFixture {
 protected:
  const std::string channel = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const std::string yaml = "name: build\nsteps:\n  - run: make\n";
};

TEST_F(IntegrationWorkflows, DefinitionLifecycle) {
  // A channel typed in capitals without hyphens is written canonical.
  std::string bare;
  for (char c : hex_upper(channel))
    if (c != '-') bare += c;
  // Passing "-" as the YAML makes the command read the definition from the second argument of run,
  // which is the standard input.
  auto created = run({"workflows", "create", "--channel", bare, "--yaml", "-"}, yaml);
  ASSERT_EQ(created.code, 0) << created.err;
  json definition = last_posted();
  EXPECT_EQ(definition["kind"], 30620);
  EXPECT_EQ(definition["content"], yaml);
  // The workflow id is taken from the first tag, which the next check shows is the d tag, followed
  // by the h tag for the channel.
  std::string workflow = definition["tags"][0][1];
  // The h tag holds the lowercase, hyphenated channel, not the bare uppercase text that was typed.
  EXPECT_EQ(tags_of(definition), json::parse(R"([["d",")" + workflow + R"("],["h",")" + channel + R"("]])"));
  // A create reports the generated workflow_id next to the relay's acceptance, with an empty
  // message.
  EXPECT_EQ(json::parse(created.out), json::parse(R"({"accepted":true,"event_id":")" + definition["id"].get<std::string>() +
                                                  R"(","message":"","workflow_id":")" + workflow + R"("})"));

  auto listed = run({"workflows", "list", "--channel", channel});
  ASSERT_EQ(listed.code, 0) << listed.err;
  // The expected summary is exact text: the YAML newlines appear escaped as \n, and the keys come
  // in alphabetical order.
  std::string summary = R"({"content":")" + std::string("name: build\\nsteps:\\n  - run: make\\n") +
                        R"(","created_at":)" + std::to_string(definition["created_at"].get<long>()) +
                        R"(,"pubkey":")" + me() + R"(","workflow_id":")" + workflow + R"("})";
  EXPECT_EQ(listed.out, "[" + summary + "]\n");
  auto got = run({"workflows", "get", "--workflow", workflow});
  EXPECT_EQ(got.out, summary + "\n");

  // A newer version replaces the definition; the one stored here is older
  // than anything signed now, so the relay takes the update.
  std::string older = "1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a";
  // The seeded definition has created_at 1000 and content "old", so any update signed now is newer
  // and replaces it.
  seed_signed(keys_, 30620, {{"d", older}, {"h", channel}}, 1000, "old");
  // The workflow is given in uppercase and the YAML is empty; both are accepted, and the d tag is
  // written in lowercase canonical form.
  auto updated = run({"workflows", "update", "--channel", channel, "--workflow", hex_upper(older), "--yaml", ""});
  ASSERT_EQ(updated.code, 0) << updated.err;
  EXPECT_EQ(tags_of(last_posted()), json::parse(R"([["d",")" + older + R"("],["h",")" + channel + R"("]])"));
  EXPECT_EQ(last_posted()["content"], "");
  // Unlike create, the update output has no workflow_id member.
  EXPECT_EQ(updated.out, R"({"accepted":true,"event_id":")" + last_posted()["id"].get<std::string>() +
                             R"(","message":""})" "\n");
  EXPECT_EQ(json::parse(run({"workflows", "get", "--workflow", older}).out)["content"], "");

  auto deleted = run({"workflows", "delete", "--workflow", workflow});
  ASSERT_EQ(deleted.code, 0) << deleted.err;
  // Deletion is a kind 5 event whose a tag addresses the definition as "30620:<pubkey>:<workflow
  // id>".
  EXPECT_EQ(last_posted()["kind"], 5);
  EXPECT_EQ(tags_of(last_posted()), json::parse(R"([["a","30620:)" + me() + ":" + workflow + R"("]])"));
  EXPECT_EQ(run({"workflows", "get", "--workflow", workflow}).out, "null\n");
  // The list still returns one entry, the older definition, because only the created one was
  // deleted.
  EXPECT_EQ(json::parse(run({"workflows", "list", "--channel", channel}).out).size(), 1u);
  // Listing does not canonicalize the channel: the uppercase text goes into the filter as typed
  // (see the last check), so nothing matches.
  EXPECT_EQ(run({"workflows", "list", "--channel", hex_upper(channel)}).out, "[]\n");
  json sent = filters();
  EXPECT_EQ(sent[0], json::parse(R"({"#h":[")" + channel + R"("],"kinds":[30620]})"));
  EXPECT_EQ(sent[1], json::parse(R"({"#d":[")" + workflow + R"("],"kinds":[30620]})"));
  EXPECT_EQ(sent.back(), json::parse(R"({"#h":[")" + hex_upper(channel) + R"("],"kinds":[30620]})"));
}

// The relay's message can carry "response:" followed by JSON, and a workflow_id in that JSON
// overrides the locally generated one.
TEST_F(IntegrationWorkflows, RelayMayNameTheNewWorkflow) {
  relay_->script("/events",
                 json::array({{{"status", 200},
                               {"body", {{"accepted", true}, {"event_id", "e1"},
                                         {"message", R"(response:{"workflow_id":"assigned-by-relay"})"}}}}}));
  auto created = run({"workflows", "create", "--channel", channel, "--yaml", yaml});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(json::parse(created.out)["workflow_id"], "assigned-by-relay");
}

TEST_F(IntegrationWorkflows, TriggerQueuesARunThatRunsLists) {
  std::string workflow = "0b7e1c4d-2a3f-4b5c-9d6e-7f8091a2b3c4";
  // Without --inputs the trigger has empty content, which is different from the "{}" produced by
  // an explicit empty object.
  auto plain = run({"workflows", "trigger", "--workflow", workflow});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(last_posted()["kind"], 46020);
  EXPECT_EQ(last_posted()["content"], "");
  EXPECT_EQ(tags_of(last_posted()), json::parse(R"([["d",")" + workflow + R"("]])"));

  // Inputs are re-serialized: keys sorted, whitespace dropped, 1.50 written as 1.5, and "é" left
  // unescaped. The uppercase workflow id becomes lowercase in the d tag.
  auto with_inputs = run({"workflows", "trigger", "--workflow", hex_upper(workflow), "--inputs",
                          R"( { "b" : 1.50, "a" : { "d" : [true, null], "c" : "é" } } )"});
  ASSERT_EQ(with_inputs.code, 0) << with_inputs.err;
  json trigger = last_posted();
  EXPECT_EQ(trigger["content"], R"({"a":{"c":"é","d":[true,null]},"b":1.5})");
  EXPECT_EQ(tags_of(trigger), json::parse(R"([["d",")" + workflow + R"("]])"));
  ASSERT_EQ(run({"workflows", "trigger", "--workflow", workflow, "--inputs", "{}"}).code, 0);
  EXPECT_EQ(last_posted()["content"], "{}");

  // Each of the three triggers queued one run of kind 46001 on the dev relay, so exactly three
  // runs are listed.
  auto runs = run({"workflows", "runs", "--workflow", workflow});
  ASSERT_EQ(runs.code, 0) << runs.err;
  json listed = json::parse(runs.out);
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& r : listed) {
    EXPECT_EQ(r["kind"], 46001);
    EXPECT_EQ(r["tags"][0], json::parse(R"(["d",")" + workflow + R"("])"));
    EXPECT_EQ(r.size(), 5u);  // content, created_at, event_id, kind, tags
  }
  bool found = false;
  // A run's second tag carries the id of the trigger event that queued it.
  for (const auto& r : listed) found = found || r["tags"][1][1] == trigger["id"];
  EXPECT_TRUE(found);

  // Clearing earlier requests leaves filters() holding only the five runs queries that follow.
  relay_->clear_requests();
  // Limit 500 is sent as 100 and 100 stays 100, while 0 is passed through as 0.
  for (const char* limit : {"500", "100", "0"}) ASSERT_EQ(run({"workflows", "runs", "--workflow", workflow, "--limit", limit}).code, 0);
  // With no --limit, 20 is sent. As with list, the uppercase workflow id is not canonicalized for
  // runs.
  ASSERT_EQ(run({"workflows", "runs", "--workflow", hex_upper(workflow)}).code, 0);
  json sent = filters();
  std::string kinds = R"("kinds":[46001,46002,46003])";
  EXPECT_EQ(sent, json::parse("[" R"({"#d":[")" + workflow + R"("],)" + kinds + R"(,"limit":100},)" R"({"#d":[")" +
                              workflow + R"("],)" + kinds + R"(,"limit":100},)" R"({"#d":[")" + workflow + R"("],)" +
                              kinds + R"(,"limit":0},)" R"({"#d":[")" + hex_upper(workflow) + R"("],)" + kinds +
                              R"(,"limit":20}])"));
}

// Each summary fills in absent fields with defaults (content "", created_at 0, event_id "", kind
// 0, tags []) and copies any present field as is. That is why "tags":5 survives and the non-object
// "x" becomes all defaults.
TEST_F(IntegrationWorkflows, RunSummariesTakeWhatIsThere) {
  std::string workflow = "0b7e1c4d-2a3f-4b5c-9d6e-7f8091a2b3c4";
  relay_->script("/query", json::array({{{"status", 200},
                                         {"body", json::parse(R"([{"id":"r1","kind":46003,"created_at":7},{"tags":5},"x"])")}}}));
  auto runs = run({"workflows", "runs", "--workflow", workflow});
  ASSERT_EQ(runs.code, 0) << runs.err;
  EXPECT_EQ(runs.out, R"([{"content":"","created_at":7,"event_id":"r1","kind":46003,"tags":[]},)"
                      R"({"content":"","created_at":0,"event_id":"","kind":0,"tags":5},)"
                      R"({"content":"","created_at":0,"event_id":"","kind":0,"tags":[]}])" "\n");
  // A body that is not an array gives an empty run list for runs.
  relay_->script("/query", json::array({{{"status", 200}, {"body", json::parse(R"({"not":"an array"})")}}}));
  EXPECT_EQ(run({"workflows", "runs", "--workflow", workflow}).out, "[]\n");
  relay_->script("/query", json::array({{{"status", 200}, {"body", json::parse(R"({"not":"an array"})")}}}));
  // Under the same non-array body, get prints null.
  EXPECT_EQ(run({"workflows", "get", "--workflow", workflow}).out, "null\n");
}

// The d tag is the hex SHA-256 of the token exactly as typed; uppercase is not folded.
TEST_F(IntegrationWorkflows, ApprovalCarriesTheDigestOfTheTokenAsTyped) {
  std::string token = "9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D";
  auto approved = run({"workflows", "approve", "--token", token});
  ASSERT_EQ(approved.code, 0) << approved.err;
  json event = last_posted();
  EXPECT_EQ(event["kind"], 46030);
  EXPECT_EQ(event["content"], "");
  EXPECT_EQ(tags_of(event), json::parse(R"([["d",")" + nostr::to_hex(nostr::sha256(token)) + R"("]])"));

  // The same token in lowercase hashes to a different d tag. --approved false switches to kind
  // 46031, and the note becomes the content.
  auto denied = run({"workflows", "approve", "--token", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "--approved", "false",
                     "--note", "needs revision"});
  ASSERT_EQ(denied.code, 0) << denied.err;
  EXPECT_EQ(last_posted()["kind"], 46031);
  EXPECT_EQ(last_posted()["content"], "needs revision");
  EXPECT_NE(tags_of(last_posted())[0][1], tags_of(event)[0][1]);
  // An explicit --approved true with a note still gives kind 46030.
  ASSERT_EQ(run({"workflows", "approve", "--token", token, "--approved", "true", "--note", "ok"}).code, 0);
  EXPECT_EQ(last_posted()["kind"], 46030);
}

// Every case here fails validation, with exit code 1, or the size check, with code 4, and no
// request reaches the relay.
TEST_F(IntegrationWorkflows, RefusedBeforeAnythingIsSent) {
  std::string workflow = "0b7e1c4d-2a3f-4b5c-9d6e-7f8091a2b3c4";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string message;  // empty: only the prefix is checked
    std::string prefix;
  } cases[] = {
      {{"workflows", "list", "--channel", "chan"}, "", 1, "invalid UUID: chan", ""},
      {{"workflows", "get", "--workflow", "wf"}, "", 1, "invalid UUID: wf", ""},
      {{"workflows", "runs", "--workflow", "wf"}, "", 1, "invalid UUID: wf", ""},
      {{"workflows", "approve", "--token", "tok"}, "", 1, "invalid UUID: tok", ""},
      {{"workflows", "create", "--channel", "chan", "--yaml", "y"}, "", 1, "", "invalid UUID: "},
      {{"workflows", "update", "--channel", "chan", "--workflow", "wf", "--yaml", "y"}, "", 1, "", "invalid UUID: "},
      {{"workflows", "delete", "--workflow", "wf"}, "", 1, "", "invalid UUID: "},
      {{"workflows", "trigger", "--workflow", "wf", "--inputs", "[]"}, "", 1, "", "invalid UUID: "},
      {{"workflows", "trigger", "--workflow", workflow, "--inputs", "[1]"}, "", 1, "--inputs must be a JSON object", ""},
      {{"workflows", "trigger", "--workflow", workflow, "--inputs", "\"s\""}, "", 1, "--inputs must be a JSON object", ""},
      {{"workflows", "trigger", "--workflow", workflow, "--inputs", ""}, "", 1, "", "--inputs is not valid JSON: "},
      {{"workflows", "trigger", "--workflow", workflow, "--inputs", "{\"a\":1,}"}, "", 1, "",
       "--inputs is not valid JSON: "},
      {{"workflows", "trigger", "--workflow", workflow, "--inputs", R"({"a":1,"a":2})"}, "", 1,
       "--inputs is not valid JSON: duplicate key: \"a\"", ""},
      {{"workflows", "create", "--channel", workflow, "--yaml", "-"}, std::string(65537, 'y'), 4,
       "content exceeds maximum size of 65536 bytes (got 65537)", ""},
  };
  // Each case runs with its own standard input; only the size case supplies any.
  for (const auto& c : cases) {
    auto outcome = run(c.args, c.input);
    EXPECT_EQ(outcome.code, c.code) << c.args[1] << " " << c.message;
    if (!c.message.empty())
      EXPECT_EQ(outcome.message(), c.message);
    else
      EXPECT_TRUE(outcome.message().starts_with(c.prefix)) << outcome.message();
  }
  // The channel is examined before the workflow, and its fault is the reader's.
  auto both = run({"workflows", "update", "--channel", "c-1", "--workflow", "w-2", "--yaml", "y"});
  // The channel and the workflow are both invalid, but the message never names the workflow, so
  // only the channel's error is reported.
  EXPECT_EQ(both.message().find("w-2"), std::string::npos) << both.message();
  // --approved accepts only true or false; "yes" is refused.
  EXPECT_EQ(run({"workflows", "approve", "--token", workflow, "--approved", "yes"}).code, 1);
  // 4294967296 is one past the largest 32-bit unsigned value and is refused rather than clamped to
  // 100.
  EXPECT_EQ(run({"workflows", "runs", "--workflow", workflow, "--limit", "4294967296"}).code, 1);
  // This also covers the 65537-byte create, so the size limit is enforced before sending.
  EXPECT_TRUE(nothing_sent());
  // Exactly 65536 bytes is accepted, so the limit is inclusive.
  EXPECT_EQ(run({"workflows", "create", "--channel", workflow, "--yaml", "-"}, std::string(65536, 'y')).code, 0);
}

}  // namespace
}  // namespace tessary_pruv_cli::collab_test
