/*
 * Tests a JSON-to-struct reader in which each field is registered by a chained `required`,
 * `optional` or `defaulted` call, and `finish` returns the struct or a single reason string.
 * `Options` decide whether unknown members are ignored or refused, and whether an array can fill
 * the fields by position in registration order. The tests fix the exact reason text for each kind
 * of misfit and which misfit wins when several occur. They also cover null versus absent members,
 * the edges of integer ranges and how long strings are shortened in reasons.
 */
#include <gtest/gtest.h>

#include "platform/records.hpp"

namespace {

using platform::json;
using platform::records::Options;
using platform::records::Reader;
using platform::records::Result;
using platform::records::Unknown;

// A nested record that also reads by position and refuses extra members.
struct Item {
  std::string text;
  bool done = false;
  static Result<Item> read(const json& v) {
    Item item;
    Reader r(v, "Item", {.unknown = Unknown::refuse, .positional = true});
    // Registration order gives the positions, so `["a", false]` sets `text` then `done`, and a
    // one-element array leaves `done` at its default.
    r.required("text", item.text).defaulted("done", item.done);
    return r.finish(std::move(item));
  }
};

struct Args {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<std::uint64_t> timeout_ms;
  // A `uint8_t` target makes 256 out of range while 255 fits.
  std::optional<std::uint8_t> count;
  std::vector<std::string> tags;
  bool all = false;
  std::vector<Item> items;
  // A `json` field takes any value, and when absent it stays null.
  json extra;
};

// By default unknown members are ignored, which is why `"other":[1]` passes in the
// `NullAbsentAndDefaults` test.
Result<Args> read_args(const json& v, Unknown unknown = Unknown::ignore) {
  Args a;
  Reader r(v, "Args", {.unknown = unknown});
  // The chain order is also the order of names in the "expected one of" lists.
  r.required("command", a.command)
      .optional("workdir", a.workdir)
      .optional("timeout_ms", a.timeout_ms)
      .optional("count", a.count)
      .defaulted("tags", a.tags)
      .defaulted("all", a.all)
      .defaulted("items", a.items)
      .defaulted("extra", a.extra);
  return r.finish(std::move(a));
}

TEST(Records, ReasonsForEachKindOfMisfit) {
  struct Case {
    const char* input;
    const char* reason;
  };
  // Floats are refused for integer fields even when integral, such as 10.0, and a negative number
  // is an invalid value rather than an invalid type. In the last two cases "count" sorts before
  // "timeout_ms" and "all" before "tags", so those reasons win, and the missing `command` goes
  // unreported because other members misfit.
  const Case cases[] = {
      {R"(null)", "invalid type: null, expected struct Args"},
      {R"([1])", "invalid type: sequence, expected struct Args"},
      {R"("x")", R"(invalid type: string "x", expected struct Args)"},
      {R"({})", "missing field `command`"},
      {R"({"command":null})", "invalid type: null, expected a string"},
      {R"({"command":5})", "invalid type: integer `5`, expected a string"},
      {R"({"command":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"command":"ls","timeout_ms":"10"})", R"(invalid type: string "10", expected u64)"},
      {R"({"command":"ls","timeout_ms":10.0})", "invalid type: floating point `10.0`, expected u64"},
      {R"({"command":"ls","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"command":"ls","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"command":"ls","count":256})", "invalid value: integer `256`, expected u8"},
      {R"({"command":"ls","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"command":"ls","tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"command":"ls","all":null})", "invalid type: null, expected a boolean"},
      {R"({"command":"ls","items":[{"done":true}]})", "missing field `text`"},
      {R"({"command":"ls","items":[{"text":"a","state":1}]})",
       "unknown field `state`, expected `text` or `done`"},
      {R"({"command":"ls","items":[["a",false,1]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"command":"ls","items":[[]]})", "invalid length 0, expected struct Item with 2 elements"},
      {R"({"command":"ls","items":[{}]})", "missing field `text`"},
      {R"({"command":"ls","items":[7]})", "invalid type: integer `7`, expected struct Item"},
      // Of several bad members the one whose name sorts first is reported;
      // a missing field only when every present member fits.
      {R"({"timeout_ms":"x","count":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"tags":[1],"all":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = read_args(json::parse(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.reason) << c.input;
  }
}

TEST(Records, NullAbsentAndDefaults) {
  // A null optional reads as empty, just as an absent one does.
  auto a = read_args(json::parse(
      R"({"command":"ls","workdir":null,"timeout_ms":null,"items":[["x",true],["y"]],"other":[1]})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->command, "ls");
  EXPECT_FALSE(a->workdir);
  EXPECT_FALSE(a->timeout_ms);
  EXPECT_FALSE(a->all);
  ASSERT_EQ(a->items.size(), 2u);
  EXPECT_TRUE(a->items[0].done);
  EXPECT_EQ(a->items[1].text, "y");
  EXPECT_FALSE(a->items[1].done);
  EXPECT_TRUE(a->extra.is_null());

  // UINT64_MAX and 255 sit at the top of their ranges and are accepted, and an empty string
  // satisfies a required string.
  auto b = read_args(json::parse(
      R"({"command":"","timeout_ms":18446744073709551615,"count":255,"extra":{"k":[]}})"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b->timeout_ms, UINT64_MAX);
  EXPECT_EQ(*b->count, 255);
  EXPECT_EQ(b->extra, json::parse(R"({"k":[]})"));
}

TEST(Records, RefusingRecordsNameTheFirstUnknownMember) {
  struct Case {
    const char* input;
    const char* reason;
  };
  // Under refuse, unknown and misfitting members are ordered by name together: "a" comes before
  // "count", so the unknown member is reported, while "count" comes before "zz", so the value
  // error wins.
  const Case cases[] = {
      {R"({"command":"ls","zz":1})",
       "unknown field `zz`, expected one of `command`, `workdir`, `timeout_ms`, `count`, `tags`, "
       "`all`, `items`, `extra`"},
      // The unknown "a" sorts before the bad "count"; "zz" after it.
      {R"({"command":"ls","a":1,"count":-1})", "unknown field `a`, expected one of `command`, "
                                               "`workdir`, `timeout_ms`, `count`, `tags`, `all`, "
                                               "`items`, `extra`"},
      {R"({"command":"ls","zz":1,"count":-1})", "invalid value: integer `-1`, expected u8"},
      // An unknown member is reported before a missing field.
      {R"({"b":1})", "unknown field `b`, expected one of `command`, `workdir`, `timeout_ms`, "
                     "`count`, `tags`, `all`, `items`, `extra`"},
  };
  for (const auto& c : cases) {
    auto r = read_args(json::parse(c.input), Unknown::refuse);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.reason) << c.input;
  }

  // A record with no fields accepts an empty object but names any member as unknown with "there
  // are no fields".
  struct Empty {};
  auto read_empty = [](const json& v) {
    Reader r(v, "Empty", {.unknown = Unknown::refuse});
    return r.finish(Empty{});
  };
  EXPECT_TRUE(read_empty(json::object()));
  EXPECT_EQ(read_empty(json::parse(R"({"x":1})")).error(), "unknown field `x`, there are no fields");
}

TEST(Records, LongStringsAreCutInReasons) {
  std::string long_text(100, 'a');
  long_text[63] = '\xc3';  // a two-byte character across the cut stays whole
  long_text[64] = '\xa9';
  auto r = read_args(json{{"command", "ls"}, {"count", long_text}});
  ASSERT_FALSE(r);
  // The reason keeps only the 63 bytes before the two-byte character and then adds "…".
  EXPECT_EQ(r.error(), "invalid type: string \"" + std::string(63, 'a') + "…\", expected u8");
}

}  // namespace
