// The channels group, in process, against the dev relay: the relay derives
// channel metadata and member lists from the admin requests it accepts, so
// every write is read back through the read subcommands.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "cli_runner.hpp"
#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/channels.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

// Fixture for the channel subcommands: each test runs the whole client in process against a relay
// emptied by the base SetUp, signing as keys_ unless another identity is passed, and then reads
// back what the relay stored or was asked.
class IntegrationChannels : public cli_test::CliRelayTest {
 protected:
  // Gives each client request up to five seconds, where the base fixture's default is two; the
  // connect limit stays at two.
  static void SetUpTestSuite() { start_relay("5"); }
  void SetUp() override {
    CliRelayTest::SetUp();
    // Removes the add-policy allow-list from the process environment before each test, after the
    // base SetUp has emptied the relay.
    unsetenv(commands::channels::ALLOWED_ADD_POLICIES_ENV);
  }

  // Signs as `as` when given, else as keys_, with empty standard input and whatever extra_env_
  // holds at the time of the call.
  Outcome run(std::vector<std::string> args, const nostr::Keys* as = nullptr) {
    return run_as(as ? *as : keys_, std::move(args), {}, extra_env_);
  }
  // Creates a channel and returns its id.
  std::string create(const std::string& name, const std::string& visibility = "open",
                     const std::string& type = "stream") {
    // Asks for explicit type and visibility, so no template is involved; a failed create still
    // falls through to parsing its output.
    auto created = run({"channels", "create", "--name", name, "--type", type, "--visibility", visibility});
    EXPECT_EQ(created.code, 0) << created.err;
    return created.value()["channel_id"].get<std::string>();
  }
  // Matches a write answer to the relay's copy through its event_id; yields null when none
  // matches, so later indexing compares against nulls instead of stopping the test.
  json stored_event(const json& answer) {
    for (const auto& e : relay_->events())
      if (e["id"] == answer["event_id"]) return e;
    return nullptr;
  }
  // Collects every stored event of one kind, in the order the relay returns them.
  json stored(int kind) {
    json found = json::array();
    for (const auto& e : relay_->events())
      if (e["kind"] == kind) found.push_back(e);
    return found;
  }
  std::string relay_pubkey() {
    // Reads the relay's information document, which is served at the root path when the accept
    // header asks for nostr+json; its "self" field is the relay's own public key.
    auto reply = testsupport::http_request(relay_->port(), "GET", "/", {}, {{"accept", "application/nostr+json"}});
    return json::parse(reply.body)["self"].get<std::string>();
  }
  static std::string upper(std::string s) {
    // The cast to unsigned char keeps bytes above 127 out of the negative range that toupper does
    // not accept; only ASCII letters change.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  static json channel_event(const std::string& id, json tags) {
    // Puts the d tag first so the id always leads the tag list, ahead of any tags the caller
    // passes.
    tags.insert(tags.begin(), json::array({"d", id}));
    // A seed request for one event of kind 39000; `count` and `sign` are fields of the dev relay's
    // seed format.
    return {{"count", 1}, {"kind", 39000}, {"tags", std::move(tags)}, {"sign", false}};
  }

  // gtest builds a new fixture for each test, so both identities are fresh every time; other_
  // serves as the second member and as the author the relay refuses.
  nostr::Keys keys_ = nostr::Keys::generate();
  nostr::Keys other_ = nostr::Keys::generate();
  // Further variables of the environment the client runs with.
  std::map<std::string, std::string> extra_env_;
};

TEST_F(IntegrationChannels, CreateIsReadBackByGetMembersListAndSearch) {
  // The templates file does not exist, and the create still succeeds with explicit type and
  // visibility.
  auto created = run({"channels", "create", "--name", "general", "--type", "stream", "--visibility", "open",
                      "--description", "All hands", "--ttl", "3600", "--templates-file", "/nonexistent.json"});
  ASSERT_EQ(created.code, 0) << created.err;
  json answer = created.value();
  std::string id = answer["channel_id"];
  // A hyphenated UUID is 36 characters, and index 14 holds its version digit, so a '4' there marks
  // a version-4 id.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(answer["accepted"], true);
  // Exactly one event of kind 9007 exists after the create, and the answer's event_id names it.
  EXPECT_EQ(answer["event_id"], stored(9007)[0]["id"]);
  // Tag order is fixed: h, name, visibility, channel_type, about, ttl, with the ttl value as a
  // string; the missing templates file adds nothing.
  EXPECT_EQ(stored(9007)[0]["tags"],
            json::parse(R"([["h",")" + id +
                        R"("],["name","general"],["visibility","open"],["channel_type","stream"],["about","All hands"],["ttl","3600"]])"));

  // Capital letters in an id name the same channel.
  auto got = run({"channels", "get", "--channel", upper(id)});
  ASSERT_EQ(got.code, 0) << got.err;
  json meta = got.value();
  // Only one filter is sent for the get, with the id already lowered, so the upper-cased input
  // reaches the relay in canonical form.
  EXPECT_EQ(filters().back(), json::parse(R"({"#d":[")" + id + R"("],"kinds":[39000],"limit":1})"));
  EXPECT_EQ(meta["channel_id"], id);
  EXPECT_EQ(meta["name"], "general");
  EXPECT_EQ(meta["description"], "All hands");
  // The metadata event is authored by the relay, not by the creator, because the relay derives it
  // from the accepted admin request.
  EXPECT_EQ(meta["pubkey"], relay_pubkey());
  EXPECT_GT(meta["created_at"].get<std::int64_t>(), 0);
  EXPECT_EQ(got.out.substr(0, 14), R"({"channel_id":)");  // keys in byte order
  // With compact format, get prints the same object as with the default format.
  EXPECT_EQ(run({"--format", "compact", "channels", "get", "--channel", id}).value(), meta);  // list only

  auto members = run({"channels", "members", "--channel", upper(id)});
  // The creator is listed as the only member, with the owner role.
  EXPECT_EQ(members.value(), json::parse(R"([{"pubkey":")" + keys_.public_key().to_hex() + R"(","role":"owner"}])"));

  auto listed = run({"channels", "list"});
  ASSERT_EQ(listed.value().size(), 1u);
  // A list row is the get object without the pubkey field.
  meta.erase("pubkey");
  EXPECT_EQ(listed.value()[0], meta);
  // A visibility filter that matches nothing prints an empty array followed by a newline, not an
  // error.
  EXPECT_EQ(run({"channels", "list", "--visibility", "private"}).out, "[]\n");

  // Search matches case-insensitively ("GEN" finds "general"). Its rows keep their own field
  // order, not byte order. An open channel shows as "public", and unset fields print as null.
  auto found = run({"channels", "search", "--query", "GEN"});
  EXPECT_EQ(found.out, R"([{"channel_id":")" + id +
                           R"(","name":"general","channel_type":"stream","visibility":"public","archived":false,"about":"All hands","topic":null,"purpose":null}])"
                           "\n");
}

TEST_F(IntegrationChannels, AdministrationRoundTrip) {
  std::string id = create("design", "private", "forum");
  std::string me = keys_.public_key().to_hex(), them = other_.public_key().to_hex();
  // Runs a write and returns the event the relay stored for it.
  auto write_ok = [&](std::vector<std::string> args, const nostr::Keys* as = nullptr) -> json {
    auto r = run(std::move(args), as);
    EXPECT_EQ(r.code, 0) << r.err;
    if (r.code != 0) return nullptr;
    json answer = r.value();
    EXPECT_EQ(answer.size(), 3u);  // the normalized write answer
    EXPECT_EQ(answer["accepted"], true);
    EXPECT_EQ(answer["message"], "");
    return stored_event(answer);
  };
  write_ok({"channels", "topic", "--channel", id, "--topic", "Roadmap"});
  write_ok({"channels", "purpose", "--channel", id, "--purpose", "Plan the year"});
  json update = write_ok({"channels", "update", "--channel", id, "--name", "design-review", "--ttl", "60"});
  // Index 2 holds the ttl because the update's tags run h, name, ttl.
  EXPECT_EQ(update["tags"][2], json::array({"ttl", "60"}));
  update = write_ok({"channels", "update", "--channel", id, "--no-ttl"});
  // --no-ttl sends a ttl tag with an empty value and nothing else besides the h tag.
  EXPECT_EQ(update["tags"], json::parse(R"([["h",")" + id + R"("],["ttl",""]])"));

  // An exact search must match the whole name, so the fragment "review" finds nothing. The next
  // search shows that exact matching still ignores ASCII case.
  auto row = run({"channels", "search", "--query", "review", "--exact"});
  EXPECT_EQ(row.out, "[]\n");
  row = run({"channels", "search", "--query", "design-REVIEW", "--exact"});
  // The row reflects every earlier write: the updated name, topic and purpose. about stays null
  // because no description was ever set.
  EXPECT_EQ(row.out, R"([{"channel_id":")" + id +
                         R"(","name":"design-review","channel_type":"forum","visibility":"private","archived":false,"about":null,"topic":"Roadmap","purpose":"Plan the year"}])"
                         "\n");

  // The upper-cased pubkey reaches the p tag lowered, and the role goes out as its own tag after
  // it.
  json add = write_ok({"channels", "add-member", "--channel", id, "--pubkey", upper(them), "--role", "admin"});
  EXPECT_EQ(add["tags"], json::parse(R"([["h",")" + id + R"("],["p",")" + them + R"("],["role","admin"]])"));
  EXPECT_EQ(run({"channels", "members", "--channel", id}).value(),
            json::parse(R"([{"pubkey":")" + me + R"(","role":"owner"},{"pubkey":")" + them + R"(","role":"admin"}])"));
  // Runs as other_, so --member finds the channel through other_'s new membership.
  EXPECT_EQ(run({"channels", "list", "--member"}, &other_).value().size(), 1u);
  // After leaving, other_ is no member, and joining restores the membership before the role test
  // below.
  write_ok({"channels", "leave", "--channel", id}, &other_);
  EXPECT_EQ(run({"channels", "list", "--member"}, &other_).out, "[]\n");
  write_ok({"channels", "join", "--channel", id}, &other_);
  // Without --role, only the h and p tags go out, and the relay lists the member with the default
  // role "member".
  add = write_ok({"channels", "add-member", "--channel", id, "--pubkey", them});  // no role tag
  EXPECT_EQ(add["tags"].size(), 2u);
  EXPECT_EQ(run({"channels", "members", "--channel", id}).value()[1]["role"], "member");
  // Removing other_ leaves the owner as the only member.
  write_ok({"channels", "remove-member", "--channel", id, "--pubkey", them});
  EXPECT_EQ(run({"channels", "members", "--channel", id}).value().size(), 1u);

  // An archived channel drops out of plain search and comes back, marked archived, only with
  // --include-archived; unarchive restores it.
  write_ok({"channels", "archive", "--channel", id});
  EXPECT_EQ(run({"channels", "search", "--query", "design"}).out, "[]\n");
  EXPECT_EQ(run({"channels", "search", "--query", "design", "--include-archived"}).value()[0]["archived"], true);
  write_ok({"channels", "unarchive", "--channel", id});
  EXPECT_EQ(run({"channels", "search", "--query", "design"}).value().size(), 1u);

  // After deletion the channel reads like one that never existed: get prints null and members
  // prints an empty array.
  write_ok({"channels", "delete", "--channel", id});
  EXPECT_EQ(run({"channels", "get", "--channel", id}).out, "null\n");
  EXPECT_EQ(run({"channels", "members", "--channel", id}).out, "[]\n");
}

TEST_F(IntegrationChannels, RelayRefusalsComeBackAsRelayErrors) {
  const std::string unknown = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  // A write to an id the relay does not know is refused. The client exits with 2, names a
  // relay_error, keeps the relay's text in the message and prints nothing on standard output.
  auto topic = run({"channels", "topic", "--channel", unknown, "--topic", "x"});
  EXPECT_EQ(topic.code, 2);
  EXPECT_EQ(topic.error()["error"], "relay_error");
  EXPECT_NE(topic.error()["message"].get<std::string>().find("invalid: unknown channel"), std::string::npos);
  EXPECT_EQ(topic.out, "");

  // Reads of a channel that does not exist are not errors.
  EXPECT_EQ(run({"channels", "get", "--channel", unknown}).out, "null\n");
  EXPECT_EQ(run({"channels", "members", "--channel", unknown}).out, "[]\n");

  std::string id = create("ops");
  // other_ did not create the channel, so the relay refuses its delete with a "restricted: "
  // message, and the channel keeps its name.
  auto foreign = run({"channels", "delete", "--channel", id}, &other_);
  EXPECT_EQ(foreign.code, 2);
  EXPECT_NE(foreign.error()["message"].get<std::string>().find("restricted: "), std::string::npos);
  EXPECT_EQ(run({"channels", "get", "--channel", id}).value()["name"], "ops");
}

TEST_F(IntegrationChannels, OddAnswersReadAsEmptyOrBlank) {
  const std::string id = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  // The four scripted answers are taken by the four queries below in turn: a list whose element is
  // not an event, an object instead of a list, a body that is not JSON, and an object again.
  relay_->script("/query", json::parse(R"([{"status":200,"body":[1]},{"status":200,"body":{"a":1}},{"non_json":true},
                                            {"status":200,"body":{"a":1}}])"));
  // A list whose first element is not an event object yields metadata with every field blank. A
  // body that is not a list yields null.
  EXPECT_EQ(run({"channels", "get", "--channel", id}).out,
            R"({"channel_id":"","created_at":0,"description":"","name":"","pubkey":""})" "\n");
  EXPECT_EQ(run({"channels", "get", "--channel", id}).out, "null\n");
  // Both a non-JSON body and an object body make members print an empty array instead of failing.
  EXPECT_EQ(run({"channels", "members", "--channel", id}).out, "[]\n");
  EXPECT_EQ(run({"channels", "members", "--channel", id}).out, "[]\n");

  // Paged reads insist on an event list.
  relay_->script("/query", json::parse(R"([{"status":200,"body":{"a":1}}])"));
  // A paged read that gets an object instead of an event list exits with 4 and prints nothing.
  auto list = run({"channels", "list"});
  EXPECT_EQ(list.code, 4);
  EXPECT_EQ(list.out, "");
}

TEST_F(IntegrationChannels, InputErrorsSendNothing) {
  const std::string id = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string key63(63, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Cases with an empty message check only the "invalid UUID: " prefix. Where both the pubkey and
  // the channel are bad, the pubkey error is reported, so the key is checked before the channel
  // id.
  const std::vector<Case> cases = {
      {{"get", "--channel", "not-a-uuid"}, "invalid UUID: not-a-uuid"},
      {{"members", "--channel", "not-a-uuid"}, "invalid UUID: not-a-uuid"},
      {{"search", "--query", "  "}, "--query cannot be empty"},
      {{"create", "--name", "x", "--type", "stream", "--visibility", "open", "--ttl", "0"},
       "--ttl must be a positive number of seconds (got: 0)"},
      {{"create", "--name", "x", "--type", "stream", "--visibility", "open", "--ttl", "2147483648"},
       "--ttl is too large (max 2147483647 seconds)"},
      {{"update", "--channel", id, "--ttl", "-3"}, "--ttl must be a positive number of seconds (got: -3)"},
      {{"update", "--channel", id}, "at least one field required (--name, --description, --ttl, --no-ttl)"},
      {{"update", "--channel", "nope", "--name", "x"}, ""},
      {{"topic", "--channel", "nope", "--topic", "x"}, ""},
      {{"add-member", "--channel", id, "--pubkey", std::string(64, 'a'), "--role", "Admin"},
       "--role must be owner/admin/member/guest/bot (got: Admin)"},
      {{"add-member", "--channel", "nope", "--pubkey", key63}, "must be a 64-character hex string: " + key63},
      {{"remove-member", "--channel", "nope", "--pubkey", key63}, "must be a 64-character hex string: " + key63},
      {{"set-add-policy", "--policy", "Anyone"}, "--policy must be 'anyone', 'owner_only', or 'nobody' (got: Anyone)"},
  };
  // Each case is prefixed with "channels" and must exit with 1 as a user_error with empty standard
  // output.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "channels");
    auto r = run(args);
    SCOPED_TRACE(c.args[0] + " " + c.message);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.error()["error"], "user_error");
    if (c.message.empty())
      EXPECT_EQ(r.error()["message"].get<std::string>().rfind("invalid UUID: ", 0), 0u);
    else
      EXPECT_EQ(r.error()["message"], c.message);
  }
  // None of the rejected inputs reached the relay.
  EXPECT_TRUE(relay_->requests().empty());

  // The parser already demands --type and --visibility without --template;
  // the handler checks them again, the type first.
  auto client = TessaryPruvClient::create(relay_->http_url(), keys_, std::nullopt, std::nullopt).value();
  std::istringstream in;
  std::ostringstream out, err;
  ChannelsCmd::Create params{.name = "x"};
  // The handler reports the missing type first, whether or not visibility is set; only once a type
  // is set does it report the missing visibility.
  EXPECT_EQ(commands::channels::cmd_create_channel(client, params, Io{in, out, err}).error().message(),
            "--type is required");
  params.visibility = ChannelVisibility::Open;
  EXPECT_EQ(commands::channels::cmd_create_channel(client, params, Io{in, out, err}).error().message(),
            "--type is required");
  params.channel_type = ChannelType::Stream;
  params.visibility.reset();
  EXPECT_EQ(commands::channels::cmd_create_channel(client, params, Io{in, out, err}).error().message(),
            "--visibility is required");
  // Through the parser the same omission exits with 1, and still no request reaches the relay.
  EXPECT_EQ(run({"channels", "create", "--name", "x", "--type", "stream"}).code, 1);
  EXPECT_TRUE(relay_->requests().empty());

  // The largest lifetime passes.
  auto longest = run({"channels", "create", "--name", "x", "--type", "stream", "--visibility", "open", "--ttl",
                      "2147483647"});
  EXPECT_EQ(longest.code, 0) << longest.err;
}

TEST_F(IntegrationChannels, ListPagesUpToItsLimit) {
  // Metadata events are addressable: each channel needs its own d tag.
  json events = json::array();
  // The ids are the index left-padded with zeros to 64 characters. All events share one
  // created_at, so paging past the first page has to rely on the id cursor as well as the time.
  for (int i = 0; i < 1200; ++i) {
    std::string n = std::to_string(i);
    events.push_back({{"id", std::string(64 - n.size(), '0') + n}, {"pubkey", std::string(64, 'a')},
                      {"created_at", 1700000000}, {"kind", 39000}, {"content", ""}, {"sig", std::string(128, '0')},
                      {"tags", json::array({json::array({"d", "c" + n}), json::array({"name", "n"})})}});
  }
  relay_->seed(events);

  // Without --limit, list reads 500 rows with a single query.
  auto all = run({"channels", "list"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.value().size(), 500u);
  EXPECT_EQ(filters(), json::parse(R"([{"kinds":[39000],"limit":500}])"));

  relay_->clear_requests();
  // A limit of 1100 takes three queries of 500, 500 and 100. Compact rows carry only channel_id
  // and name.
  auto more = run({"--format", "compact", "channels", "list", "--limit", "1100"});
  json rows = more.value();
  ASSERT_EQ(rows.size(), 1100u);
  EXPECT_EQ(rows[0], json::parse(R"({"channel_id":"c0","name":"n"})"));
  json seen = filters();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1]["limit"], 500);
  EXPECT_EQ(seen[2]["limit"], 100);
  // The third query carries both an until time and a before_id taken from the previous page.
  EXPECT_TRUE(seen[2].contains("until") && seen[2].contains("before_id"));
  std::set<std::string> distinct;
  for (const auto& row : rows) distinct.insert(row["channel_id"].get<std::string>());
  EXPECT_EQ(distinct.size(), 1100u);  // no page read twice

  relay_->clear_requests();
  // Search stops at 1000 rows after two queries, although all 1200 names contain "n".
  EXPECT_EQ(run({"channels", "search", "--query", "n"}).value().size(), 1000u);
  EXPECT_EQ(filters().size(), 2u);

  relay_->clear_requests();
  // A limit of zero sends no query at all and prints an empty array.
  EXPECT_EQ(run({"channels", "list", "--limit", "0"}).out, "[]\n");
  EXPECT_TRUE(relay_->requests().empty());

  // Rows are written page by page: a walk refused on its second page has
  // already written the first one, and ends with the relay's refusal.
  relay_->script("/query", json::array({{{"process", true}}, {{"status", 400}, {"body", {{"error", "invalid: stop"}}}}}));
  auto cut = run({"--format", "compact", "channels", "list", "--limit", "1100"});
  EXPECT_NE(cut.code, 0);
  EXPECT_NE(cut.err.find("invalid: stop"), std::string::npos) << cut.err;
  ASSERT_TRUE(cut.out.starts_with("[{\"channel_id\":\"c0\"")) << cut.out.substr(0, 80);
  // Each compact row is one object with plain string values, so exactly 500 opening braces means
  // only the first page was written.
  EXPECT_EQ(std::count(cut.out.begin(), cut.out.end(), '{'), 500);
}

TEST_F(IntegrationChannels, ListFiltersByMarkerTagAndMembership) {
  relay_->seed(channel_event("a", json::parse(R"([["name","open one"],["public"]])")));
  relay_->seed(channel_event("b", json::parse(R"([["name","valued"],["public","yes"]])")));
  relay_->seed(channel_event("c", json::parse(R"([["name","closed"],["private"]])")));
  relay_->seed(channel_event("d", json::parse(R"([["name","unmarked"]])")));

  // Only the bare ["public"] marker counts as open, so "b", whose marker carries a value, is
  // excluded. Likewise only "c" counts as private.
  auto open = run({"channels", "list", "--visibility", "open"});
  ASSERT_EQ(open.value().size(), 1u);
  EXPECT_EQ(open.value()[0]["channel_id"], "a");
  auto closed = run({"channels", "list", "--visibility", "private"});
  ASSERT_EQ(closed.value().size(), 1u);
  EXPECT_EQ(closed.value()[0]["channel_id"], "c");
  EXPECT_EQ(run({"channels", "list"}).value().size(), 4u);

  // Nobody lists this identity: one query, no channel query.
  relay_->clear_requests();
  // With no membership listing this key, --member sends one query for kind 39002 naming the key in
  // #p, and no channel query follows.
  EXPECT_EQ(run({"channels", "list", "--member"}).out, "[]\n");
  EXPECT_EQ(filters(), json::parse(R"([{"#p":[")" + keys_.public_key().to_hex() + R"("],"kinds":[39002],"limit":500}])"));

  std::string mine = create("mine");
  relay_->clear_requests();
  auto member = run({"channels", "list", "--member", "--limit", "7"});
  ASSERT_EQ(member.value().size(), 1u);
  EXPECT_EQ(member.value()[0]["channel_id"], mine);
  // The second query asks for the member's channel by its d tag, with the caller's limit of 7.
  EXPECT_EQ(filters()[1], json::parse(R"({"#d":[")" + mine + R"("],"kinds":[39000],"limit":7})"));
}

TEST_F(IntegrationChannels, SearchSortsByNameThenId) {
  relay_->seed(channel_event("2", json::parse(R"([["name","b"]])")));
  relay_->seed(channel_event("9", json::parse(R"([["name","a"]])")));
  relay_->seed(channel_event("1", json::parse(R"([["name","b"]])")));
  relay_->seed(channel_event("x", json::parse(R"([["name","Product DESIGN"]])")));
  relay_->seed(channel_event("y", json::parse(R"([["name","design-review"]])")));
  relay_->seed(channel_event("z", json::parse(R"([["name","É"]])")));

  // Both channels named "b" match "B" and are ordered by id ("1" before "2") after sorting by
  // name, whatever their seed order.
  json rows = run({"channels", "search", "--query", "B", "--limit", "50"}).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["channel_id"], "1");
  EXPECT_EQ(rows[1]["channel_id"], "2");
  // The leading space is kept in the query, so " design" matches "Product DESIGN" but not
  // "design-review".
  rows = run({"channels", "search", "--query", " design"}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["channel_id"], "x");
  EXPECT_EQ(run({"channels", "search", "--query", "Design"}).value().size(), 2u);
  // Only ASCII letters are folded, so "é" does not find "É".
  EXPECT_EQ(run({"channels", "search", "--query", "é"}).out, "[]\n");
}

TEST_F(IntegrationChannels, AddPolicyHonoursTheDeploymentList) {
  auto set = run({"channels", "set-add-policy", "--policy", "owner_only"});
  ASSERT_EQ(set.code, 0) << set.err;
  json event = stored_event(set.value());
  // The policy travels as a JSON object in the content, with no tags.
  EXPECT_EQ(event["content"], R"({"channel_add_policy":"owner_only"})");
  EXPECT_EQ(event["tags"], json::array());

  // Entries are trimmed before comparison, but the refusal message quotes the variable's raw
  // value, spaces included.
  extra_env_[commands::channels::ALLOWED_ADD_POLICIES_ENV] = " owner_only , nobody";
  auto refused = run({"channels", "set-add-policy", "--policy", "anyone"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.error()["message"],
            "channel_add_policy 'anyone' is not permitted on this deployment "
            "(TESSARY_PRUV_ACP_ALLOWED_CHANNEL_ADD_POLICIES= owner_only , nobody)");
  // Replaceable per author: a second author keeps both within one second.
  auto accepted = run({"channels", "set-add-policy", "--policy", "nobody"}, &other_);
  ASSERT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_EQ(stored_event(accepted.value())["content"], R"({"channel_add_policy":"nobody"})");
}

TEST_F(IntegrationChannels, AddPolicyListsThatPermitEverything) {
  // An unset variable, an empty value, and lists holding only commas or blanks all put no limit on
  // the policy.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>(",,"), std::optional<std::string>(" , ")}) {
    Environment env{[value](const std::string& name) -> std::optional<std::string> {
      return name == commands::channels::ALLOWED_ADD_POLICIES_ENV ? value : std::nullopt;
    }};
    for (const char* policy : {"anyone", "owner_only", "nobody"}) {
      // A fresh author each time: the policy event is replaceable per author.
      auto client = TessaryPruvClient::create(relay_->http_url(), nostr::Keys::generate(), std::nullopt,
                                              std::nullopt).value();
      std::istringstream in;
      std::ostringstream out, err;
      auto r = commands::channels::cmd_set_add_policy(client, policy, env, Io{in, out, err});
      EXPECT_TRUE(r.has_value()) << value.value_or("<unset>") << " " << policy;
    }
  }
  // A single allowed word is matched exactly.
  auto client = TessaryPruvClient::create(relay_->http_url(), keys_, std::nullopt, std::nullopt).value();
  // An environment returning "nobody" for every name allows only that word, so "owner_only" is
  // refused.
  Environment only{[](const std::string&) -> std::optional<std::string> { return "nobody"; }};
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_FALSE(commands::channels::cmd_set_add_policy(client, "owner_only", only, Io{in, out, err}).has_value());
}

}  // namespace
}  // namespace tessary_pruv_cli
