// The note model: reading kind-30023 events, slugs, coordinates, the set and
// removal events, ordering and the JSON form.
#include <gtest/gtest.h>

#include <sstream>

#include "nostr/hex.hpp"
#include "nostr/nip19.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/notes.hpp"
#include "tessary_pruv_cli/commands/notes_model.hpp"

namespace tessary_pruv_cli::commands::notes {
namespace {

using platform::json;

// One generated author is shared by every event built here.
const nostr::Keys kAuthor = nostr::Keys::generate();

// Builds an event directly, without signing. The first id byte comes from created_at, so events
// with different times get different ids.
nostr::Event note_event(std::vector<nostr::Tag> tags, std::int64_t created_at = 10, std::uint16_t kind = 30023) {
  nostr::Event e;
  // The cast keeps only the low byte: 10 becomes 0x0a.
  e.id[0] = static_cast<std::uint8_t>(created_at);
  e.pubkey = kAuthor.public_key();
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = "body";
  return e;
}

// The last d and the last title win: "b" and "two". A t tag needs a non-empty second element; "x"
// from {"t","x","y"} is kept, and the extra element is ignored. Tag names are case-sensitive, so
// "T" is ignored.
TEST(NotesModel, ReadingTakesTheLastValueOfEachTag) {
  auto s = NoteSnapshot::from_event(note_event({nostr::Tag{"d", "a"}, nostr::Tag{"title", "one"},
                                                nostr::Tag{"d", "b"}, nostr::Tag{"title", "two"},
                                                nostr::Tag{"t"}, nostr::Tag{"t", ""}, nostr::Tag{"t", "x", "y"},
                                                nostr::Tag{}, nostr::Tag{"T", "no"}}));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->slug, "b");
  EXPECT_EQ(s->title, "two");
  EXPECT_EQ(s->tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(s->summary.has_value());
  EXPECT_EQ(s->content, "body");

  // Kind 1 is refused, and a missing d tag is an error. A d tag with no value still reads, as the
  // empty slug.
  auto wrong = NoteSnapshot::from_event(note_event({nostr::Tag{"d", "a"}}, 10, 1));
  EXPECT_EQ(wrong.error().message(), "expected kind:30023, got 1");
  auto no_d = NoteSnapshot::from_event(note_event({nostr::Tag{"title", "t"}}));
  EXPECT_EQ(no_d.error().message(), "kind:30023 event is missing the required `d` tag");
  EXPECT_EQ(NoteSnapshot::from_event(note_event({nostr::Tag{"d"}}))->slug, "");
}

// Only an unsigned decimal with an optional leading '+' is read. 18446744073709551615 (UINT64_MAX)
// fits, but one more overflows and reads as absent, as do a sign, a dot or an empty value.
TEST(NotesModel, PublishedAtReadsOnlyPlainDecimals) {
  const std::pair<std::vector<std::string>, std::optional<std::uint64_t>> cases[] = {
      {{"+17"}, 17}, {{"17"}, 17}, {{"-5"}, std::nullopt}, {{""}, std::nullopt}, {{"+"}, std::nullopt},
      {{"1.0"}, std::nullopt}, {{"18446744073709551616"}, std::nullopt}, {{"18446744073709551615"}, UINT64_MAX},
      {{"5", "x"}, std::nullopt},  // a later unreadable tag erases an earlier good one
  };
  for (const auto& [values, expected] : cases) {
    std::vector<nostr::Tag> tags{nostr::Tag{"d", "s"}};
    for (const auto& v : values) tags.push_back(nostr::Tag{"published_at", v});
    EXPECT_EQ(NoteSnapshot::from_event(note_event(tags))->published_at, expected) << values.back();
  }
}

// Slugs are 1 to 80 characters from a-z, 0-9, '-', '_' and '.'. Every refusal is a User error that
// quotes the first bad character. A quote is escaped as \', and a multi-byte UTF-8 character is
// shown whole.
TEST(NotesModel, SlugChecks) {
  EXPECT_EQ(*parse_slug(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(*parse_slug("a-b_c.9"), "a-b_c.9");
  const std::pair<std::string, std::string> refused[] = {
      {"", "slug cannot be empty"},
      {std::string(81, 'a'), "slug too long (81 > 80 chars)"},
      {"Hello", "slug contains invalid character 'H'; allowed: a-z 0-9 - _ ."},
      {"a b", "slug contains invalid character ' '; allowed: a-z 0-9 - _ ."},
      {"a'", "slug contains invalid character '\\''; allowed: a-z 0-9 - _ ."},
      {"caf\xc3\xa9", "slug contains invalid character '\xc3\xa9'; allowed: a-z 0-9 - _ ."},
  };
  for (const auto& [slug, message] : refused) {
    auto r = parse_slug(slug);
    ASSERT_FALSE(r.has_value()) << slug;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().kind(), CliError::Kind::User);
  }
}

// The plain "30023:<hex>:<slug>" text, the naddr, and the naddr with a "nostr:" prefix all parse
// back to the same coordinate.
TEST(NotesModel, CoordinatesInEveryForm) {
  std::string hex = kAuthor.public_key().to_hex();
  Coordinate c = coord_for(kAuthor.public_key(), "my.note");
  EXPECT_EQ(c.to_string(), "30023:" + hex + ":my.note");
  for (const std::string& text : {c.to_string(), c.to_naddr(), "nostr:" + c.to_naddr()}) {
    auto parsed = parse_naddr(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->to_string(), c.to_string());
  }
  // Relay hints inside an naddr are dropped; any identifier is accepted.
  nostr::nip19::AddressPointer hinted{"Any Thing", kAuthor.public_key(), 30023, {"wss://r.example"}};
  // The identifier inside an naddr skips the slug check, so "Any Thing" with a space and capitals
  // comes through.
  EXPECT_EQ(parse_naddr(nostr::nip19::encode_naddr(hinted))->identifier, "Any Thing");

  // A wrong kind and an empty identifier get their own messages. Other malformed input shares the
  // "invalid naddr/coordinate: " prefix.
  EXPECT_EQ(parse_naddr("1:" + hex + ":x").error().message(), "coordinate kind is 1, expected 30023");
  EXPECT_EQ(parse_naddr("30023:" + hex + ":").error().message(), "kind:30023 coordinate is missing its d-tag/slug");
  for (const std::string& bad : std::vector<std::string>{"nonsense", "30023:zz:x", "naddr1qqqq", "x:" + hex + ":s"}) {
    auto r = parse_naddr(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message().rfind("invalid naddr/coordinate: ", 0), 0u) << bad;
    EXPECT_EQ(r.error().kind(), CliError::Kind::User);
  }
}

// Arguments by position: stored note, slug, title, summary, t tags, content, time. A first publish
// needs a title and uses the time (99) for both created_at and published_at. With a stored note,
// absent options carry the stored values in the order d, title, summary, t..., published_at.
TEST(NotesModel, SetEventCarriesAbsentValuesAndWritesEmptyOnes) {
  EXPECT_EQ(build_set_event(std::nullopt, "s", std::nullopt, std::nullopt, std::nullopt, "b", 99).error().message(),
            "--title is required on first publish (NIP-23)");
  auto first = build_set_event(std::nullopt, "s", "T", std::nullopt, std::nullopt, "b", 99);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->event.tags, (std::vector<nostr::Tag>{nostr::Tag{"d", "s"}, nostr::Tag{"title", "T"},
                                                        nostr::Tag{"published_at", "99"}}));
  EXPECT_EQ(first->created_at, 99);
  EXPECT_EQ(first->event.kind, 30023);

  NoteSnapshot stored;
  stored.title = "Old";
  stored.summary = "sum";
  stored.tags = {"a", "b"};
  stored.published_at = 50;
  auto carried = build_set_event(stored, "s", std::nullopt, std::nullopt, std::nullopt, "new", 120);
  EXPECT_EQ(carried->event.tags,
            (std::vector<nostr::Tag>{nostr::Tag{"d", "s"}, nostr::Tag{"title", "Old"}, nostr::Tag{"summary", "sum"},
                                     nostr::Tag{"t", "a"}, nostr::Tag{"t", "b"}, nostr::Tag{"published_at", "50"}}));
  EXPECT_EQ(carried->created_at, 120);
  EXPECT_EQ(carried->event.content, "new");

  // Empty strings write empty title and summary tags, and an empty tag list drops every t tag.
  // published_at still carries the stored 50.
  auto cleared = build_set_event(stored, "s", "", "", std::vector<std::string>{}, "", 120);
  EXPECT_EQ(cleared->event.tags, (std::vector<nostr::Tag>{nostr::Tag{"d", "s"}, nostr::Tag{"title", ""},
                                                          nostr::Tag{"summary", ""}, nostr::Tag{"published_at", "50"}}));
  stored.published_at.reset();  // missing or unreadable: the edit time again
  EXPECT_EQ(build_set_event(stored, "s", std::nullopt, std::nullopt, std::nullopt, "", 130)->event.tags.back(),
            (nostr::Tag{"published_at", "130"}));

  // Removal is a kind-5 event with empty content and a single a-tag naming the coordinate.
  auto rm = build_rm_event(coord_for(kAuthor.public_key(), "s"));
  EXPECT_EQ(rm->kind, 5);
  EXPECT_EQ(rm->content, "");
  EXPECT_EQ(rm->tags, (std::vector<nostr::Tag>{nostr::Tag{"a", "30023:" + kAuthor.public_key().to_hex() + ":s"}}));
}

// Newest first, and on equal created_at the smaller id comes first. Each candidate line is two
// spaces, the author hex, the time and the title, with "(untitled)" for an empty title.
TEST(NotesModel, NewestFirstThenSmallerIdAndCandidatesSayUntitled) {
  std::vector<NoteSnapshot> list;
  struct Row {
    int created_at;
    std::uint8_t id;
    const char* title;
  };
  // The rows are deliberately out of order. fill sets every id byte to that value, so 0xaa sorts
  // before 0xbb.
  for (auto [t, id, title] : {Row{5, 1, "five"}, Row{9, 0xbb, "nine-b"}, Row{9, 0xaa, "nine-a"}, Row{1, 2, ""}}) {
    NoteSnapshot s;
    s.author = kAuthor.public_key();
    s.created_at = t;
    s.id.fill(id);
    s.title = title;
    list.push_back(s);
  }
  // Equal times: the smaller id is the version relays keep, whatever the
  // order of the answer.
  std::string hex = kAuthor.public_key().to_hex();
  EXPECT_EQ(format_note_candidates(list), "  " + hex + " 9 nine-a\n  " + hex + " 9 nine-b\n  " + hex +
                                              " 5 five\n  " + hex + " 1 (untitled)\n");
  sort_snapshots_newest_first(list);
  EXPECT_EQ(list[0].title, "nine-a");
  EXPECT_EQ(list[1].title, "nine-b");
  // The 1u shows created_at is compared as an unsigned value.
  EXPECT_EQ(list[3].created_at, 1u);
  // An empty candidate list formats as the empty string.
  EXPECT_EQ(format_note_candidates({}), "");
}

// The member order is fixed. A missing title prints as "", and the empty summary tag stays ""
// rather than null. A missing published_at prints null, and updated_at comes from created_at (10).
TEST(NotesModel, JsonFormKeepsItsMemberOrderAndNulls) {
  auto s = NoteSnapshot::from_event(note_event({nostr::Tag{"d", "s"}, nostr::Tag{"summary", ""}}));
  std::ostringstream out;
  ASSERT_TRUE(print_snapshot_json(*s, out).has_value());
  std::string hex = kAuthor.public_key().to_hex();
  std::string expected = "{\n  \"id\": \"" + nostr::to_hex(s->id) + "\",\n  \"pubkey\": \"" + hex +
                         "\",\n  \"naddr\": \"" + coord_for(kAuthor.public_key(), "s").to_naddr() +
                         "\",\n  \"coordinate\": \"30023:" + hex +
                         ":s\",\n  \"slug\": \"s\",\n  \"title\": \"\",\n  \"summary\": \"\",\n  \"tags\": [],\n"
                         "  \"published_at\": null,\n  \"updated_at\": 10,\n  \"content\": \"body\"\n}\n";
  EXPECT_EQ(out.str(), expected);
  // An empty list prints as "[]" followed by a newline.
  std::ostringstream empty;
  ASSERT_TRUE(print_snapshot_list_json({}, empty).has_value());
  EXPECT_EQ(empty.str(), "[]\n");
}

// Arguments are (naddr, name, author, latest). Rules apply in order: first exactly one of naddr or
// name, so both set reports that even with the other flags. Then author with naddr, then latest
// with naddr, then latest together with author.
TEST(NotesModel, GetOptionRulesInOrder) {
  struct Case {
    bool naddr, name, author, latest;
    const char* message;
  };
  const Case cases[] = {
      {false, false, false, false, "exactly one of --naddr or --name is required"},
      {true, true, true, true, "exactly one of --naddr or --name is required"},
      {true, false, true, true, "--author only applies with --name; --naddr already identifies the author"},
      {true, false, false, true, "--latest only applies with --name; --naddr already identifies one note"},
      {false, true, true, true, "--latest and --author are mutually exclusive"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_get_args(c.naddr, c.name, c.author, c.latest).error().message(), c.message);
  // name with latest passes, and naddr alone passes.
  EXPECT_TRUE(validate_get_args(false, true, false, true).has_value());
  EXPECT_TRUE(validate_get_args(true, false, false, false).has_value());
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::notes
