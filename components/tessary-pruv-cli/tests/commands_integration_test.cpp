// The whole client, in process, against the dev relay: start-up checks, the
// feed and the moderation group.
#include <gtest/gtest.h>

#include <map>

#include "cli_runner.hpp"
#include "nostr/hex.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

// Each run passes keys_ to run_as, but flags and env entries still take part: the start-up test
// blanks TESSARY_PRUV_PRIVATE_KEY through env and gets an auth error.
class IntegrationCommands : public cli_test::CliRelayTest {
 protected:
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
              const std::string& input = {}) {
    return run_as(keys_, std::move(args), input, std::move(env));
  }
  // Collects the url of every request the relay recorded, in order, so a test can compare the
  // exact paths and query strings the client sent.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : relay_->requests()) out.push_back(r["url"].get<std::string>());
    return out;
  }

  nostr::Keys keys_ = nostr::Keys::generate();
};

// Every start-up check failure exits with code 3 and a JSON error on stderr, and none of them
// reaches the relay until the two valid runs at the end.
TEST_F(IntegrationCommands, StartUpFailuresNeverReachTheRelay) {
  // An empty value is treated as no key at all, so the required-key error fires before any network
  // use.
  auto none = run({"feed", "get"}, {{"TESSARY_PRUV_PRIVATE_KEY", ""}});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.error(), json::parse(R"j({"error":"auth_error","message":"auth error: TESSARY_PRUV_PRIVATE_KEY is required (use --private-key or set env var)","retryable":false})j"));
  EXPECT_EQ(none.out, "");

  auto bad = run({"--private-key", "nsec1notakey", "feed", "get"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(bad.error()["error"], "key_error");

  // An attestation signed for another agent key names our own key.
  nostr::Keys owner = nostr::Keys::generate(), other = nostr::Keys::generate();
  // The preimage names the other agent's key, while the run uses keys_. Verification therefore
  // fails, and the message names the pubkey actually in use.
  auto preimage = tessary_pruv_sdk::nip_oa::build_preimage(other.public_key(), "");
  auto sig = owner.sign_schnorr(nostr::sha256(preimage));
  std::string tag = R"j(["auth",")j" + owner.public_key().to_hex() + R"j(","",")j" + nostr::to_hex(sig) + R"j("])j";
  auto foreign = run({"--auth-tag", tag, "feed", "get"});
  EXPECT_EQ(foreign.code, 3);
  EXPECT_NE(foreign.error()["message"].get<std::string>().find(
                "TESSARY_PRUV_AUTH_TAG verification failed for pubkey " + keys_.public_key().to_hex()),
            std::string::npos);
  // rfind(prefix, 0) == 0 only checks that the message starts with the prefix; the parse detail
  // after it is not pinned.
  EXPECT_EQ(run({"--auth-tag", "[1,2]", "feed", "get"}).error()["message"].get<std::string>().rfind(
                "auth error: TESSARY_PRUV_AUTH_TAG is malformed: ", 0),
            0u);
  // This is checked before the two successful runs below, which do send requests.
  EXPECT_TRUE(relay_->requests().empty());

  // The same tag signed for our key works; an empty tag counts as none.
  auto own_sig = owner.sign_schnorr(
      nostr::sha256(tessary_pruv_sdk::nip_oa::build_preimage(keys_.public_key(), "")));
  std::string own = R"j(["auth",")j" + owner.public_key().to_hex() + R"j(","",")j" + nostr::to_hex(own_sig) + R"j("])j";
  // Same owner and same empty second field, but the preimage now names keys_'s pubkey, so the tag
  // verifies and the feed read exits 0.
  EXPECT_EQ(run({"--auth-tag", own, "feed", "get"}).code, 0);
  EXPECT_EQ(run({"feed", "get"}, {{"TESSARY_PRUV_AUTH_TAG", ""}}).code, 0);
}

// Argument errors exit with 1 and user_error without touching the relay, pack validate runs with
// no key at all, and --help leaves stderr empty.
TEST_F(IntegrationCommands, ParseFailuresAndPackNeedNoKey) {
  auto parse = run({"messages", "get", "--channel", "c", "--format", "compact"});
  EXPECT_EQ(parse.code, 1);
  EXPECT_EQ(parse.error()["error"], "user_error");
  auto pack = run({"pack", "validate", "/nonexistent/pack"}, {{"TESSARY_PRUV_PRIVATE_KEY", ""}});
  EXPECT_EQ(pack.code, 1);
  EXPECT_EQ(pack.error()["message"], "path does not exist: /nonexistent/pack");
  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(IntegrationCommands, FeedFilterOrderAndFormats) {
  std::string me = keys_.public_key().to_hex();
  // Two of the three seeded mentions share created_at 5, which exercises ordering with ties next
  // to the newer event at 9.
  relay_->seed({{"count", 1}, {"kind", 9}, {"created_at", 5}, {"content", "first five"}, {"tags", json::array({json::array({"p", me})})}});
  relay_->seed({{"count", 1}, {"kind", 9}, {"created_at", 9}, {"content", "nine"}, {"tags", json::array({json::array({"p", me})})}});
  relay_->seed({{"count", 1}, {"kind", 9}, {"created_at", 5}, {"content", "second five"}, {"tags", json::array({json::array({"p", me})})}});

  auto full = run({"feed", "get"});
  ASSERT_EQ(full.code, 0) << full.err;
  // The default filter holds only the actor's pubkey under #p and a limit of 20, with no since and
  // no types.
  EXPECT_EQ(filters().back(), json::parse(R"j({"#p":[")j" + me + R"j("],"limit":20})j"));
  auto events = json::parse(full.out);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["content"], "nine");
  // The full format keeps six fields per event, while compact keeps three: content, created_at and
  // id.
  EXPECT_EQ(events[0].size(), 6u);  // the full normalized event

  // A limit of 500 is sent as 50, and the spaces around the comma-separated types are trimmed, as
  // the expected filter shows.
  auto compact = run({"--format", "compact", "feed", "get", "--limit", "500", "--since", "1",
                      "--types", " mentions , activity"});
  ASSERT_EQ(compact.code, 0) << compact.err;
  EXPECT_EQ(filters().back(),
            json::parse(R"j({"#p":[")j" + me + R"j("],"limit":50,"since":1,"feed_types":["mentions","activity"]})j"));
  auto rows = json::parse(compact.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].size(), 3u);
  EXPECT_TRUE(rows[0].contains("content") && rows[0].contains("created_at") && rows[0].contains("id"));
  EXPECT_EQ(compact.out.back(), '\n');

  // A trailing comma, which leaves an empty type, and a capitalised type are both refused with
  // exit 1 before any request is made.
  for (const std::string types : {"mentions,", "Mentions"}) {
    relay_->clear_requests();
    auto refused = run({"feed", "get", "--types", types});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.error()["message"].get<std::string>().find(
                  " — must be one of: mentions, needs_action, activity, agent_activity"),
              std::string::npos);
    EXPECT_TRUE(relay_->requests().empty());
  }
  // The rejected value is quoted in the message with its inner quote escaped.
  EXPECT_EQ(run({"feed", "get", "--types", "x\"y"}).error()["message"],
            "invalid feed type \"x\\\"y\" — must be one of: mentions, needs_action, activity, agent_activity");
}

// Moderation reads print the relay body as received, plus a newline, and their query strings are
// pinned exactly.
TEST_F(IntegrationCommands, ModerationReadsPrintTheBodyAndEncodeTheStatus) {
  auto reports = run({"moderation", "reports"});
  ASSERT_EQ(reports.code, 0) << reports.err;
  EXPECT_EQ(reports.out, R"j({"reports":[]})j" "\n");
  EXPECT_EQ(run({"moderation", "reports", "--status", "open&limit=1 x", "--limit=-5"}).code, 0);
  EXPECT_EQ(run({"moderation", "audit"}).code, 0);
  EXPECT_EQ(run({"moderation", "restricted"}).code, 0);
  // reports and audit default to limit=50, and a given limit is passed through even when negative.
  // status follows limit, and its &, = and space are percent-encoded so they cannot add query
  // parameters. restricted takes no query.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/moderation/reports?limit=50",
                                               "/moderation/reports?limit=-5&status=open%26limit%3D1%20x",
                                               "/moderation/audit?limit=50", "/moderation/restricted"}));

  // A scripted body that is not JSON is still printed verbatim.
  relay_->script("/moderation/restricted", json::array({{{"status", 200}, {"body", "not json"}}}));
  auto raw = run({"moderation", "restricted"});
  EXPECT_EQ(raw.out, "not json\n");
}

TEST_F(IntegrationCommands, ModerationWrites) {
  std::string target(64, 'A');
  auto ban = run({"moderation", "ban", "--pubkey", target, "--reason", "spam"});
  ASSERT_EQ(ban.code, 0) << ban.err;
  auto answer = json::parse(ban.out);
  EXPECT_EQ(answer["accepted"], true);
  auto stored = relay_->events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["kind"], 9040);
  // The uppercase target is stored lowercased in the p tag, followed by the reason tag.
  EXPECT_EQ(stored[0]["tags"], json::parse(R"j([["p",")j" + std::string(64, 'a') + R"j("],["reason","spam"]])j"));

  auto timed = run({"moderation", "timeout", "--pubkey", target, "--expires-in", "3600", "--expires-at", "7"});
  ASSERT_EQ(timed.code, 0) << timed.err;
  std::int64_t expiration = 0;
  for (const auto& e : relay_->events())
    if (e["kind"] == 9042)
      for (const auto& t : e["tags"])
        if (t[0] == "expiration") expiration = std::stoll(t[1].get<std::string>());
  // With both flags given, the expiration is now plus 3600 rather than 7. The 3500 bound leaves
  // slack for time that passes during the run.
  EXPECT_GT(expiration, nostr::unix_now() + 3500);  // --expires-in wins over --expires-at

  // Clearing here means the emptiness check below covers only the three refused commands, not the
  // earlier writes.
  relay_->clear_requests();
  EXPECT_EQ(run({"moderation", "timeout", "--pubkey", target}).error()["message"],
            "timeout requires --expires-in or --expires-at");
  EXPECT_EQ(run({"moderation", "timeout", "--pubkey", "xyz"}).error()["message"],
            "must be a 64-character hex string: xyz");
  auto resolve = run({"moderation", "resolve", "--report", std::string(64, 'b'), "--status", "Resolved",
                      "--action", "ban"});
  EXPECT_EQ(resolve.code, 1);
  EXPECT_EQ(resolve.error()["message"],
            "invalid resolution: invalid input: status must be resolved or dismissed (got: Resolved)");
  EXPECT_TRUE(relay_->requests().empty());

  // An answer lost after the request was sent: outcome unknown, never resent.
  relay_->script("/events", json::array({{{"status", 503}}}));
  auto lost = run({"moderation", "unban", "--pubkey", target});
  EXPECT_EQ(lost.code, 2);
  EXPECT_EQ(lost.error()["error"], "delivery_unknown");
  EXPECT_EQ(lost.out, "");
}

// Each subcommand maps to its own kind, 9040 through 9044, and its own tag order, and the printed
// event_id must equal the stored event's id.
TEST_F(IntegrationCommands, EveryModerationWriteIsSignedAndStoredWithItsKind) {
  const std::string key(64, 'c'), report(64, 'd');
  struct Case {
    std::vector<std::string> args;
    int kind;
    json tags;
  } cases[] = {
      {{"ban", "--pubkey", key, "--expires-at", "1783500000"}, 9040,
       json::array({json::array({"p", key}), json::array({"expiration", "1783500000"})})},
      {{"unban", "--pubkey", key}, 9041, json::array({json::array({"p", key})})},
      {{"timeout", "--pubkey", key, "--expires-at", "1783500000", "--reason", "cool off"}, 9042,
       json::array({json::array({"p", key}), json::array({"expiration", "1783500000"}),
                    json::array({"reason", "cool off"})})},
      {{"untimeout", "--pubkey", key}, 9043, json::array({json::array({"p", key})})},
      {{"resolve", "--report", report, "--status", "dismissed", "--action", "dismiss"}, 9044,
       json::array({json::array({"report", report}), json::array({"status", "dismissed"}),
                    json::array({"action", "dismiss"})})},
  };
  for (const auto& c : cases) {
    // reset clears stored events between cases, so each case sees exactly one.
    relay_->reset();
    std::vector<std::string> args{"moderation"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto written = run(args);
    ASSERT_EQ(written.code, 0) << c.kind << written.err;
    auto answer = json::parse(written.out);
    EXPECT_EQ(answer["accepted"], true) << c.kind;
    auto stored = relay_->events();
    ASSERT_EQ(stored.size(), 1u) << c.kind;
    EXPECT_EQ(stored[0]["kind"], c.kind);
    EXPECT_EQ(stored[0]["tags"], c.tags) << c.kind;
    EXPECT_EQ(answer["event_id"], stored[0]["id"]) << c.kind;
  }
}

TEST_F(IntegrationCommands, ModerationDurationPastTheLastTimeKeepsTheLastTime) {
  // Now plus a duration that does not fit stays at the largest time instead
  // of wrapping to a time in the past, which would end the ban at once.
  const std::string last = std::to_string(UINT64_MAX);
  // Both durations overflow when added to the current time, so each must produce an expiration tag
  // equal to UINT64_MAX as a decimal string.
  for (const std::string& duration : {last, std::to_string(UINT64_MAX - 5)}) {
    relay_->reset();
    auto ban = run({"moderation", "ban", "--pubkey", std::string(64, 'a'), "--expires-in", duration});
    ASSERT_EQ(ban.code, 0) << ban.err;
    auto stored = relay_->events();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["tags"][1], json({"expiration", last})) << duration;
  }
}

}  // namespace
}  // namespace tessary_pruv_cli
