// The `emoji` group in process against the dev relay: the own set's
// read-modify-write, the palette, export and import.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli_runner.hpp"
#include "nostr/event.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/emoji.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;
namespace fs = std::filesystem;

// Every test signs as one freshly generated key. It works in a scratch directory that SetUp
// creates and TearDown deletes, so files from one test never reach the next.
class IntegrationEmoji : public cli_test::CliRelayTest {
 protected:
  void SetUp() override {
    CliRelayTest::SetUp();
    // The process id in the directory name keeps test binaries that run side by side from sharing
    // a directory.
    dir_ = fs::temp_directory_path() / ("emoji-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Any input given is fed to the command as stdin, which is how import receives a document
  // without --file.
  Outcome run(std::vector<std::string> args, const std::string& input = {}) {
    return run_as(keys_, std::move(args), input);
  }
  // Counts only the logged requests to /events, so reads of the own set do not count.
  // RemovalAndItsRefusals relies on this when it sees requests logged while posts() is still 0.
  int posts() {
    int n = 0;
    for (const auto& r : relay_->requests()) n += r["path"] == "/events";
    return n;
  }
  // The `emoji` tags of the caller's stored set.
  json own_tags() {
    for (const auto& e : relay_->events())
      if (e["kind"] == 30030 && e["pubkey"] == keys_.public_key().to_hex()) return e["tags"];
    return nullptr;
  }
  // Builds a set with the d tag followed by one emoji tag per pair in the given order, signs it
  // with the given key and timestamp, and stores it on the relay without going through the CLI.
  // The timestamp is what decides which set counts as newer in the palette.
  void seed_set(const nostr::Keys& keys, std::vector<std::pair<std::string, std::string>> entries,
                std::int64_t created_at) {
    nostr::UnsignedEvent u{30030, {nostr::Tag{"d", "tessary-pruv:custom-emoji"}}, "", false};
    for (auto& [code, url] : entries) u.tags.push_back(nostr::Tag{"emoji", code, url});
    relay_->seed(json::array({json::parse(nostr::sign_event(u, keys, created_at).to_json())}));
  }
  nostr::Keys keys_ = nostr::Keys::generate();
  fs::path dir_;
  // ImportMergesReplacesAndDryRuns pre-increments this, so its seeded set gets created_at 1001.
  std::int64_t clock_ = 1000;
};

// " :Party_Parrot: " is stored as party_parrot: blanks and colons are stripped and the code is
// lowercased. Setting party_parrot again drops its old tag and appends the new one. After setting
// party, wave, party, the stored order is therefore wave, then party_parrot with the p2 URL.
TEST_F(IntegrationEmoji, SetNormalizesAndAnUpdateMovesToTheEnd) {
  auto first = run({"emoji", "set", "--shortcode", " :Party_Parrot: ", "--url", "https://e.example/p.gif"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(json::parse(first.out)["accepted"], true);
  ASSERT_EQ(run({"emoji", "set", "--shortcode", "wave", "--url", "https://e.example/w.gif"}).code, 0);
  ASSERT_EQ(run({"emoji", "set", "--shortcode", "party_parrot", "--url", "https://e.example/p2.gif"}).code, 0);
  // Stored order follows the order of writes, whereas the export below is sorted by shortcode.
  EXPECT_EQ(own_tags(), json::parse(R"([["d","tessary-pruv:custom-emoji"],["emoji","wave","https://e.example/w.gif"],
      ["emoji","party_parrot","https://e.example/p2.gif"]])"));

  // Export of the own set is sorted and ends with a line feed on stdout.
  EXPECT_EQ(run({"emoji", "export"}).out,
            R"({"emojis":[{"shortcode":"party_parrot","url":"https://e.example/p2.gif"},)"
            R"({"shortcode":"wave","url":"https://e.example/w.gif"}]})" "\n");
}

TEST_F(IntegrationEmoji, RemovalAndItsRefusals) {
  auto absent = run({"emoji", "rm", "--shortcode", "nope"});
  EXPECT_EQ(absent.code, 0);
  EXPECT_EQ(absent.out, "{\"accepted\":true,\"message\":\"not present\"}\n");
  EXPECT_EQ(posts(), 0);

  relay_->clear_requests();
  // "::" is empty once the colons are stripped. It is refused with exit 4, and the check happens
  // before even the read of the own set.
  expect_failure(run({"emoji", "rm", "--shortcode", "::"}), 4,
                 "invalid shortcode: invalid input: emoji shortcode must not be empty");
  EXPECT_TRUE(relay_->requests().empty());

  ASSERT_EQ(run({"emoji", "set", "--shortcode", "wave", "--url", "https://e.example/w.gif"}).code, 0);
  // ":WAVE:" is normalised the same way as on set, so it removes the stored "wave".
  ASSERT_EQ(run({"emoji", "rm", "--shortcode", ":WAVE:"}).code, 0);
  EXPECT_EQ(own_tags(), json::parse(R"([["d","tessary-pruv:custom-emoji"]])"));

  relay_->clear_requests();
  expect_failure(run({"emoji", "set", "--shortcode", "x", "--url", "ftp://e.example/x.gif"}), 4,
                 "build_custom_emoji_set failed: invalid input: emoji image URL must start with http:// or https://");
  EXPECT_EQ(posts(), 0);
  // The URL check runs only after the own set has been read, unlike the shortcode check above,
  // which sends nothing at all.
  EXPECT_FALSE(relay_->requests().empty());  // the own set was read first
}

TEST_F(IntegrationEmoji, PaletteUnionNewestThenSmallerUrl) {
  nostr::Keys a = nostr::Keys::generate(), b = nostr::Keys::generate(), c = nostr::Keys::generate();
  seed_set(a, {{"wave", "https://a/old.gif"}, {"zed", "https://a/z.gif"}}, 100);
  seed_set(b, {{"wave", "https://b/new.gif"}, {"tie", "https://b/t.gif"}}, 200);
  seed_set(c, {{"tie", "https://a/t.gif"}}, 200);
  auto list = run({"emoji", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, R"({"emojis":[{"shortcode":"tie","url":"https://a/t.gif"},)"
                      R"({"shortcode":"wave","url":"https://b/new.gif"},{"shortcode":"zed","url":"https://a/z.gif"}]})"
                      "\n");
  // A workspace export gives exactly what list prints. The capitalised scope "Own" is refused with
  // exit 1.
  EXPECT_EQ(run({"emoji", "export", "--scope", "workspace"}).out, list.out);
  EXPECT_EQ(run({"emoji", "export", "--scope", "Own"}).code, 1);

  // The result does not depend on the answer's order; odd created_at counts as 0.
  using commands::emoji::union_custom_emoji;
  // The huge created_at cannot fit in a signed 64-bit value and the third event has none, so both
  // count as 0. The late event's 5 is then the newest and its URL wins for k. The emoji tag
  // without a URL and the tag named "x" add nothing, so only one entry remains.
  auto events = json::parse(R"([
      {"created_at":5,"tags":[["emoji","k","https://late"]]},
      {"created_at":18446744073709551615,"tags":[["emoji","k","https://huge"],["emoji","s"],["x","k","u"]]},
      {"tags":[["emoji","k","https://a-none"]]}])");
  auto forward = union_custom_emoji(events);
  std::reverse(events.begin(), events.end());
  // Reversing the events must give the same result, which shows the winner comes from created_at
  // and URL order and not from the order of the answer.
  EXPECT_EQ(union_custom_emoji(events), forward);
  ASSERT_EQ(forward.size(), 1u);
  EXPECT_EQ(forward[0].url, "https://late");
}

// With no sets stored, export prints an empty list. --file writes the same JSON without the
// trailing line feed and prints nothing on stdout.
TEST_F(IntegrationEmoji, ExportToFileAndEmptySets) {
  EXPECT_EQ(run({"emoji", "export"}).out, "{\"emojis\":[]}\n");
  auto path = (dir_ / "out.json").string();
  auto written = run({"emoji", "export", "--file", path});
  EXPECT_EQ(written.code, 0);
  EXPECT_EQ(written.out, "");
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "{\"emojis\":[]}");
  // The parent directory does not exist, so the write fails with exit 4.
  auto bad = run({"emoji", "export", "--file", (dir_ / "missing" / "x.json").string()});
  EXPECT_EQ(bad.code, 4);
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix, here the path with its
  // missing directory.
  EXPECT_EQ(bad.error()["message"].get<std::string>().rfind("failed to write file '" + (dir_ / "missing").string(), 0),
            0u);
}

// Every case here fails with exit 1 before anything is sent. Errors inside the list name the
// zero-based position of the element, so the second element is reported as emojis[1].
TEST_F(IntegrationEmoji, ImportRefusalsPublishNothing) {
  struct Case {
    std::string input;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 1, "no input: provide --file or pipe JSON to stdin"},
      {"[]", 1, "input must be a JSON object with an \"emojis\" array"},
      {R"({"emojis":{}})", 1, "input must be a JSON object with an \"emojis\" array"},
      {R"({"emojis":[{"shortcode":"a"}]})", 1, "emojis[0]: missing \"url\" field"},
      {R"({"emojis":[{"shortcode":"a","url":"u"},{"url":"u"}]})", 1, "emojis[1]: missing \"shortcode\" field"},
      {R"({"emojis":[{"shortcode":"a b","url":"u"}]})", 1,
       "emojis[0]: invalid shortcode: invalid input: emoji shortcode may only contain ASCII letters, digits, "
       "hyphens, and underscores"},
  };
  for (const auto& c : cases) {
    // The log is cleared per case, so the empty check below judges only that case's requests.
    relay_->clear_requests();
    expect_failure(run({"emoji", "import"}, c.input), c.code, c.message);
    EXPECT_TRUE(relay_->requests().empty()) << c.input;
  }
  // Input of only blanks and a line feed is not treated as absent like "". It reaches the JSON
  // parser and fails there instead.
  auto blank = run({"emoji", "import"}, "  \n");
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.error()["message"].get<std::string>().rfind("invalid JSON: ", 0), 0u);
  // An unreadable --file is exit 4, not the exit 1 used for a bad document.
  auto missing = run({"emoji", "import", "--file", (dir_ / "none.json").string()});
  EXPECT_EQ(missing.code, 4);
  EXPECT_EQ(missing.error()["message"].get<std::string>().rfind("failed to read file '", 0), 0u);
}

// The seeded own set maps wave to old.gif. In the document, "Wave" normalises to wave and "NEW"
// collides with "new". Of the two, the first wins and dup.gif is dropped. Unknown members such as
// "extra" and "other" are ignored.
TEST_F(IntegrationEmoji, ImportMergesReplacesAndDryRuns) {
  seed_set(keys_, {{"wave", "https://e/old.gif"}}, ++clock_);
  const std::string doc =
      R"({"emojis":[{"shortcode":"Wave","url":"https://e/new.gif"},{"shortcode":"new","url":"https://e/n.gif"},)"
      R"({"shortcode":"NEW","url":"https://e/dup.gif","extra":1}],"other":true})";

  relay_->clear_requests();
  auto dry = run({"emoji", "import", "--dry-run"}, doc);
  ASSERT_EQ(dry.code, 0) << dry.err;
  // The dry run prints the merged set in stored order, wave before new, which is not sorted order.
  // The existing wave keeps its old URL.
  EXPECT_EQ(dry.out, R"({"emojis":[{"shortcode":"wave","url":"https://e/old.gif"},)"
                     R"({"shortcode":"new","url":"https://e/n.gif"}]})" "\n");
  // The dry-run note goes to stderr and nothing is published.
  EXPECT_EQ(dry.err, "(dry run — not published)\n");
  EXPECT_EQ(posts(), 0);

  // Merge keeps the existing URL; the file source reads the same document.
  auto path = dir_ / "in.json";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the import reads it.
  std::ofstream(path) << doc;
  ASSERT_EQ(run({"emoji", "import", "--file", path.string()}).code, 0);
  EXPECT_EQ(own_tags(), json::parse(R"([["d","tessary-pruv:custom-emoji"],["emoji","wave","https://e/old.gif"],
      ["emoji","new","https://e/n.gif"]])"));

  // --replace takes the document's URLs: wave moves to new.gif and new is kept.
  ASSERT_EQ(run({"emoji", "import", "--replace"}, doc).code, 0);
  EXPECT_EQ(own_tags(), json::parse(R"([["d","tessary-pruv:custom-emoji"],["emoji","wave","https://e/new.gif"],
      ["emoji","new","https://e/n.gif"]])"));
  // Replacing with an empty list leaves only the d tag.
  ASSERT_EQ(run({"emoji", "import", "--replace"}, R"({"emojis":[]})").code, 0);
  EXPECT_EQ(own_tags(), json::parse(R"([["d","tessary-pruv:custom-emoji"]])"));
}

// The emoji tag with a fourth element and "smile.face", a code this client would refuse, must both
// survive edits made through this client.
TEST_F(IntegrationEmoji, ASetWrittenElsewhereKeepsWhatThisClientDidNotTouch) {
  // Another client's set: a tag of its own, content, an extra element on an
  // emoji tag, a shortcode in capitals and one this client would refuse.
  nostr::UnsignedEvent u{30030,
                         {nostr::Tag{"d", "tessary-pruv:custom-emoji"}, nostr::Tag{"title", "Mine"},
                          nostr::Tag{"emoji", "Wave", "https://e/w.gif", "30030:abc:pack"},
                          nostr::Tag{"emoji", "smile.face", "https://e/s.gif"}},
                         "my emojis",
                         false};
  relay_->seed(json::array({json::parse(nostr::sign_event(u, keys_, 100).to_json())}));
  const json foreign = json::parse(R"([["d","tessary-pruv:custom-emoji"],["title","Mine"],
      ["emoji","Wave","https://e/w.gif","30030:abc:pack"],["emoji","smile.face","https://e/s.gif"]])");
  // Returns the first kind-30030 event on the relay, or JSON null if there is none. Only this
  // test's key stores such a set here.
  auto stored = [&] {
    for (const auto& e : relay_->events())
      if (e["kind"] == 30030) return e;
    return json();
  };

  // The new tag is appended after the foreign tags, with its code lowercased to party. The foreign
  // content "my emojis" is carried over unchanged.
  auto set = run({"emoji", "set", "--shortcode", "Party", "--url", "https://e/p.gif"});
  ASSERT_EQ(set.code, 0) << set.err;
  json expected = foreign;
  expected.push_back({"emoji", "party", "https://e/p.gif"});
  EXPECT_EQ(own_tags(), expected);
  EXPECT_EQ(stored()["content"], "my emojis");

  // Only the user's input is normalised: wave is not the stored Wave.
  ASSERT_EQ(run({"emoji", "import"}, R"({"emojis":[{"shortcode":"wave","url":"https://e/x.gif"}]})").code, 0);
  // The stored code "Wave" does not match the normalised input "wave", so the import adds a second
  // entry instead of replacing it.
  expected.push_back({"emoji", "wave", "https://e/x.gif"});
  EXPECT_EQ(own_tags(), expected);

  ASSERT_EQ(run({"emoji", "rm", "--shortcode", "party"}).code, 0);
  ASSERT_EQ(run({"emoji", "import", "--replace"}, R"({"emojis":[]})").code, 0);
  // --replace with an empty list drops every emoji tag, foreign ones included. The title tag and
  // the content stay.
  EXPECT_EQ(own_tags(), json::parse(R"([["d","tessary-pruv:custom-emoji"],["title","Mine"]])"));
  EXPECT_EQ(stored()["content"], "my emojis");
}

TEST_F(IntegrationEmoji, ImportReadsAreBounded) {
  // A file past the limit is refused without being read whole.
  auto big = dir_ / "big.json";
  { std::ofstream(big) << ""; }
  // resize_file makes a sparse file without writing data. The refusal therefore has to come from
  // the file's size, checked before its contents are read.
  fs::resize_file(big, commands::emoji::MAX_IMPORT_BYTES + 1);
  auto refused = run({"emoji", "import", "--file", big.string()});
  EXPECT_EQ(refused.code, 4);
  // The message states the limit as 10000000 bytes.
  EXPECT_NE(refused.error()["message"].get<std::string>().find("10000000-byte import limit"), std::string::npos);
  EXPECT_TRUE(relay_->requests().empty());

  // The stdin input is 10 bytes over the limit. Instead of being refused it is cut to exactly
  // MAX_IMPORT_BYTES, as the size check below shows.
  std::istringstream in(std::string(commands::emoji::MAX_IMPORT_BYTES + 10, ' '));
  std::ostringstream out, err;
  // Passing nullopt as the path makes read_source read from the Io's input stream.
  auto text = commands::emoji::read_source(std::nullopt, Io{in, out, err});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), commands::emoji::MAX_IMPORT_BYTES);

  // A trailing 0xff byte is not valid UTF-8, so the stdin read fails before any JSON parsing.
  std::istringstream bad_utf8(std::string("{\"emojis\":[]}\xff"));
  auto invalid = commands::emoji::read_source(std::nullopt, Io{bad_utf8, out, err});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message().rfind("stdin read failed: ", 0), 0u);
}

}  // namespace
}  // namespace tessary_pruv_cli
