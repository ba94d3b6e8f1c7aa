// The `notes` group in process against the dev relay: publishing and
// editing by slug, reads by coordinate and by name, listings and removal.
#include <gtest/gtest.h>

#include <sstream>

#include "cli_runner.hpp"
#include "nostr/event.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/notes.hpp"
#include "tessary_pruv_cli/commands/notes_model.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

// Runs the CLI in process against the dev relay as one fixed identity, keys_. Notes are set up by
// signing events and seeding them straight into the relay, not by publishing through the CLI.
class IntegrationNotes : public cli_test::CliRelayTest {
 protected:
  // Every command runs as keys_; input feeds stdin for "--content -".
  Outcome run(std::vector<std::string> args, const std::string& input = {}) {
    return run_as(keys_, std::move(args), input);
  }
  // Counts publish attempts (requests to /events), so refusal tests can prove nothing was sent.
  // Each match adds the bool's value to n.
  int posts() {
    int n = 0;
    for (const auto& r : relay_->requests()) n += r["path"] == "/events";
    return n;
  }
  // Signs with the given keys and timestamp, seeds the relay, and returns the signed JSON. Tests
  // use the return value to compare ids.
  json seed(const nostr::Keys& keys, std::uint16_t kind, std::vector<nostr::Tag> tags, std::string content,
            std::int64_t created_at) {
    nostr::UnsignedEvent u{kind, std::move(tags), std::move(content), true};
    json event = json::parse(nostr::sign_event(u, keys, created_at).to_json());
    relay_->seed(json::array({event}));
    return event;
  }
  // Tags come in the order d, title, then any extras. Content is "body of " plus the title, which
  // the get tests read back.
  json seed_note(const nostr::Keys& keys, const std::string& slug, const std::string& title, std::int64_t created_at,
                 std::vector<nostr::Tag> extra = {}) {
    std::vector<nostr::Tag> tags{nostr::Tag{"d", slug}, nostr::Tag{"title", title}};
    tags.insert(tags.end(), extra.begin(), extra.end());
    return seed(keys, 30023, tags, "body of " + title, created_at);
  }

  // me_ is initialised from keys_, so keys_ must stay declared above it.
  nostr::Keys keys_ = nostr::Keys::generate();
  std::string me_ = keys_.public_key().to_hex();
};

// Without a title the command fails before any request is made. On success the event carries
// exactly d, title and published_at.
TEST_F(IntegrationNotes, FirstPublishNeedsATitleAndPrintsFiveLines) {
  expect_failure(run({"notes", "set", "--name", "hello", "--content", "x"}), 1,
                 "--title is required on first publish (NIP-23)");
  EXPECT_EQ(posts(), 0);

  auto out = run({"notes", "set", "--name", "hello", "--title", "Hello", "--content", "-"}, "# Hello\n");
  ASSERT_EQ(out.code, 0) << out.err;
  auto events = relay_->events();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  EXPECT_EQ(e["content"], "# Hello\n");
  // published_at is the event's own created_at, written as a decimal string.
  EXPECT_EQ(e["tags"], json::parse(R"([["d","hello"],["title","Hello"],["published_at",")" +
                                   std::to_string(e["created_at"].get<std::int64_t>()) + "\"]]"));
  // The naddr expected in the output is derived from the same coordinate helper the command uses.
  auto coordinate = commands::notes::coord_for(keys_.public_key(), "hello");
  EXPECT_EQ(out.out, "event_id   " + e["id"].get<std::string>() + "\nnaddr      " + coordinate.to_naddr() +
                         "\ncoordinate 30023:" + me_ + ":hello\nslug       hello\ntitle      Hello\n");
}

// An edit that passes only --content keeps the stored title, summary, t tags and published_at
// (500). It does take a fresh created_at later than the stored 1000.
TEST_F(IntegrationNotes, EditCarriesTheStoredVersion) {
  seed_note(keys_, "kb", "Old", 1000,
            {nostr::Tag{"summary", "sum"}, nostr::Tag{"t", "a"}, nostr::Tag{"published_at", "500"}});
  auto out = run({"notes", "set", "--name", "kb", "--content", "new"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_NE(out.out.find("\ntitle      Old\n"), std::string::npos);
  auto e = relay_->events()[0];
  EXPECT_EQ(e["tags"], json::parse(R"([["d","kb"],["title","Old"],["summary","sum"],["t","a"],["published_at","500"]])"));
  EXPECT_GT(e["created_at"].get<std::int64_t>(), 1000);
  // The own note is fetched by coordinate.
  EXPECT_EQ(filters()[0], json({{"kinds", {30023}}, {"authors", {me_}}, {"#d", {"kb"}}, {"limit", 1}}));

  relay_->reset();
  seed_note(keys_, "kb", "Old", 1000, {nostr::Tag{"t", "a"}});
  // Empty --title and --content are written as empty values rather than treated as absent.
  // --clear-tags drops the stored "t" tag, and no summary appears because the stored note had
  // none.
  ASSERT_EQ(run({"notes", "set", "--name", "kb", "--content", "", "--clear-tags", "--title", ""}).code, 0);
  EXPECT_EQ(relay_->events()[0]["tags"].size(), 3u);  // d, an empty title, published_at
  EXPECT_EQ(relay_->events()[0]["tags"][1], json::parse(R"(["title",""])"));
  EXPECT_EQ(relay_->events()[0]["content"], "");

  relay_->reset();
  seed_note(keys_, "kb", "Old", 1000, {nostr::Tag{"t", "a"}});
  // --tag values replace the stored t tags and come straight after d and title.
  ASSERT_EQ(run({"notes", "set", "--name", "kb", "--content", "c", "--tag", "x", "--tag", "y"}).code, 0);
  EXPECT_EQ(relay_->events()[0]["tags"][2], json::parse(R"(["t","x"])"));
  EXPECT_EQ(relay_->events()[0]["tags"][3], json::parse(R"(["t","y"])"));
}

// Each bad set exits with its code and message before any request reaches the relay. Invalid UTF-8
// on stdin exits with 4, not the user-error code 1.
TEST_F(IntegrationNotes, SetRefusalsSendNothing) {
  const std::string limit = std::to_string(commands::notes::MAX_STDIN_BODY_BYTES);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string message;
  };
  // A body of MAX_STDIN_BODY_BYTES + 1 is refused, while exactly MAX_STDIN_BODY_BYTES passes in
  // the check below.
  const std::vector<Case> cases = {
      {{"--name", "Bad", "--content", "x"}, "", 1, "slug contains invalid character 'B'; allowed: a-z 0-9 - _ ."},
      {{"--name", "n", "--tag", "a", "--clear-tags", "--content", "x"}, "", 1,
       "--clear-tags is mutually exclusive with --tag; pick one"},
      {{"--name", "n", "--content", "-"}, "", 1,
       "refusing to publish an empty body from stdin (an upstream pipeline step likely failed). Pass --allow-empty "
       "to confirm."},
      {{"--name", "n", "--content", "-"}, std::string(commands::notes::MAX_STDIN_BODY_BYTES + 1, 'x'), 1,
       "stdin body exceeds " + limit + "-byte limit"},
      {{"--name", "n", "--content", "-"}, "\xff", 4, "stdin read failed: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Clearing the requests first makes the emptiness check reflect only this case.
    relay_->clear_requests();
    std::vector<std::string> args{"notes", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_failure(run(args, c.input), c.code, c.message);
    EXPECT_TRUE(relay_->requests().empty()) << c.message;
  }
  // At the limit, and an empty body once confirmed.
  ASSERT_EQ(run({"notes", "set", "--name", "big", "--title", "t", "--content", "-"},
                std::string(commands::notes::MAX_STDIN_BODY_BYTES, 'x')).code, 0);
  ASSERT_EQ(run({"notes", "set", "--name", "e", "--title", "t", "--content", "-", "--allow-empty"}, "").code, 0);
}

// The relay accepts with a "duplicate:" message. One scripted answer goes to set, which reports a
// conflict (exit 5, empty stdout). The other goes to rm, which treats the same answer as success.
TEST_F(IntegrationNotes, DuplicateAnswerIsAConflictForSetButNotForRm) {
  seed_note(keys_, "d", "T", 1000);
  json dup = {{"status", 200}, {"body", {{"accepted", true}, {"event_id", "x"}, {"message", "duplicate: seen"}}}};
  relay_->script("/events", json::array({dup, dup}));
  auto conflict = run({"notes", "set", "--name", "d", "--content", "c"});
  EXPECT_EQ(conflict.code, 5);
  EXPECT_EQ(conflict.out, "");
  EXPECT_EQ(conflict.error()["error"], "conflict");
  EXPECT_EQ(conflict.error()["message"], "conflict: relay reported event as duplicate / dominated by a newer head");
  auto rm = run({"notes", "rm", "--name", "d"});
  EXPECT_EQ(rm.code, 0) << rm.err;
  // rfind(prefix, 0) == 0 is a starts-with check; the deletion id that follows varies.
  EXPECT_EQ(rm.out.rfind("deleted    30023:" + me_ + ":d\ndeletion   ", 0), 0u);

  // A 200 answer whose body is not JSON gives exit 4 with the parse error appended to the message.
  relay_->script("/events", json::array({{{"status", 200}, {"body", "not json"}}}));
  auto garbled = run({"notes", "set", "--name", "d", "--content", "c"});
  EXPECT_EQ(garbled.code, 4);
  EXPECT_EQ(garbled.error()["message"].get<std::string>().rfind("relay response is not JSON: ", 0), 0u);
}

// Two authors share the slug "shared". naddr and plain-coordinate lookups each find exactly one
// note, while --name needs either --author or --latest to choose.
TEST_F(IntegrationNotes, GetByCoordinateAndByName) {
  nostr::Keys other = nostr::Keys::generate();
  seed_note(keys_, "shared", "Mine", 2000);
  seed_note(other, "shared", "", 3000);
  auto mine = commands::notes::coord_for(keys_.public_key(), "shared");

  auto by_naddr = run({"notes", "get", "--naddr", mine.to_naddr()});
  ASSERT_EQ(by_naddr.code, 0) << by_naddr.err;
  auto note = json::parse(by_naddr.out);
  EXPECT_EQ(note["title"], "Mine");
  EXPECT_EQ(note["coordinate"], mine.to_string());
  EXPECT_EQ(run({"notes", "get", "--naddr", mine.to_string(), "--content-only"}).out, "body of Mine\n");

  // Candidates are listed newest first: the other author at 3000, then mine at 2000. The empty
  // title prints as "(untitled)".
  std::string candidates = "  " + other.public_key().to_hex() + " 3000 (untitled)\n  " + me_ + " 2000 Mine\n";
  expect_failure(run({"notes", "get", "--name", "shared"}), 1,
                 "note name \"shared\" is ambiguous; pass --author <pubkey> or --latest\n" + candidates);
  EXPECT_EQ(json::parse(run({"notes", "get", "--name", "shared", "--latest"}).out)["pubkey"],
            other.public_key().to_hex());
  EXPECT_EQ(json::parse(run({"notes", "get", "--name", "shared", "--author", "me"}).out)["title"], "Mine");

  std::string nobody(64, 'a');
  auto missing_key = nostr::PublicKey::from_hex(nobody);
  // 64 'a' is not guaranteed to be a valid key, so the not-found check runs only when it parses.
  if (missing_key) {
    expect_failure(run({"notes", "get", "--naddr", "30023:" + nobody + ":x"}), 1,
                   "note not found: 30023:" + nobody + ":x");
  }
  // 64 'f' fails the pubkey parse, so exit 1 with an "invalid pubkey: " message before any note
  // lookup.
  auto off_curve = run({"notes", "get", "--name", "shared", "--author", std::string(64, 'f')});
  EXPECT_EQ(off_curve.code, 1);
  EXPECT_EQ(off_curve.error()["message"].get<std::string>().rfind("invalid pubkey: ", 0), 0u);
  expect_failure(run({"notes", "get", "--name", "none"}), 1, "note not found: none");
  // When --author is given, the not-found message names it as pubkey/slug.
  expect_failure(run({"notes", "get", "--name", "none", "--author", "me"}), 1, "note not found: " + me_ + "/none");
  expect_failure(run({"notes", "get", "--naddr", mine.to_string(), "--latest"}), 1,
                 "--latest only applies with --name; --naddr already identifies one note");
  auto not_found = run({"notes", "get", "--name", "none"});
  EXPECT_EQ(not_found.error()["error"], "not_found");
}

// By default ls lists the user's own notes newest first, with limit 50. A name passed to --author
// is resolved by a kind-0 search, sent exactly as typed, with limit 100. The match is
// case-insensitive on display_name only: bob's name "Alice" loses to his display_name "Bob".
TEST_F(IntegrationNotes, ListingAndAuthorsByDisplayName) {
  nostr::Keys alice = nostr::Keys::generate(), bob = nostr::Keys::generate();
  seed_note(keys_, "one", "One", 2000, {nostr::Tag{"t", "kb"}});
  seed_note(keys_, "two", "Two", 2001);
  seed_note(alice, "a", "A", 2002);
  seed(alice, 0, {}, R"({"display_name":"alice"})", 100);
  seed(bob, 0, {}, R"({"display_name":"Bob","name":"Alice"})", 100);  // display_name decides

  auto own = run({"notes", "ls"});
  ASSERT_EQ(own.code, 0) << own.err;
  auto list = json::parse(own.out);
  ASSERT_EQ(list.size(), 2u);
  // "two" at 2001 comes before "one" at 2000.
  EXPECT_EQ(list[0]["slug"], "two");
  EXPECT_EQ(filters()[0], json({{"kinds", {30023}}, {"limit", 50}, {"authors", {me_}}}));

  relay_->clear_requests();
  EXPECT_EQ(json::parse(run({"notes", "ls", "--author", "ALICE"}).out)[0]["slug"], "a");
  EXPECT_EQ(filters()[0], json({{"kinds", {0}}, {"search", "ALICE"}, {"limit", 100}}));

  relay_->clear_requests();
  // The requested limit of 500 is capped to 200 in the filter, and --tag adds a "#t" filter.
  EXPECT_EQ(json::parse(run({"notes", "ls", "--author", "all", "--limit", "500", "--tag", "kb"}).out).size(), 1u);
  EXPECT_EQ(filters()[0], json({{"kinds", {30023}}, {"limit", 200}, {"#t", {"kb"}}}));
  EXPECT_EQ(run({"notes", "ls", "--author", "all", "--tag", "none"}).out, "[]\n");

  expect_failure(run({"notes", "ls", "--author", "carol"}), 1,
                 "no user found with display_name \"carol\"; pass a 64-hex pubkey or \"me\"");
  // A newer profile for bob with display_name "alice" gives two matching users, so the command
  // refuses instead of guessing.
  seed(bob, 0, {}, R"({"display_name":"alice"})", 200);
  expect_failure(run({"notes", "ls", "--author", "alice"}), 1,
                 "2 users match display_name \"alice\"; disambiguate with --author <hex-pubkey>");
  // The failed author lookup is reported even when --tag is empty. The empty-tag refusal appears
  // only when no name lookup fails first.
  expect_failure(run({"notes", "ls", "--author", "carol", "--tag", ""}), 1,
                 "no user found with display_name \"carol\"; pass a 64-hex pubkey or \"me\"");
  expect_failure(run({"notes", "ls", "--tag", ""}), 1, "--tag cannot be empty");
}

// Scripted /query answers: the first serves ls and the second serves get. The event without a d
// tag and the element that is no event are skipped. That leaves get --name with a single
// candidate, so it is not ambiguous.
TEST_F(IntegrationNotes, OneMalformedEventBreaksNoListingAndVersionsAreOneUser) {
  nostr::Keys alice = nostr::Keys::generate(), mallory = nostr::Keys::generate();
  json good = seed_note(alice, "a", "A", 2002);
  // A note without `d` tag from anyone, and an element that is no event.
  json no_d = seed(mallory, 30023, {nostr::Tag{"title", "bad"}}, "x", 2003);
  relay_->script("/query", json::array({{{"status", 200}, {"body", json::array({no_d, {{"id", 1}}, good})}},
                                        {{"status", 200}, {"body", json::array({no_d, good})}}}));
  auto all = run({"notes", "ls", "--author", "all"});
  ASSERT_EQ(all.code, 0) << all.err;
  ASSERT_EQ(json::parse(all.out).size(), 1u);
  EXPECT_EQ(json::parse(all.out)[0]["id"], good["id"]);
  auto by_name = run({"notes", "get", "--name", "a"});
  ASSERT_EQ(by_name.code, 0) << by_name.err;
  EXPECT_EQ(json::parse(by_name.out)["id"], good["id"]);

  // Two versions of one profile in an answer are one user, not two.
  json v1 = seed(alice, 0, {}, R"({"display_name":"alice"})", 100);
  json v2 = seed(alice, 0, {}, R"({"display_name":"Alice"})", 200);
  relay_->script("/query", json::array({{{"status", 200}, {"body", json::array({v2, v1})}}}));
  auto listed = run({"notes", "ls", "--author", "alice"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out)[0]["id"], good["id"]);
}

// With no stored note, rm refuses and publishes nothing. Otherwise it sends a kind-5 event naming
// the note only by its a-tag coordinate, with empty content.
TEST_F(IntegrationNotes, RemovalNamesTheCoordinateOnly) {
  expect_failure(run({"notes", "rm", "--name", "gone"}), 1,
                 "no note \"gone\" found for you (" + me_ + "); nothing to delete");
  EXPECT_EQ(posts(), 0);

  seed_note(keys_, "gone", "G", 1000);
  auto out = run({"notes", "rm", "--name", "gone"});
  ASSERT_EQ(out.code, 0) << out.err;
  json deletion;
  // The relay holds both the seeded note and the deletion, so the kind-5 event is picked out by
  // its kind.
  for (const auto& e : relay_->events())
    if (e["kind"] == 5) deletion = e;
  ASSERT_TRUE(deletion.is_object());
  EXPECT_EQ(deletion["tags"], json::array({json::array({"a", "30023:" + me_ + ":gone"})}));
  EXPECT_EQ(deletion["content"], "");
  EXPECT_EQ(out.out, "deleted    30023:" + me_ + ":gone\ndeletion   " + deletion["id"].get<std::string>() + "\n");
}

// Runs the full argument parser with no relay and an empty environment. -h prints the short usage,
// and --help prints the long text; both exit 0.
TEST(NotesHelp, LongHelpOnlyWithTheLongFlag) {
  auto help = [](const char* flag) {
    std::vector<std::string> args{"tessary", "notes", "rm", flag};
    std::istringstream in;
    std::ostringstream out, err;
    platform::MapEnvironment no_env;
    EXPECT_EQ(run_from_args(args, Io{in, out, err}, no_env), 0);
    return out.str();
  };
  EXPECT_EQ(help("-h").rfind("Delete one of your own notes via NIP-09 (kind:5)\nUsage:", 0), 0u);
  EXPECT_EQ(help("--help").rfind("Delete one of your own notes via NIP-09 (kind:5).\n\nEmits an a-tag-only deletion", 0),
            0u);
}

}  // namespace
}  // namespace tessary_pruv_cli
