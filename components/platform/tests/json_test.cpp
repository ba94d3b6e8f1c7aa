#include <gtest/gtest.h>

#include "platform/json.hpp"

using platform::parse_strict;

TEST(Json, StrictReaderRefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", R"(duplicate key: "a")"},
      {R"({"x":{"a":1,"a":1}})", R"(duplicate key: "a")"},
      {R"([{"a":1},{"a":1}])", ""},  // the same key in sibling objects is fine
      {R"({"a":{"b":1},"b":1})", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The lenient reader keeps the last value.
  EXPECT_EQ((*platform::parse(R"({"a":1,"a":2})"))["a"], 2);
}

TEST(Json, BoundsAndBadInput) {
  EXPECT_FALSE(parse_strict(std::string(200, '[') + std::string(200, ']')));
  EXPECT_TRUE(parse_strict(std::string(100, '[') + std::string(100, ']')));
  EXPECT_FALSE(parse_strict("{\"a\":1", {.max_bytes = 3}));
  EXPECT_FALSE(parse_strict("\"\xff\""));  // ill-formed UTF-8 is refused
  EXPECT_FALSE(parse_strict("{} trailing"));
  auto r = parse_strict("{");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("[json.exception"), std::string::npos);
}

// The whole text is read, not up to its first NUL byte: a second document or
// garbage hidden behind a NUL must not pass as part of the first.
TEST(Json, EveryReaderRefusesANulByteAnywhere) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "{\"a\":1}\0{\"a\":2}"s, "[]\0garbage"s, "1\0"s, "\0"s, " \0[]"s, "[1,\0 2]"s,
  };
  for (const auto& text : texts) {
    for (auto* reader : {+[](std::string_view t) { return parse_strict(t).has_value(); },
                         +[](std::string_view t) { return platform::parse(t).has_value(); },
                         +[](std::string_view t) { return platform::parse_strict_ordered(t).has_value(); }})
      EXPECT_FALSE(reader(text)) << testing::PrintToString(text);
  }
  auto r = parse_strict("[]\0x"s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NUL byte in JSON text at offset 2");
}

TEST(Json, DumpIsCompactSortedAndUnescaped) {
  platform::json j = {{"b", "é — ✓"}, {"a", 1}};
  EXPECT_EQ(platform::dump(j), R"({"a":1,"b":"é — ✓"})");
  platform::ordered_json o;
  o["b"] = 1;
  o["a"] = 2;
  EXPECT_EQ(platform::dump(o), R"({"b":1,"a":2})");
  // Broken UTF-8 in a string is replaced, never thrown.
  EXPECT_EQ(platform::dump(platform::json("\xff")), "\"\xEF\xBF\xBD\"");
}
