// The messages group, in process, against the dev relay: mentions and
// thread positions of sent messages, diffs, reads, threads with a depth
// limit, search by author, and edit, delete and vote as the relay allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "cli_runner.hpp"
#include "nostr/event.hpp"
#include "platform/json.hpp"
#include "testsupport/paths.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

constexpr const char* CHANNEL = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

class IntegrationMessages : public cli_test::CliRelayTest {
 protected:
  Outcome run(std::vector<std::string> args, const std::string& input = {}) {
    return run_as(me_, std::move(args), input);
  }

  // Sends and returns the new event's id.
  std::string send(std::vector<std::string> extra, const nostr::Keys* as = nullptr) {
    std::vector<std::string> args = {"messages", "send", "--channel", CHANNEL};
    args.insert(args.end(), extra.begin(), extra.end());
    // Falls back to me_ when as is null, so the same helper publishes as bob_ or any other
    // identity a test passes in.
    auto sent = run_as(as ? *as : me_, args);
    EXPECT_EQ(sent.code, 0) << sent.err;
    // Stops here when the command failed, so the caller gets an empty id and the failed EXPECT
    // above reports stderr instead of a read of a missing event_id.
    if (sent.code != 0) return {};
    EXPECT_EQ(sent.value()["accepted"], true) << sent.out;
    return sent.value()["event_id"].get<std::string>();
  }

  // Linear scan of everything the relay holds; it returns JSON null when no event has the id,
  // which the delete test relies on to show the original message was removed.
  json stored(const std::string& id) {
    for (const auto& e : relay_->events())
      if (e["id"] == id) return e;
    return nullptr;
  }
  // Each query's filter list.
  json queries() {
    // Only requests to /query count, and each raw body is parsed so tests compare whole filter
    // arrays; index 0 is the first query since the last clear_requests or reset.
    json bodies = json::array();
    for (const auto& r : relay_->requests())
      if (r["path"] == "/query") bodies.push_back(json::parse(r["body"].get<std::string>()));
    return bodies;
  }
  // Counts requests to /events; tests expect 0 after a refused command to show nothing was
  // published.
  std::size_t writes() {
    std::size_t n = 0;
    // The comparison yields a bool, which adds to n as 0 or 1.
    for (const auto& r : relay_->requests()) n += r["path"] == "/events";
    return n;
  }

  // Signs and stores the event directly in the relay, bypassing the CLI; explicit small created_at
  // values such as 1, 100 or 300 give tests a known time order.
  void seed_signed(const nostr::Keys& keys, std::uint16_t kind, std::vector<nostr::Tag> tags, std::string content,
                   std::int64_t created_at = nostr::unix_now()) {
    nostr::UnsignedEvent u{kind, std::move(tags), std::move(content), true};
    relay_->seed(json::array({json::parse(nostr::sign_event(u, keys, created_at).to_json())}));
  }
  // Seeds the channel's member list as a kind 39002 event signed by relay_keys_, addressed by a
  // "d" tag and carrying one "p" tag per member with the role "member". Name mentions only resolve
  // to keys on this list.
  void seed_members(const std::vector<const nostr::Keys*>& members, const std::string& channel = CHANNEL) {
    std::vector<nostr::Tag> tags = {{"d", channel}};
    for (const auto* k : members) tags.push_back({"p", k->public_key().to_hex(), "", "member"});
    seed_signed(relay_keys_, 39002, tags, "");
  }
  // Profiles are kind 0 events whose content is the JSON dump; created_at lets a test age profiles
  // that share a name.
  void seed_profile(const nostr::Keys& keys, const json& profile, std::int64_t created_at = nostr::unix_now()) {
    seed_signed(keys, 0, {}, profile.dump(), created_at);
  }

  // Fresh keys per fixture instance, so no test sees authors or events of another.
  nostr::Keys me_ = nostr::Keys::generate();
  nostr::Keys bob_ = nostr::Keys::generate();
  nostr::Keys carol_ = nostr::Keys::generate();
  nostr::Keys relay_keys_ = nostr::Keys::generate();
};

// Collects the second element of every "p" tag in tag order, i.e. the hex keys the CLI tagged as
// mentioned.
std::vector<std::string> p_tags(const json& event) {
  std::vector<std::string> keys;
  for (const auto& t : event["tags"])
    if (t[0] == "p") keys.push_back(t[1]);
  return keys;
}

// Mentions are resolved against the member list and profiles: by display name (spaces allowed), by
// name when the display name is empty, and by npub link, which also reaches non-members.
TEST_F(IntegrationMessages, MentionsResolveByNameAndNpub) {
  nostr::Keys dave = nostr::Keys::generate(), eve = nostr::Keys::generate();
  nostr::Keys ann1 = nostr::Keys::generate(), ann2 = nostr::Keys::generate();
  seed_members({&me_, &bob_, &carol_, &ann1, &ann2});
  // "Bob Stone" with its space must match as one display name after a single "@".
  seed_profile(bob_, {{"display_name", "Bob Stone"}, {"name", "bob"}});
  seed_profile(carol_, {{"display_name", ""}, {"name", "carol"}});  // an empty display name hides the name
  seed_profile(me_, {{"name", "Ann"}});  // my own tag is dropped at signing
  // ann1 is 10 s and ann2 20 s older than the other profiles; the expected tags list ann1 before
  // ann2.
  seed_profile(ann1, {{"name", "Ann"}}, nostr::unix_now() - 10);
  seed_profile(ann2, {{"display_name", "ann"}}, nostr::unix_now() - 20);
  seed_profile(dave, {{"name", "dave"}});  // not a member

  // The body mixes a two-word display name, "@ann" inside backticks, "@carol" whose display name
  // is empty, "@dave" who is no member, dave's npub link, and eve's npub only inside a code span;
  // eve gets no tag and dave gets exactly one.
  std::string body = "@Bob Stone look, ` @ann ` and @carol @dave; nostr:" + dave.public_key().to_npub() +
                     " but `nostr:" + eve.public_key().to_npub() + "`";
  auto id = send({"--content", body});
  auto event = stored(id);
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["content"], body);
  // Bob by display name, every Ann in the order the profiles came (code
  // spans still count for "@"), Dave only through his link.
  EXPECT_EQ(p_tags(event), (std::vector<std::string>{bob_.public_key().to_hex(), ann1.public_key().to_hex(),
                                                     ann2.public_key().to_hex(), dave.public_key().to_hex()}));
  // The first query fetches only the newest member list event for the channel.
  json member_filter = {{"#d", json::array({CHANNEL})}, {"kinds", json::array({39002})}, {"limit", 1}};
  EXPECT_EQ(queries()[0], json::array({member_filter}));
  // A second query follows the member lookup and asks for at most 5 results.
  EXPECT_EQ(queries()[1][0]["limit"], 5);

  // Without "@" the relay is not asked; an upper-case channel is read in its
  // canonical form.
  relay_->clear_requests();
  // Upper-cases the UUID; the unsigned char cast keeps toupper defined for every byte value.
  std::string upper = CHANNEL;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "-" makes the content come from standard input, passed here as the input string.
  auto plain = run({"messages", "send", "--channel", upper, "--content", "-"}, "hello from stdin");
  ASSERT_EQ(plain.code, 0) << plain.err;
  // No "@" in the text, so neither the member list nor any profile is queried.
  EXPECT_TRUE(queries().empty());
  auto hello = stored(plain.value()["event_id"]);
  EXPECT_EQ(hello["content"], "hello from stdin");
  // The only tag is the channel in lower-case form, although the option was given upper-case.
  EXPECT_EQ(hello["tags"], json::parse(std::string(R"([["h",")") + CHANNEL + R"("]])"));
}

// With no member list seeded, "@bob" tags nobody even though his profile exists; only the npub
// link adds a "p" tag.
TEST_F(IntegrationMessages, WithoutMemberListOnlyLinksTag) {
  nostr::Keys dave = nostr::Keys::generate();
  seed_profile(bob_, {{"name", "bob"}});
  auto id = send({"--content", "@bob hi nostr:" + dave.public_key().to_npub(), "--broadcast"});
  auto event = stored(id);
  EXPECT_EQ(p_tags(event), (std::vector<std::string>{dave.public_key().to_hex()}));
  // --broadcast appends ["broadcast","1"] after all other tags.
  EXPECT_EQ(event["tags"].back(), json::array({"broadcast", "1"}));
  EXPECT_EQ(queries().size(), 1u);  // the member list only
}

TEST_F(IntegrationMessages, RefusedSendsWriteNothing) {
  // A well-formed 64-character hex id that no stored event has, for the "parent not found" case.
  std::string missing(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string message;
  };
  // Exit code 1 marks argument errors found before any request and 4 marks failures while reading
  // input or querying. The first cases also name a nonexistent file, yet fail on kind or reply
  // rules, so those checks come first. 65537 bytes is one over the 65536 limit; a lone 0xFF byte
  // is never valid UTF-8.
  const Case cases[] = {
      {{"--content", "x", "--kind", "1", "--file", "/nonexistent"}, "", 1,
       "--kind 1 is not supported (use 9, 45001, or 45003)"},
      {{"--content", "x", "--kind", "45003", "--file", "/nonexistent"}, "", 1,
       "--reply-to is required for forum comments (kind 45003)"},
      {{"--content", "x", "--reply-to", "xyz"}, "", 1, "must be a 64-character hex string: xyz"},
      {{"--content", std::string(65537, 'a')}, "", 1, "content exceeds maximum size (65537 > 65536 bytes)"},
      {{"--content", "-"}, "\xff", 4, "failed to read stdin: stream did not contain valid UTF-8"},
      {{"--content", "x", "--kind", "45001", "--reply-to", missing, "--file", "/nonexistent"}, "", 4,
       "parent event " + missing + " not found"},
  };
  for (const auto& c : cases) {
    // Cleared per case so writes() counts only this case's requests.
    relay_->clear_requests();
    std::vector<std::string> args = {"messages", "send", "--channel", CHANNEL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto refused = run(args, c.input);
    EXPECT_EQ(refused.code, c.code) << refused.err;
    EXPECT_EQ(refused.error()["message"], c.message);
    // Every refusal, including the parent lookup that does query the relay, must publish nothing.
    EXPECT_EQ(writes(), 0u) << c.message;
  }
  // Only the prefix is checked; the rest of the UUID error text is not fixed here.
  EXPECT_TRUE(run({"messages", "send", "--channel", "nope", "--content", "x"})
                  .error()["message"]
                  .get<std::string>()
                  .starts_with("invalid UUID: "));
}

// 51 members each mentioned once is one over the builder's limit of 50; it fails with code 4 and
// publishes nothing.
TEST_F(IntegrationMessages, TooManyMentionsFailsInTheBuilder) {
  std::vector<const nostr::Keys*> members;
  // members stores pointers into people; the loop below fills all 51 keys before any address is
  // taken, so no later push_back can move them.
  std::vector<nostr::Keys> people;
  for (int i = 0; i < 51; ++i) people.push_back(nostr::Keys::generate());
  std::string body;
  for (std::size_t i = 0; i < people.size(); ++i) {
    members.push_back(&people[i]);
    seed_profile(people[i], {{"name", "user" + std::to_string(i)}});
    body += "@user" + std::to_string(i) + " ";
  }
  seed_members(members);
  auto refused = run({"messages", "send", "--channel", CHANNEL, "--content", body});
  EXPECT_EQ(refused.code, 4);
  EXPECT_EQ(refused.error()["message"], "build_message failed: too many mentions (max 50)");
  EXPECT_EQ(writes(), 0u);
}

// Reply tags are derived from the parent: a reply to the root gets one "e" reply tag, a deeper
// reply gets "root" then "reply"; thread reads list by time and can be cut by depth.
TEST_F(IntegrationMessages, RepliesKeepTheThreadRootAndThreadReadsByDepth) {
  auto root = send({"--content", "root"});
  auto first = send({"--content", "first", "--reply-to", root}, &bob_);
  // The reply id is given upper-case; the tags checked below hold it lower-case.
  std::string upper = first;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto second = send({"--content", "second", "--reply-to", upper});
  ASSERT_FALSE(second.empty());

  EXPECT_EQ(stored(first)["tags"], json::parse(std::string(R"([["h",")") + CHANNEL + R"("],["e",")" + root +
                                               R"(","","reply"]])"));
  EXPECT_EQ(stored(second)["tags"], json::parse(std::string(R"([["h",")") + CHANNEL + R"("],["e",")" + root +
                                                R"(","","root"],["e",")" + first + R"(","","reply"]])"));

  // Forum comments carry the thread; forum posts never do.
  auto comment = send({"--content", "c", "--kind", "45003", "--reply-to", second});
  EXPECT_EQ(stored(comment)["kind"], 45003);
  EXPECT_EQ(stored(comment)["tags"][1], json::array({"e", root, "", "root"}));
  // A forum post given --reply-to keeps only its "h" tag.
  auto post = send({"--content", "p", "--kind", "45001", "--reply-to", root});
  EXPECT_EQ(stored(post)["tags"].size(), 1u);

  // An older reply stands before the root: the listing is by time.
  seed_signed(bob_, 9, {{"h", CHANNEL}, {"e", root, "", "reply"}}, "ancient", 1);
  relay_->clear_requests();
  auto all = run({"messages", "thread", "--channel", CHANNEL, "--event", root});
  ASSERT_EQ(all.code, 0) << all.err;
  std::vector<std::string> listed;
  for (const auto& e : all.value()) listed.push_back(e["content"]);
  // Five events: ancient, root, first, second and the comment; the forum post is absent, as 45001
  // is not among the thread query's kinds.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], "ancient");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            (std::set<std::string>{"ancient", "root", "first", "second", "c"}));
  // The thread query pairs an "#e" filter with limit 100 and an "ids" filter fetching the root
  // itself.
  EXPECT_EQ(queries()[0],
            json::parse(std::string(R"([{"#e":[")") + root + R"("],"#h":[")" + CHANNEL +
                        R"("],"kinds":[9,40002,40003,40008,45003],"limit":100},{"ids":[")" + root +
                        R"("],"limit":1}])"));

  // --limit 9999 is sent as 500; compact output keeps three fields per event.
  auto shallow = run({"--format", "compact", "messages", "thread", "--channel", CHANNEL, "--event", root,
                      "--depth-limit", "1", "--limit", "9999"});
  ASSERT_EQ(shallow.code, 0) << shallow.err;
  EXPECT_EQ(queries()[1][0]["depth_limit"], 1);
  EXPECT_EQ(queries()[1][0]["limit"], 500);
  std::set<std::string> contents;
  for (const auto& e : shallow.value()) {
    EXPECT_EQ(e.size(), 3u);
    contents.insert(e["content"]);
  }
  // With depth 1 only the root and its direct replies remain; second and the comment sit deeper.
  EXPECT_EQ(contents, (std::set<std::string>{"ancient", "root", "first"}));
}

TEST_F(IntegrationMessages, SendDiffFillsTheDiffEvent) {
  // A lone branch option fails before standard input is read.
  auto lone = run({"messages", "send-diff", "--channel", CHANNEL, "--diff", "-", "--repo", "https://h/o/r",
                   "--commit", "abcdef1", "--source-branch", "feat"},
                  "\xff");
  // Standard input holds an invalid UTF-8 byte, yet the error is the branch rule, so options are
  // checked before stdin is read.
  EXPECT_EQ(lone.error()["message"], "--source-branch and --target-branch must both be provided or both omitted");

  std::string diff = "@@ -1 +1 @@\n-a\n+b\n";
  // The 18-byte hunk repeats until the text exceeds 61440 bytes, i.e. 3414 copies or 61452 bytes;
  // the stored content must be cut to at most 61440 and tagged truncated.
  std::string big;
  while (big.size() <= 61440) big += diff;
  // The commit is given upper-case and stored unchanged, unlike the event ids above.
  auto sent = run({"messages", "send-diff", "--channel", CHANNEL, "--diff", "-", "--repo", "https://h/o/r",
                   "--commit", "ABCDEF1", "--file", "src/main.rs", "--description", "swap", "--source-branch",
                   "feat", "--target-branch", "main", "--pr", "3"},
                  big);
  ASSERT_EQ(sent.code, 0) << sent.err;
  auto event = stored(sent.value()["event_id"]);
  EXPECT_EQ(event["kind"], 40008);
  EXPECT_LE(event["content"].get<std::string>().size(), 61440u);
  std::map<std::string, json> tags;
  for (const auto& t : event["tags"]) tags[t[0]] = t;
  EXPECT_EQ(tags["commit"][1], "ABCDEF1");
  EXPECT_EQ(tags["branch"], json::array({"branch", "feat", "main"}));
  EXPECT_EQ(tags["pr"][1], "3");
  // The language tag "rust" matches the .rs extension of --file.
  EXPECT_EQ(tags["l"][1], "rust");
  EXPECT_EQ(tags["truncated"][1], "true");
  // The alt text joins the file and the description; without them it is just "Diff", as the reply
  // below shows.
  EXPECT_EQ(tags["alt"][1], "Diff: src/main.rs — swap");

  // An ssh-style repo address is refused inside the builder, giving exit code 4.
  auto bad = run({"messages", "send-diff", "--channel", CHANNEL, "--diff", diff, "--repo", "git@h:o/r",
                  "--commit", "abcdef1"});
  EXPECT_EQ(bad.code, 4);
  EXPECT_EQ(bad.error()["message"],
            "build_diff_message failed: invalid diff metadata: repo_url must start with http:// or https://");

  auto reply = run({"messages", "send-diff", "--channel", CHANNEL, "--diff", diff, "--repo", "https://h/o/r",
                    "--commit", "abcdef1", "--reply-to", sent.value()["event_id"]});
  ASSERT_EQ(reply.code, 0) << reply.err;
  auto answer = stored(reply.value()["event_id"]);
  EXPECT_EQ(answer["tags"].back(), json::array({"e", sent.value()["event_id"], "", "reply"}));
  // The "e" reply tag comes last and the bare "Diff" alt tag right before it.
  EXPECT_EQ(answer["tags"][answer["tags"].size() - 2], json::array({"alt", "Diff"}));
}

// Kind 1 and the other channel's message fall outside the default filter; results come oldest
// first.
TEST_F(IntegrationMessages, GetFiltersLimitsAndOrder) {
  std::string other = "1b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  seed_signed(bob_, 9, {{"h", CHANNEL}}, "late", 300);
  seed_signed(bob_, 9, {{"h", CHANNEL}}, "early", 100);
  seed_signed(bob_, 45001, {{"h", CHANNEL}}, "middle", 200);
  seed_signed(bob_, 1, {{"h", CHANNEL}}, "note", 250);
  seed_signed(bob_, 9, {{"h", other}}, "elsewhere", 150);

  auto got = run({"messages", "get", "--channel", CHANNEL});
  ASSERT_EQ(got.code, 0) << got.err;
  std::vector<std::string> contents;
  for (const auto& e : got.value()) contents.push_back(e["content"]);
  EXPECT_EQ(contents, (std::vector<std::string>{"early", "middle", "late"}));
  // The default output format keeps six fields per event.
  EXPECT_EQ(got.value()[0].size(), 6u);
  EXPECT_EQ(queries()[0][0], json::parse(std::string(R"({"#h":[")") + CHANNEL +
                                          R"("],"kinds":[9,40002,40008,45001,45003],"limit":50})"));

  struct Case {
    std::vector<std::string> args;
    json expect;  // members of the sent filter that differ from the default
    std::vector<std::string> contents;
  };
  // --limit 1000 is sent as 200 and 0 is passed through, returning nothing. From " 1, x,+9,-3,, +
  // " only 1 and 9 survive: blanks are trimmed, "+9" reads as 9, and the text, negative and empty
  // entries are dropped. "x" leaves no kind, so the default list stays. --before is sent as
  // "until".
  const Case cases[] = {
      {{"--limit", "1000"}, {{"limit", 200}}, {"early", "middle", "late"}},
      {{"--limit", "0"}, {{"limit", 0}}, {}},
      {{"--kinds", " 1, x,+9,-3,, + "}, {{"kinds", {1, 9}}}, {"early", "note", "late"}},
      {{"--kinds", "x"}, json::object(), {"early", "middle", "late"}},
      {{"--before", "250", "--since", "150"}, {{"until", 250}, {"since", 150}}, {"middle"}},
  };
  for (const auto& c : cases) {
    relay_->clear_requests();
    std::vector<std::string> args = {"--format", "compact", "messages", "get", "--channel", CHANNEL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = run(args);
    ASSERT_EQ(out.code, 0) << out.err;
    json filter = json::parse(std::string(R"({"#h":[")") + CHANNEL +
                              R"("],"kinds":[9,40002,40008,45001,45003],"limit":50})");
    // update replaces only the members the case names, keeping the rest of the default filter.
    filter.update(c.expect);
    EXPECT_EQ(queries()[0][0], filter) << c.args[0];
    std::vector<std::string> seen;
    for (const auto& e : out.value()) seen.push_back(e["content"]);
    EXPECT_EQ(seen, c.contents) << c.args[0];
  }
}

// An author given as padded upper-case hex, npub, display name or name in any case resolves to the
// same lower-case key; results are newest first and since 150 drops the message at 100.
TEST_F(IntegrationMessages, SearchByAuthorKeyNpubAndName) {
  seed_profile(bob_, {{"display_name", "Bob Stone"}, {"name", "bob"}});
  seed_signed(bob_, 9, {{"h", CHANNEL}}, "checkout broken", 100);
  seed_signed(bob_, 9, {{"h", CHANNEL}}, "lunch?", 300);
  seed_signed(bob_, 9, {{"h", CHANNEL}}, "checkout fixed", 200);
  seed_signed(carol_, 9, {{"h", CHANNEL}}, "checkout reviewed", 400);

  auto contents = [](const Outcome& o) {
    std::vector<std::string> out;
    for (const auto& e : o.value()) out.push_back(e["content"]);
    return out;
  };
  std::string bob_hex = bob_.public_key().to_hex(), bob_upper = bob_hex;
  for (auto& c : bob_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // clear_requests runs per author, so after the loop only the last one, "BOB", has requests left.
  for (const std::string& author : {" " + bob_upper + " ", bob_.public_key().to_npub(), std::string("bob stone"),
                                    std::string("BOB")}) {
    relay_->clear_requests();
    auto found = run({"messages", "search", "--author", author, "--since", "150"});
    ASSERT_EQ(found.code, 0) << author << found.err;
    EXPECT_EQ(contents(found), (std::vector<std::string>{"lunch?", "checkout fixed"})) << author;
    EXPECT_EQ(queries().back()[0], json::parse(R"({"authors":[")" + bob_hex +
                                               R"("],"kinds":[9,40002,45001,45003],"limit":20,"since":150})"));
  }
  // A name lookup queries kind 0 profiles with the text exactly as typed, limit 100, before the
  // author query.
  EXPECT_EQ(queries()[0][0], json::parse(R"({"kinds":[0],"limit":100,"search":"BOB"})"));

  // --limit 500 is sent as 100 for a text search.
  auto text = run({"messages", "search", "--query", "checkout", "--limit", "500"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(contents(text), (std::vector<std::string>{"checkout reviewed", "checkout fixed", "checkout broken"}));
  EXPECT_EQ(queries().back()[0]["limit"], 100);

  relay_->clear_requests();
  EXPECT_EQ(run({"messages", "search"}).error()["message"], "at least one of --query or --author is required");
  // A missing --query and --author is refused before any request.
  EXPECT_TRUE(relay_->requests().empty());
  EXPECT_EQ(run({"messages", "search", "--author", "npub1xyz"}).error()["message"], "invalid npub: npub1xyz");
  EXPECT_EQ(run({"messages", "search", "--author", "nobody"}).error()["message"],
            "no user found with name 'nobody' — pass a hex pubkey or npub instead");
}

// Seven profiles alternate display names "ANN" and "Ann"; an ambiguous name lists the first five
// matches by sorted hex key with their own labels, then "… and 2 more".
TEST_F(IntegrationMessages, AmbiguousAuthorNamesAreRefused) {
  std::vector<std::string> keys;
  for (int i = 0; i < 7; ++i) {
    nostr::Keys k = nostr::Keys::generate();
    seed_profile(k, {{"display_name", i % 2 ? "Ann" : "ANN"}});
    keys.push_back(k.public_key().to_hex());
  }
  std::map<std::string, std::string> label;
  for (int i = 0; i < 7; ++i) label[keys[i]] = i % 2 ? "Ann" : "ANN";
  std::sort(keys.begin(), keys.end());
  std::string list;
  for (int i = 0; i < 5; ++i) list += (i ? ", " : "") + label[keys[i]] + " (" + keys[i] + ")";
  auto refused = run({"messages", "search", "--author", "ann"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.error()["message"],
            "name 'ann' is ambiguous — matches: " + list + ", … and 2 more. Pass a pubkey instead");

  // Two matches list both and nothing more.
  relay_->reset();
  // reset has removed the earlier events too, so only these two profiles can match "sam": one by
  // name, one by display name.
  seed_profile(bob_, {{"name", "sam"}});
  seed_profile(carol_, {{"display_name", "Sam"}});
  auto two = run({"messages", "search", "--author", "sam", "--query", "x"});
  std::string b = bob_.public_key().to_hex(), c = carol_.public_key().to_hex();
  // Both matches appear in hex-key order, and with only two no "more" suffix is added.
  std::string expect = b < c ? "sam (" + b + "), Sam (" + c + ")" : "Sam (" + c + "), sam (" + b + ")";
  EXPECT_EQ(two.error()["message"], "name 'sam' is ambiguous — matches: " + expect + ". Pass a pubkey instead");
}

// Edits and deletions are checked by the relay for authorship, votes are checked for target kind,
// and the CLI itself first reads the target event to find its channel.
TEST_F(IntegrationMessages, EditDeleteAndVoteAsTheRelayAllows) {
  auto mine = send({"--content", "typo"});
  auto bobs = send({"--content", "bob's"}, &bob_);

  auto edited = run({"messages", "edit", "--event", mine, "--content", "fixed"});
  ASSERT_EQ(edited.code, 0) << edited.err;
  auto edit = stored(edited.value()["event_id"]);
  EXPECT_EQ(edit["kind"], 40003);
  EXPECT_EQ(edit["content"], "fixed");
  EXPECT_EQ(edit["tags"], json::parse(std::string(R"([["h",")") + CHANNEL + R"("],["e",")" + mine + R"("]])"));
  // The edit's only query fetches the target by id.
  EXPECT_EQ(queries().back(), json::parse(R"([{"ids":[")" + mine + R"("]}])"));

  // Someone else's message: the relay refuses the edit and the deletion.
  auto foreign = run({"messages", "edit", "--event", bobs, "--content", "mine now"});
  // Exit code 2 carries the relay's own rejection text.
  EXPECT_EQ(foreign.code, 2);
  EXPECT_EQ(foreign.error()["message"], "relay rejected event: restricted: only the author may edit a message");
  EXPECT_EQ(run({"messages", "delete", "--event", bobs}).code, 2);
  auto own_bob = send({"--content", "oops"}, &bob_);
  auto plain = run_as(bob_, {"messages", "delete", "--event", own_bob});
  ASSERT_EQ(plain.code, 0) << plain.err;
  // A deletion without extra options carries only the channel and target tags.
  EXPECT_EQ(stored(plain.value()["event_id"])["tags"],
            json::array({json::array({"h", CHANNEL}), json::array({"e", own_bob})}));

  // The action id is the channel UUID in upper case; it is stored lower-case, equal to CHANNEL.
  auto deleted = run({"messages", "delete", "--event", mine, "--action-id", "0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D",
                      "--public-reason", "dup", "--reason-code", "spam"});
  ASSERT_EQ(deleted.code, 0) << deleted.err;
  auto tombstone = stored(deleted.value()["event_id"]);
  // Tag order is h, e, action_id, reason_code, public_reason.
  EXPECT_EQ(tombstone["kind"], 9005);
  EXPECT_EQ(tombstone["tags"], json::parse(std::string(R"([["h",")") + CHANNEL + R"("],["e",")" + mine +
                                           R"("],["action_id",")" + CHANNEL + R"("],["reason_code","spam"],)" +
                                           R"(["public_reason","dup"]])"));
  // The relay no longer holds the deleted message.
  EXPECT_TRUE(stored(mine).is_null());
  relay_->clear_requests();
  auto gone = run({"messages", "edit", "--event", mine, "--content", "again"});
  EXPECT_EQ(gone.error()["message"], "event " + mine + " not found");
  // Editing a missing event fails after the lookup and writes nothing.
  EXPECT_EQ(writes(), 0u);

  // Votes: the direction is checked before any request.
  auto post = send({"--content", "proposal", "--kind", "45001"});
  relay_->clear_requests();
  // The direction is case-sensitive: "Up" is refused with code 1 and no request.
  auto wrong = run({"messages", "vote", "--event", post, "--direction", "Up"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.error()["message"], "--direction must be 'up' or 'down' (got: Up)");
  EXPECT_TRUE(relay_->requests().empty());
  for (const char* dir : {"up", "down"}) {
    auto voted = run_as(bob_, {"messages", "vote", "--event", post, "--direction", dir});
    ASSERT_EQ(voted.code, 0) << voted.err;
    auto vote = stored(voted.value()["event_id"]);
    EXPECT_EQ(vote["kind"], 45002);
    // "up" is stored as "+" and "down" as "-" in a kind 45002 event.
    EXPECT_EQ(vote["content"], std::string(dir) == "up" ? "+" : "-");
  }
  // bobs is a kind 9 chat message, so the relay refuses the vote.
  EXPECT_EQ(run({"messages", "vote", "--event", bobs, "--direction", "up"}).error()["message"],
            "relay rejected event: invalid: votes are for forum posts");
}

TEST_F(IntegrationMessages, ChannelOfAnEventComesFromItsFirstHTag) {
  // The first "h" tag decides the channel even though the second is a valid UUID.
  seed_signed(bob_, 9, {{"h", "not-a-uuid"}, {"h", CHANNEL}}, "odd", 10);
  seed_signed(bob_, 9, {{"e", std::string(64, 'a')}}, "lost", 11);
  std::string odd, lost;
  for (const auto& e : relay_->events()) (e["content"] == "odd" ? odd : lost) = e["id"].get<std::string>();
  EXPECT_EQ(run({"messages", "delete", "--event", odd}).error()["message"],
            "event h-tag is not a valid UUID: not-a-uuid");
  EXPECT_EQ(run({"messages", "vote", "--event", lost, "--direction", "down"}).error()["message"],
            "event " + lost + " has no h-tag — cannot determine channel");

  // The next two /query responses are scripted: a JSON object instead of an array, then a body
  // that is not JSON.
  relay_->script("/query", json::array({{{"status", 200}, {"body", "{}"}}, {{"status", 200}, {"body", "nope"}}}));
  EXPECT_EQ(run({"messages", "edit", "--event", odd, "--content", "x"}).error()["message"],
            "query response is not an array");
  EXPECT_TRUE(run({"messages", "edit", "--event", odd, "--content", "x"})
                  .error()["message"]
                  .get<std::string>()
                  .starts_with("failed to parse query response: "));
  // None of the channel lookup failures publish anything.
  EXPECT_EQ(writes(), 0u);
}

TEST_F(IntegrationMessages, AttachmentsUploadInOrderAndLinkFromTheBody) {
  testsupport::TempDir dir;
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return (dir.path() / name).string();
  };
  // Each file starts with its format's standard signature bytes plus filler; the explicit length
  // 12 keeps the leading zero bytes a C-string constructor would drop.
  std::string video = write("clip.mp4", std::string("\0\0\0\x18" "ftypisom", 12) + std::string(40, 'v'));
  std::string image = write("shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'i'));
  std::string body = "look";

  auto sent = run({"messages", "send", "--channel", CHANNEL, "--content", body, "--file", video, "--file", image});
  ASSERT_EQ(sent.code, 0) << sent.err;
  auto event = stored(sent.value()["event_id"]);
  std::vector<json> imeta;
  for (const auto& t : event["tags"])
    if (t[0] == "imeta") imeta.push_back(t);
  ASSERT_EQ(imeta.size(), 2u);
  EXPECT_EQ(imeta[0][2], "m video/mp4");
  EXPECT_EQ(imeta[1][2], "m image/png");
  // Drops the four-character prefix before the URL in each imeta entry, leaving the address that
  // the body links.
  std::string video_url = imeta[0][1].get<std::string>().substr(4), image_url = imeta[1][1].get<std::string>().substr(4);
  // Links follow the body in file order, one per line, each labelled by media type.
  EXPECT_EQ(event["content"], body + "\n![video](" + video_url + ")" + "\n![image](" + image_url + ")");

  // The size limit holds for the body; the links then count in the builder.
  auto full = run({"messages", "send", "--channel", CHANNEL, "--content", std::string(65536, 'b'), "--file", image});
  // 65536 bytes passes the CLI's own limit, but with the link appended the builder sees more and
  // fails with code 4.
  EXPECT_EQ(full.code, 4);
  EXPECT_TRUE(full.error()["message"].get<std::string>().starts_with(
      "build_message failed: content exceeds maximum size of 65536 bytes (got "))
      << full.err;

  // A failed upload names the path as typed; nothing is sent.
  relay_->clear_requests();
  // The first file is valid and the second missing; the error names the missing path as typed.
  auto refused = run({"messages", "send", "--channel", CHANNEL, "--content", "see", "--file", image, "--file",
                      "/nonexistent/clip.png"});
  EXPECT_EQ(refused.code, 4);
  EXPECT_TRUE(refused.error()["message"].get<std::string>().starts_with("upload failed for /nonexistent/clip.png: "))
      << refused.err;
  // Nothing is published once any upload fails.
  EXPECT_EQ(writes(), 0u);
}

}  // namespace
}  // namespace tessary_pruv_cli
