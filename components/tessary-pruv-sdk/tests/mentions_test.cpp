/*
 * Table-driven checks of the mention helpers: removal of backtick code spans and fenced blocks,
 * extraction of nostr: npub URIs into hex keys, @-mention extraction against a list of known
 * display names, and capped merging of mention lists. Each key is built from 32 copies of one seed
 * byte, so an npub and its expected hex form always come from the same seed. A failing case prints
 * its input.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "nostr/hex.hpp"
#include "nostr/nip19.hpp"
#include "tessary_pruv_sdk/mentions.hpp"

using namespace tessary_pruv_sdk::mentions;

namespace {

// A 32-byte key in which every byte is b, so seeds 1 and 2 give two distinct keys.
std::vector<std::uint8_t> key_bytes(std::uint8_t b) { return std::vector<std::uint8_t>(32, b); }
// Bech32-encodes the seed key with the npub prefix; the extractor must decode this text back to
// hex_of of the same seed.
std::string npub_of(std::uint8_t b) { return nostr::nip19::bech32_encode("npub", key_bytes(b)); }
std::string hex_of(std::uint8_t b) { return nostr::to_hex(key_bytes(b)); }
// Uppercases byte by byte. The unsigned char cast keeps bytes above 0x7F from reaching toupper as
// negative values, which would be undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Each stripped span or fenced block becomes a single space. A fence also takes the line feed that
// follows it, and a single backtick left unclosed on its line stays as it is.
TEST(MentionsTest, StripCodeRegions) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"use `@alice` here", "use   here"},
      {"before\n```cpp\n@bob\ncode\n```\nafter", "before\n after"},
      {"x\n  ```\n@a\n\t```\ny", "x\n   y"},            // indented fences count
      {"text ```a``` more", "text     more"},  // not a fence: three inline spans
      {"x\n```\nnever closed @a", "x\n "},             // runs to the end
      {"x\n```\ncode\n```", "x\n "},                   // closing fence without line feed
      {"x\n```\na ``` b\n```\nz", "x\n z"},            // inner fence after text is passed over
      {"``code``", " code "},
      {"lone ` tick", "lone ` tick"},
      {"a `b\nc` d", "a `b\nc` d"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_code_regions(c.in), c.out) << c.in;
}

// The corrupted URIs must yield no key. A valid URI after a bad one is still found, and a repeated
// key is reported once in first-seen order.
TEST(MentionsTest, ExtractNostrUris) {
  const std::string a = npub_of(1);
  const std::string b = npub_of(2);
  std::string bad_checksum = a;
  // Swapping the final character between 'q' and 'p' always changes it, so the bech32 checksum no
  // longer matches.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  std::string bad_char = a;
  bad_char[20] = '-';
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"hi nostr:" + a + " and nostr:" + b + "!", {hex_of(1), hex_of(2)}},
      {"nostr:" + a + " nostr:" + a, {hex_of(1)}},
      {"nostr:npub1" + upper(a.substr(5)) + "xyz", {hex_of(1)}},  // body case folded, tail ignored
      {"nostr:" + upper(a), {}},                                  // NPUB1 prefix not found
      {"nostr:" + bad_checksum, {}},
      {"nostr:" + bad_char, {}},
      {"nostr:" + a.substr(0, 62), {}},  // too short
      {"nostr:" + a.substr(0, 62) + "\xc3\xa9", {}},
      {"nostr:" + bad_char + " nostr:" + b, {hex_of(2)}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_nostr_uris(c.text), c.keys) << c.text;
}

TEST(MentionsTest, ExtractAtMentions) {
  const std::vector<std::string> known = {"ann", "ann lee", "alice smith", "alice"};
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"@Ann Lee!", {"ann lee"}},
      {"@Ann Leeds", {"ann"}},
      {"hey @Alice Smith, and @alice", {"alice smith", "alice"}},
      {"mail me@alice.com", {}},
      {"@alice, (@bob)", {"alice"}},
      {"@Bob.", {"bob."}},
      {"@Carol_9-x's", {"carol_9-x"}},
      {"@annie", {"annie"}},
      {"@ann's", {"ann"}},  // no known match ("'"), the run stops at "'"
      {"end @", {}},
      {"@ alone", {}},
      {"@zed @ZED\t@zed", {"zed"}},
      {"", {}},
      {"no at sign", {}},
      {"\xc3\xa9@x @\xc3\xa9", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_at_mentions_with_known(c.text, known), c.names) << c.text;
}

// merge_mentions appends keys that are not already present until the list reaches the cap. It
// never trims a list that is already over the cap.
TEST(MentionsTest, MergeMentionsCap) {
  auto keys = [](int from, int count) {
    std::vector<std::string> v;
    for (int i = from; i < from + count; ++i) v.push_back(std::to_string(i));
    return v;
  };
  // 45 existing keys leave room for 5, so keys "100" to "104" are added, and list[45] is "100".
  auto list = keys(0, 45);
  merge_mentions(list, keys(100, 10), 50);
  EXPECT_EQ(list.size(), 50u);
  EXPECT_EQ(list[45], "100");
  EXPECT_EQ(list.back(), "104");

  // 60 entries already exceed the cap of 50, so nothing is added and nothing is removed.
  auto full = keys(0, 60);
  merge_mentions(full, keys(100, 10), 50);
  EXPECT_EQ(full, keys(0, 60));

  std::vector<std::string> small = {"a"};
  merge_mentions(small, {"a", "b", "b", "c"}, 50);
  EXPECT_EQ(small, (std::vector<std::string>{"a", "b", "c"}));
}
