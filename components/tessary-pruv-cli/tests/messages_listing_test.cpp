// The pure helpers of the messages group: printed event lists, thread roots,
// member lists and profile name matching.
#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/messages.hpp"

namespace tessary_pruv_cli::commands::messages {
namespace {

using platform::json;

// Two fixed 64-character lowercase hex strings. Their length passes the exact-length check that
// the "63 digits" case below fails, and in the profile test B sorts after A.
const std::string A(64, 'a');
const std::string B(64, 'b');

// Json output returns the input text unchanged, even when it is not JSON. Compact output keeps
// only content, created_at and id from each element. A missing member becomes null, and a value
// keeps its own type, so the string "text" stays a string.
TEST(MessagesFormatEvents, JsonIsUnchangedCompactKeepsThreeMembers) {
  for (const char* text : {"not json", "[]", R"([{"id":"x","kind":9}])"})
    EXPECT_EQ(format_events(text, OutputFormat::Json), text);

  // "{}" and "5" are valid JSON but not arrays, so they collapse to "[]" just like unparseable
  // text does.
  for (const char* text : {"not json", "[]", "{}", "5"}) EXPECT_EQ(format_events(text, OutputFormat::Compact), "[]");

  // The third element, 3, is not an object, so all three of its kept members come out null.
  // Members such as kind, pubkey, tags and extra are dropped.
  const char* events =
      R"([{"content":"hi","created_at":7,"id":"i1","kind":9,"pubkey":"p","tags":[["h","c"]],"extra":1},)"
      R"({"id":"i2","created_at":"text"},3])";
  EXPECT_EQ(format_events(events, OutputFormat::Compact),
            R"([{"content":"hi","created_at":7,"id":"i1"},{"content":null,"created_at":"text","id":"i2"},)"
            R"({"content":null,"created_at":null,"id":null}])");
}

// The cases show the rules. Only "e" tags count, and a "root" marker beats any "reply" whatever
// their order. Among equal markers the later tag wins. The marker compares case-sensitively, and
// the id must be a string of exactly 64 hex digits. The relay hint at index 2 is never checked,
// and elements after the marker are ignored.
TEST(MessagesFindRoot, MarkersAndShapes) {
  // An upper-case id is accepted and returned exactly as written, not lowered.
  std::string upper(64, 'C');
  struct Case {
    const char* name;
    json tags;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {"reply then root", json::array({json::array({"e", A, "", "reply"}), json::array({"e", B, "", "root"})}), B},
      {"two roots: the later", json::array({json::array({"e", A, "", "root"}), json::array({"e", B, "", "root"})}), B},
      {"reply only", json::array({json::array({"e", A, "", "reply"})}), A},
      {"two replies: the later",
       json::array({json::array({"e", A, "", "reply"}), json::array({"e", B, "", "reply"})}), B},
      {"marker case counts", json::array({json::array({"e", A, "", "Root"})}), std::nullopt},
      {"63 digits", json::array({json::array({"e", A.substr(1), "", "root"})}), std::nullopt},
      {"no marker", json::array({json::array({"e", A, ""})}), std::nullopt},
      {"relay hint not read", json::array({json::array({"e", A, 5, "root", "extra"})}), A},
      {"not a string id", json::array({json::array({"e", 5, "", "root"})}), std::nullopt},
      {"upper case kept", json::array({json::array({"e", upper, "", "root"})}), upper},
      {"other tag names", json::array({json::array({"q", A, "", "root"})}), std::nullopt},
      {"not an array", json::object(), std::nullopt},
      {"null", json(nullptr), std::nullopt},
  };
  // Streaming c.name names the failing case in the gtest message.
  for (const auto& c : cases) EXPECT_EQ(find_root_from_tags(c.tags), c.root) << c.name;
}

// Only "p" tags whose second element is a string that parses as a public key are kept. Upper-case
// hex comes back lowered (k2_upper yields k2), and repeats stay in tag order. Input with no tags,
// non-array tags, or a top-level array gives an empty list.
TEST(MessagesMemberPubkeys, ValidKeysInTagOrder) {
  // Generated keys are real public keys, so they pass the key check that arbitrary literal hex
  // like 64 'z' or 64 'f' fails.
  const std::string k1 = nostr::Keys::generate().public_key().to_hex();
  const std::string k2 = nostr::Keys::generate().public_key().to_hex();
  std::string k2_upper = k2;
  // Casting to unsigned char before std::toupper avoids undefined behaviour for negative char
  // values.
  for (auto& c : k2_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json event = {{"tags", json::array({
                             json::array({"d", "chan"}),
                             json::array({"p"}),                       // no key
                             json::array({"p", k1, "", "owner"}),      // extra elements count
                             json::array({"p", std::string(64, 'z')}),  // not hex
                             json::array({"p", std::string(64, 'f')}),  // beyond the field
                             json::array({"p", k2_upper}),
                             json::array({"p", 7}),
                             json::array({"p", k1}),  // repeated key repeats
                         })}};
  EXPECT_EQ(parse_member_pubkeys(event), (std::vector<std::string>{k1, k2, k1}));
  EXPECT_TRUE(parse_member_pubkeys(json::object()).empty());
  EXPECT_TRUE(parse_member_pubkeys(json{{"tags", "x"}}).empty());
  EXPECT_TRUE(parse_member_pubkeys(json::array()).empty());
}

// Stores content the way a relay holds it: as a string. A JSON string is kept verbatim, so "not
// json" stays unparseable. Any other value is serialised with dump().
json profile(const std::string& pubkey, const json& content) {
  return {{"pubkey", pubkey}, {"content", content.is_string() ? content.get<std::string>() : content.dump()}};
}

// The query must equal a whole display_name or name after ASCII case folding. Each match yields
// (pubkey, label), where the label is display_name if present and name otherwise. Repeated pairs
// collapse, and results sort by pubkey, then label.
TEST(MessagesMatchProfiles, WholeNameAsciiFolded) {
  const std::string c(64, 'c');
  std::vector<json> profiles = {
      profile(B, {{"display_name", "Kestrel"}}),
      profile(A, {{"name", "KESTREL"}}),
      profile(c, {{"display_name", "Kestrel Vane"}}),
      profile(c, {{"display_name", "Wren"}, {"name", "kestrel"}}),
      profile(A, {{"name", "KESTREL"}}),  // the same pair again
      profile(B, json("not json")),
      json{{"pubkey", 5}, {"content", R"({"name":"kestrel"})"}},
      json{{"pubkey", B}},
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Trace: B matches by display_name and A by name. c's "Kestrel Vane" fails because it is not the
  // whole name, but c's other profile matches by name and is labelled "Wren". The repeated A pair,
  // the unparseable content, the numeric pubkey and the missing content add nothing.
  EXPECT_EQ(match_profiles_by_name(profiles, "kestrel"), (Pairs{{A, "KESTREL"}, {B, "Kestrel"}, {c, "Wren"}}));
  EXPECT_EQ(match_profiles_by_name(profiles, "KeStReL"), match_profiles_by_name(profiles, "kestrel"));
  // A prefix of the name is not a match.
  EXPECT_TRUE(match_profiles_by_name(profiles, "kestre").empty());

  // One key with two display names gives two matches; sorting by label.
  std::vector<json> twice = {profile(A, {{"display_name", "Zed"}, {"name", "x"}}),
                             profile(A, {{"display_name", "Ann"}, {"name", "x"}})};
  // Both entries share pubkey A, so the label decides the order: "Ann" before "Zed".
  EXPECT_EQ(match_profiles_by_name(twice, "x"), (Pairs{{A, "Ann"}, {A, "Zed"}}));

  // The empty name matches profiles missing either name.
  std::vector<json> partial = {profile(A, {{"display_name", "Ann"}}), profile(B, {{"display_name", "Bo"}, {"name", "b"}})};
  // A has no name, which counts as an empty name and matches "". B has both names non-empty, so it
  // drops out.
  EXPECT_EQ(match_profiles_by_name(partial, ""), (Pairs{{A, "Ann"}}));
  // Non-ASCII letters are not folded.
  EXPECT_TRUE(match_profiles_by_name({profile(A, {{"name", "ÉLAN"}})}, "élan").empty());
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::messages
