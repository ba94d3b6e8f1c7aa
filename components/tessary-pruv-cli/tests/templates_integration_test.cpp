// `channels create --template` in process against the dev relay: the
// template store, team and managed-agent records of the owner, the relay's
// archived-identities list, and the events the command writes.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>

#include "cli_runner.hpp"
#include "nostr/hex.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/agents.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"
#include "testsupport/paths.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

// The shared seven-record store, as a string for --templates-file.
std::string fixture() {
  return (testsupport::source_dir() / "components/tessary-pruv-cli/tests/data/templates/channel-templates.json")
      .string();
}

// Seeds the relay with records signed by keys_ or another owner. Sets the archived list and
// refused members through admin endpoints, and runs channels create with a template.
class IntegrationTemplates : public cli_test::CliRelayTest {
 protected:
  // Clears the refused-member list so no test starts with refusals.
  void SetUp() override {
    CliRelayTest::SetUp();
    admin("/admin/refuse-members", {{"pubkeys", json::array()}});
  }

  // Admin calls go over plain HTTP to the relay's port and must return 200. A failed ASSERT ends
  // only this helper, and the test goes on.
  void admin(const std::string& path, const json& body) {
    auto reply = testsupport::http_request(relay_->port(), "POST", path, body.dump(),
                                           {{"Content-Type", "application/json"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // Replaces the relay's archived list with keys. A non-empty tamper value, "bad_sig" or
  // "unprotected" below, asks the relay to publish that list damaged.
  void archive(const std::vector<std::string>& keys, const std::string& tamper = "") {
    json body = {{"pubkeys", keys}};
    if (!tamper.empty()) body["tamper"] = tamper;
    admin("/admin/archived", body);
  }

  // A record of the owner, signed by the owner as the desktop application would.
  void seed_record(const nostr::Keys& owner, std::uint16_t kind, const std::string& d, const std::string& content) {
    // One d tag makes the record addressable by kind, author and d value. It is signed at the
    // current time.
    nostr::UnsignedEvent draft{.kind = kind, .tags = {{"d", d}}, .content = content};
    relay_->seed(json::array({json::parse(nostr::sign_event(draft, owner, nostr::unix_now()).to_json())}));
  }
  // Agent records keep the agent key as the d value and the persona in JSON content.
  void seed_agent(const std::string& agent, const std::string& persona) {
    seed_record(keys_, 30177, agent, json{{"persona_id", persona}, {"runtime", "x"}}.dump());
  }
  // Team records keep the team name as the d value and a persona_ids array in content.
  void seed_team(const std::string& team, const json& persona_ids) {
    seed_record(keys_, 30176, team, json{{"persona_ids", persona_ids}}.dump());
  }

  // The extra environment goes to run_as; its third argument stays at the default.
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return run_as(keys_, std::move(args), {}, std::move(env));
  }
  // Every create reads the fixture store; extra flags follow the template options.
  Outcome create(const std::string& name, const std::string& tmpl, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"channels", "create", "--name", name, "--template", tmpl,
                                     "--templates-file", fixture()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // Request paths in order, to check which reads and writes a command made.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : relay_->requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }
  // The first tag with the given name, or null, so a missing tag shows up as a failed comparison.
  static json tag(const json& event, const std::string& name) {
    for (const auto& t : event["tags"])
      if (t[0] == name) return t;
    return nullptr;
  }

  // Fresh keys per test. K1 to K3 keep only public halves and stand for agent keys that never
  // sign.
  nostr::Keys keys_ = nostr::Keys::generate();
  const std::string K1 = nostr::Keys::generate().public_key().to_hex();
  const std::string K2 = nostr::Keys::generate().public_key().to_hex();
  const std::string K3 = nostr::Keys::generate().public_key().to_hex();
};

// The team template names writer and critic plus team core, and core adds critic, planner and a
// number. Archiving K2 takes critic's only instance.
TEST_F(IntegrationTemplates, FullTemplateWithArchivedAgent) {
  // writer and critic by name, planner (and critic again) through the team.
  seed_agent(K1, "writer");
  seed_agent(K2, "critic");
  seed_agent(K3, "planner");
  seed_agent(nostr::Keys::generate().public_key().to_hex(), "stranger");
  seed_team("core", json::array({"critic", "planner", 5}));
  archive({K2});

  // The lower-case name finds the template through ASCII folding.
  auto r = create("standup", "tessary-pruv team");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // One line of JSON ending in a newline. stderr is empty because the archive read worked.
  ASSERT_EQ(r.out.back(), '\n');
  json report = r.value();
  const std::string id = report["channel_id"];
  // critic appears both as excluded and as skipped. The stranger's persona is in no list, and the
  // number in the team adds nothing.
  EXPECT_EQ(report, json::parse(R"({"archived_excluded":[{"persona_id":"critic","pubkey":")" + K2 +
                                R"("}],"canvas_applied":true,"channel_id":")" + id +
                                R"(","member_failures":[],"members_added":[{"persona_id":"writer","pubkey":")" + K1 +
                                R"("},{"persona_id":"planner","pubkey":")" + K3 +
                                R"("}],"skipped":[{"persona_id":"critic","reason":"all instances archived"}],"status":"ok","template":"Tessary-Pruv Team"})"));

  // Reads first (team, agents, information document, archived list), then
  // the writes: channel, canvas, one member each.
  auto p = paths();
  // Worked: two queries (team, then agents), the information document at "/", the archived list
  // query, then four posts: channel, canvas, writer, planner.
  EXPECT_EQ(p, (std::vector<std::string>{"/query", "/query", "/", "/query", "/events", "/events", "/events",
                                         "/events"}));
  // The team read asks for the newest kind-30176 record by keys_ with d value core.
  json team_query = json::parse(relay_->requests()[0]["body"].get<std::string>());
  EXPECT_EQ(team_query, json::parse(R"([{"#d":["core"],"authors":[")" + keys_.public_key().to_hex() +
                                    R"("],"kinds":[30176],"limit":1}])"));

  json events = posted();
  // The channel event carries --name, the template's visibility and description, and the default
  // stream type. Its h tag is the reported channel id.
  EXPECT_EQ(events[0]["kind"], 9007);
  EXPECT_EQ(tag(events[0], "h"), json::array({"h", id}));
  EXPECT_EQ(tag(events[0], "name"), json::array({"name", "standup"}));
  EXPECT_EQ(tag(events[0], "visibility"), json::array({"visibility", "private"}));
  EXPECT_EQ(tag(events[0], "channel_type"), json::array({"channel_type", "stream"}));
  EXPECT_EQ(tag(events[0], "about"), json::array({"about", "Where the team plans"}));
  EXPECT_EQ(events[1]["kind"], 40100);
  // The canvas text is compared in full, so any change to the fixture's canvas template must also
  // change this line.
  EXPECT_EQ(events[1]["content"], "# standup\nMade from Tessary-Pruv Team; \"Tessary-Pruv Team\" again.\n");
  // One member event per added key, each with role bot, in the order of members_added.
  for (int i : {2, 3}) {
    EXPECT_EQ(events[i]["kind"], 9000);
    EXPECT_EQ(tag(events[i], "role"), json::array({"role", "bot"}));
  }
  EXPECT_EQ(tag(events[2], "p")[1], K1);
  EXPECT_EQ(tag(events[3], "p")[1], K3);

  // The relay now lists both agents as bots of the channel.
  auto members = run({"channels", "members", "--channel", id});
  ASSERT_EQ(members.code, 0) << members.err;
  EXPECT_NE(members.out.find(K1), std::string::npos);
  // K2 was excluded, so the relay never lists it as a member.
  EXPECT_EQ(members.out.find(K2), std::string::npos);
}

// Three ways the archive read can fail. Each must become a warning, with no archive filtering and
// no error.
TEST_F(IntegrationTemplates, UnreadableArchiveWarnsAndFiltersNothing) {
  seed_agent(K1, "writer");
  seed_agent(K2, "critic");
  seed_team("core", json::array());
  archive({K2});

  const std::string prefix = "archived-identities snapshot untrusted, proceeding without archive filtering: ";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string reason;
  };
  // Each spoil damages one step: a scripted 500 on the information document, a list with a bad
  // signature, or a list without the protection tag.
  const Case cases[] = {
      {"information document refused",
       [&] { relay_->script("/", json::array({{{"status", 500}, {"body", {{"error", "boom"}}}}})); },
       "failed to fetch relay info document: relay error 500: boom"},
      {"list with a bad signature", [&] { archive({K2}, "bad_sig"); },
       "archived-identities event failed cryptographic verification: Invalid signature"},
      {"unprotected list", [&] { archive({K2}, "unprotected"); },
       "archived-identities event must have exactly one NIP-70 '-' tag, found 0"},
  };
  for (const auto& c : cases) {
    // The damage is applied just before the run; the loop's last line publishes a valid list again
    // for the next case.
    c.spoil();
    auto r = create("ops", "Tessary-Pruv Team");
    ASSERT_EQ(r.code, 0) << c.what << ": " << r.err;
    const std::string warning = prefix + c.reason;
    // The warning is printed once on stderr as a JSON line and copied into archive_state_warning.
    EXPECT_EQ(r.err, (json{{"warning", warning}}.dump() + "\n")) << c.what;
    json report = r.value();
    EXPECT_EQ(report["archive_state_warning"], warning) << c.what;
    EXPECT_EQ(report["archived_excluded"], json::array()) << c.what;
    // The archived critic is added like a live agent.
    EXPECT_EQ(report["members_added"], json::parse(R"([{"persona_id":"writer","pubkey":")" + K1 +
                                                   R"("},{"persona_id":"critic","pubkey":")" + K2 + "\"}]"))
        << c.what;
    EXPECT_EQ(report["status"], "ok") << c.what;
    archive({K2});
  }
}

// The template's writer and critic plus the team's planner give three candidates. The relay
// refuses critic's member event, so two are added.
TEST_F(IntegrationTemplates, RefusedMembersMakeThePartialReport) {
  seed_agent(K1, "writer");
  seed_agent(K2, "critic");
  seed_agent(K3, "planner");
  seed_team("core", json::array({"planner"}));
  admin("/admin/refuse-members", {{"pubkeys", json::array({K2})}, {"message", "blocked: critic is not welcome"}});

  auto r = create("ops", "Tessary-Pruv Team");
  ASSERT_EQ(r.code, 0) << r.err;
  json report = r.value();
  // Any member failure makes status partial. Each failure carries the relay's message with persona
  // and key.
  EXPECT_EQ(report["status"], "partial");
  EXPECT_EQ(report["members_added"].size(), 2u);
  EXPECT_EQ(report["member_failures"],
            json::parse(R"([{"error":"relay rejected event: blocked: critic is not welcome","persona_id":"critic","pubkey":")" +
                        K2 + "\"}]"));
  EXPECT_EQ(report["canvas_applied"], true);
  EXPECT_FALSE(report.contains("canvas_error"));
}

TEST_F(IntegrationTemplates, FailedCanvasIsAWarningNotAPartialResult) {
  seed_team("core", json::array());
  // The channel request goes through; the canvas event is refused.
  relay_->script("/events", json::array({{{"process", true}},
                                         {{"status", 400}, {"body", {{"error", "invalid: canvas refused"}}}}}));
  // Only the canvas failed. canvas_applied is false and a warning goes to stderr, but no
  // canvas_error field is added.
  auto r = create("ops", "tessary-pruv team");
  ASSERT_EQ(r.code, 0) << r.err;
  json report = r.value();
  EXPECT_EQ(report["canvas_applied"], false);
  EXPECT_FALSE(report.contains("canvas_error"));
  // "partial" means a member failed; scripts branch on it.
  EXPECT_EQ(report["status"], "ok");
  EXPECT_EQ(r.err, R"({"warning":"canvas not applied: relay error 400: invalid: canvas refused"})"
                   "\n");
}

// Bare template with overrides: flags set type, description and ttl, while visibility keeps its
// default.
TEST_F(IntegrationTemplates, BareTemplateAndOverrides) {
  auto r = create("plain", "bare", {"--type", "forum", "--ttl", "3600", "--description", "mine"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string id = r.value()["channel_id"];
  // With nothing to add, the report has empty lists, canvas_applied false and status ok.
  EXPECT_EQ(r.out, R"({"archived_excluded":[],"canvas_applied":false,"channel_id":")" + id +
                       R"(","member_failures":[],"members_added":[],"skipped":[],"status":"ok","template":"Bare"})"
                       "\n");
  // No team, agent or archive read, no canvas: one write.
  EXPECT_EQ(paths(), std::vector<std::string>{"/events"});
  json created = posted()[0];
  EXPECT_EQ(tag(created, "channel_type"), json::array({"channel_type", "forum"}));
  EXPECT_EQ(tag(created, "visibility"), json::array({"visibility", "open"}));
  EXPECT_EQ(tag(created, "about"), json::array({"about", "mine"}));
  EXPECT_EQ(tag(created, "ttl"), json::array({"ttl", "3600"}));
}

// Failures that end the command before the channel event: invalid template values, a bad ttl, an
// unknown template, two live writers, a missing store and a missing team. Each prints nothing on
// stdout and posts no event.
TEST_F(IntegrationTemplates, FailuresBeforeTheChannelExists) {
  seed_agent(K1, "writer");
  seed_agent(K2, "writer");
  seed_team("core", json::array());
  const std::string ambiguity = "persona 'writer' has 2 live instances for this owner (";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string category, message;  // message: prefix
  };
  const std::string missing = "/nonexistent/channel-templates.json";
  // Direct and Hidden hold values the command refuses. Flags overriding both let Direct through
  // with exit 0. ttl 0 is not positive, and the ambiguity comes from K1 and K2 both seeded as
  // writer.
  const Case cases[] = {
      {{"--template", "Direct"}, 1, "user_error", "template channel_type must be 'stream' or 'forum' (got: dm)"},
      {{"--template", "Hidden"}, 1, "user_error", "template visibility must be 'open' or 'private' (got: secret)"},
      {{"--template", "Direct", "--type", "stream", "--visibility", "open"}, 0, "", ""},
      {{"--template", "Bare", "--ttl", "0"}, 1, "user_error", "--ttl must be a positive number of seconds (got: 0)"},
      {{"--template", "Nope"}, 1, "not_found", "no channel template named 'Nope' (available: Tessary-Pruv Team, "},
      {{"--template", "Tessary-Pruv Team"}, 1, "user_error", ambiguity},
  };
  for (const auto& c : cases) {
    relay_->clear_requests();
    std::vector<std::string> args = {"channels", "create", "--name", "x", "--templates-file", fixture()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << ": " << r.err;
    // The successful case has no error to inspect, and its channel write is allowed.
    if (c.code == 0) continue;
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.error()["error"], c.category) << c.args[1];
    // Only prefixes are compared, since the full texts go on to list keys or template names.
    EXPECT_EQ(r.error()["message"].get<std::string>().rfind(c.message, 0), 0u) << r.err;
    // Reads may have happened, but never a write.
    for (const auto& p : paths()) EXPECT_NE(p, "/events") << c.args[1];
  }

  auto gone = run({"channels", "create", "--name", "x", "--template", "Bare", "--templates-file", missing});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.error()["message"],
            "no channel templates store found at " + missing +
                " (create a template in Tessary-Pruv Desktop first, or pass --templates-file)");

  // A team the owner never published ends the command before any write.
  relay_->reset();
  // reset removes the seeded records, so the team query finds nothing and is the only request.
  auto no_team = create("x", "Tessary-Pruv Team");
  EXPECT_EQ(no_team.code, 1);
  EXPECT_EQ(no_team.error()["message"],
            "team 'core' not found for effective owner " + keys_.public_key().to_hex());
  EXPECT_EQ(paths(), std::vector<std::string>{"/query"});
}

// With --auth-tag the agent acts for an owner, and records are read from that owner. The agent's
// own planner and its broken team record are ignored, so planner is skipped.
TEST_F(IntegrationTemplates, AttestedAgentUsesItsOwnersRecords) {
  nostr::Keys owner = nostr::Keys::generate();
  // The owner signs the SHA-256 of a preimage built from the agent's key and an empty string. The
  // tag carries the owner key, that same empty string and the signature.
  auto sig = owner.sign_schnorr(nostr::sha256(tessary_pruv_sdk::nip_oa::build_preimage(keys_.public_key(), "")));
  std::string auth = R"(["auth",")" + owner.public_key().to_hex() + R"(","",")" + nostr::to_hex(sig) + R"("])";
  seed_record(owner, 30177, K1, R"({"persona_id":"writer"})");
  seed_record(owner, 30177, K2, R"({"persona_id":"critic"})");
  seed_record(keys_, 30177, K3, R"({"persona_id":"planner"})");  // the agent's own: not the owner's
  seed_record(owner, 30176, "core", R"({"persona_ids":["planner"]})");
  // A team record whose content is not JSON adds nobody.
  seed_record(keys_, 30176, "core", "not json");

  auto r = run({"--auth-tag", auth, "channels", "create", "--name", "x", "--template", "tessary-pruv team",
                "--templates-file", fixture()});
  ASSERT_EQ(r.code, 0) << r.err;
  json report = r.value();
  // writer and critic come from the owner's records. planner exists only in an agent-signed
  // record.
  EXPECT_EQ(report["members_added"].size(), 2u);
  EXPECT_EQ(report["skipped"], json::parse(R"([{"persona_id":"planner","reason":"no live instances"}])"));
}

// The answer to the team query holds two versions of core. A later created_at wins; on equal times
// the smaller id wins, in either answer order.
TEST_F(IntegrationTemplates, TheTeamsCurrentVersionDecidesNotTheAnswersOrder) {
  seed_agent(K1, "writer");
  seed_agent(K2, "critic");
  seed_agent(K3, "planner");
  auto team = [&](std::int64_t t, const std::string& persona) {
    nostr::UnsignedEvent draft{
        .kind = 30176, .tags = {{"d", "core"}}, .content = json{{"persona_ids", {persona}}}.dump()};
    return json::parse(nostr::sign_event(draft, keys_, t).to_json());
  };
  // Both versions are signed at 300. The case lists the larger id first, so answer order can't
  // pick the winner.
  json a = team(300, "planner"), b = team(300, "ghost");
  const json& smaller = a["id"] < b["id"] ? a : b;
  const json& larger = a["id"] < b["id"] ? b : a;
  auto persona_of = [](const json& e) { return json::parse(e["content"].get<std::string>())["persona_ids"][0]; };
  struct Case {
    json answer;
    json current, stale;  // the personas of the current and the replaced version
  };
  const Case cases[] = {
      {json::array({team(100, "ghost"), team(200, "planner")}), "planner", "ghost"},
      {json::array({larger, smaller}), persona_of(smaller), persona_of(larger)},
  };
  for (const auto& c : cases) {
    // The scripted answer replaces the relay's reply to the team query, the first /query of the
    // run.
    relay_->script("/query", json::array({{{"status", 200}, {"body", c.answer}}}));
    auto r = create("x", "tessary-pruv team");
    ASSERT_EQ(r.code, 0) << r.err;
    json report = r.value();
    json personas = json::array();
    // Each persona of the chosen team version shows up as a member or as skipped, so both lists
    // together reveal which version was read.
    for (const char* list : {"members_added", "skipped"})
      for (const auto& entry : report[list]) personas.push_back(entry["persona_id"]);
    auto has = [&](const json& p) { return std::find(personas.begin(), personas.end(), p) != personas.end(); };
    EXPECT_TRUE(has(c.current)) << report;
    EXPECT_FALSE(has(c.stale)) << report;
  }
}

TEST_F(IntegrationTemplates, ArchivedSnapshotReads) {
  // A client built directly for keys_ with no optional settings; value() expects creation to
  // succeed.
  auto client = TessaryPruvClient::create(relay_->http_url(), keys_, std::nullopt, std::nullopt).value();
  // No list on the relay: an empty snapshot, not an error.
  auto none = commands::agents::fetch_archived_snapshot(client);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto info = relay_->requests()[0];
  EXPECT_EQ(info["path"], "/");
  EXPECT_EQ(info["headers"]["accept"], "application/nostr+json");
  EXPECT_FALSE(info["headers"].contains("authorization"));

  archive({K1, K3});
  auto listed = commands::agents::fetch_archived_snapshot(client);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<std::string>{K1, K3}));

  struct Case {
    json step;
    std::string message;
  };
  const Case cases[] = {
      {{{"status", 200}, {"body", "<html>"}}, "relay info document is not valid JSON: "},
      {{{"status", 200}, {"body", {{"name", "no self"}}}}, "relay info document missing 'self' field"},
      {{{"status", 200}, {"body", {{"self", 7}}}}, "relay info document missing 'self' field"},
      {{{"status", 200}, {"body", {{"self", "abc"}}}}, "relay 'self' field is not a valid 64-hex pubkey: abc"},
      {{{"status", 404}, {"body", {{"error", "not here"}}}},
       "failed to fetch relay info document: relay error 404: not here"},
  };
  // Each bad document or status fails with kind Other: text that isn't JSON, self missing or not a
  // string, self not 64 hex, or a non-200 answer.
  for (const auto& c : cases) {
    relay_->script("/", json::array({c.step}));
    auto r = commands::agents::fetch_archived_snapshot(client);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), CliError::Kind::Other);
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  }
  // A self key in capitals still finds the relay's own list.
  std::string self = json::parse(testsupport::http_request(relay_->port(), "GET", "/", "",
                                                           {{"Accept", "application/nostr+json"}}).body)["self"];
  // The self key is upper-cased, and the read still finds both archived keys, so self is matched
  // regardless of case.
  for (char& ch : self) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  relay_->script("/", json::array({{{"status", 200}, {"body", {{"self", self}}}}}));
  auto upper = commands::agents::fetch_archived_snapshot(client);
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ(upper->size(), 2u);
}

}  // namespace
}  // namespace tessary_pruv_cli
