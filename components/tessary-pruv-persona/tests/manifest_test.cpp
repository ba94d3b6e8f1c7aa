/*
 * Tests parse_manifest against tables of manifest texts. One loop checks for success or for the
 * exact missing-field message. Another requires every case to fail as a JSON reader error with a
 * fixed prefix. The rest check message details, that values are kept as written, and how to_json
 * renders BehavioralDefaults. Most texts are built by with(), so only the part under test varies.
 */
#include <gtest/gtest.h>

#include "tessary_pruv_persona/manifest.hpp"

namespace tessary_pruv_persona {
namespace {

struct ManifestCase {
  const char* label;
  std::string text;
  // Expected error line, or empty for success.
  std::string error;
};

// The three fields every manifest needs; with() places them first.
constexpr const char* kBase = R"("id":"p","name":"P","version":"1")";

std::string with(const std::string& extra) {
  // Example: with of "x":1 gives {"id":"p","name":"P","version":"1","x":1}, and an empty extra
  // adds no comma.
  return std::string("{") + kBase + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(Manifest, ErrorsAndAcceptedForms) {
  // Field presence is checked before blankness: the second case has a blank id but no version, and
  // version is what gets reported. The cases expect blankness to cover a Unicode space as well as
  // a tab.
  const ManifestCase cases[] = {
      {"empty object", "{}", "missing required field: id"},
      {"presence before blankness", R"({"id":"  ","name":"N"})", "missing required field: version"},
      {"blank id", R"({"id":"  ","name":"N","version":"1"})", "missing required field: id (empty)"},
      {"blank name (unicode space)", "{\"id\":\"x\",\"name\":\"\xE3\x80\x80\",\"version\":\"1\"}",
       "missing required field: name (empty)"},
      {"blank version", R"({"id":"x","name":"N","version":"\t"})",
       "missing required field: version (empty)"},
      {"null id counts as absent", R"({"id":null,"name":"N","version":"1"})",
       "missing required field: id"},
      {"unknown keys skipped", with(R"("$schema":"s","repository":{"a":[1]},"x":null)"), ""},
      {"repeated key inside a skipped value", with(R"("repository":{"a":1,"a":[{"b":1,"b":2}]})"), ""},
      {"defaults null", with(R"("defaults":null,"engines":null)"), ""},
      {"respond_to alone", with(R"("defaults":{"respond_to":{}})"), ""},
      {"extra key in defaults", with(R"("defaults":{"colour":1})"), ""},
      {"temperature integer", with(R"("defaults":{"temperature":1})"), ""},
      {"max tokens at the top of u64", with(R"("defaults":{"max_context_tokens":18446744073709551615})"), ""},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.error.empty()) {
      // The label and any error message are streamed so that a failing case names itself.
      EXPECT_TRUE(m.has_value()) << c.label << ": " << (m ? "" : m.error().message());
    } else {
      // ASSERT ends the whole test at the first case that succeeds unexpectedly, because the error
      // is read next.
      ASSERT_FALSE(m.has_value()) << c.label;
      EXPECT_EQ(m.error().message(), c.error) << c.label;
    }
  }
}

TEST(Manifest, JsonErrorsAreReaderErrors) {
  // Every case here must fail as a Json error: wrong types, nulls where values are required,
  // numbers outside u64, duplicate keys at any level, trailing text, comments, a byte-order mark,
  // deep nesting and a non-object root.
  const std::pair<const char*, std::string> cases[] = {
      {"version as number", R"({"id":"p","name":"P","version":1})"},
      {"keywords null", with(R"("keywords":null)")},
      {"personas not strings", with(R"("personas":["a.md",2])")},
      {"max tokens negative", with(R"("defaults":{"max_context_tokens":-1})")},
      {"max tokens fraction", with(R"("defaults":{"max_context_tokens":1.5})")},
      {"max tokens exponent", with(R"("defaults":{"max_context_tokens":1e3})")},
      {"max tokens beyond u64", with(R"("defaults":{"max_context_tokens":18446744073709551616})")},
      {"boolean as string", with(R"("defaults":{"thread_replies":"true"})")},
      {"trigger keywords null", with(R"("defaults":{"triggers":{"keywords":null}})")},
      {"triggers not object", with(R"("defaults":{"triggers":[true]})")},
      {"byte-order mark", "\xEF\xBB\xBF" + with("")},
      {"trailing text", with("") + " x"},
      {"text behind a NUL", with("") + std::string("\0{", 2)},
      {"comment", "{/* c */" + std::string(kBase) + "}"},
      {"trailing comma", with("") + ","},
      {"duplicate key", R"({"id":"p","id":"q","name":"P","version":"1"})"},
      {"duplicate in engines", with(R"("engines":{"tessarypruv":"1","tessarypruv":"2"})")},
      {"duplicate in defaults", with(R"("defaults":{"model":"a","model":"b"})")},
      {"duplicate in triggers", with(R"("defaults":{"respond_to":{"mentions":true,"mentions":false}})")},
      {"too deep", with(R"("x":)" + std::string(200, '[') + std::string(200, ']'))},
      {"top level array", R"(["p","P","1"])"},
      {"invalid UTF-8", "{\"id\":\"\xC3\x28\",\"name\":\"P\",\"version\":\"1\"}"},
      {"form feed is no white space", "\f" + with("")},
  };
  for (const auto& [label, text] : cases) {
    auto m = parse_manifest(text);
    ASSERT_FALSE(m.has_value()) << label;
    EXPECT_EQ(m.error().kind, ManifestError::Kind::Json) << label;
    EXPECT_TRUE(m.error().message().starts_with("failed to parse JSON: ")) << label;
  }
}

TEST(Manifest, MessagesNameTheProblem) {
  auto version = parse_manifest(R"({"id":"p","name":"P","version":1})");
  ASSERT_FALSE(version);
  EXPECT_NE(version.error().detail.find("expected a string"), std::string::npos);
  EXPECT_NE(version.error().detail.find("struct RawManifest"), std::string::npos);
  // triggers and respond_to together are reported as a duplicate triggers key, so the two
  // spellings fill one field.
  auto both = parse_manifest(with(R"("defaults":{"triggers":{},"respond_to":{}})"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "failed to parse JSON: duplicate key: \"triggers\"");
  auto syntax = parse_manifest("{\n  \"id\": x}");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().detail.find("line 2"), std::string::npos) << syntax.error().detail;
  auto trig = parse_manifest(with(R"("defaults":{"triggers":{"mentions":"yes"}})"));
  ASSERT_FALSE(trig);
  EXPECT_NE(trig.error().detail.find("struct RespondTo"), std::string::npos);
}

TEST(Manifest, ValuesStandAsWritten) {
  // Nothing is trimmed, sorted or deduplicated. An engines member other than tessarypruv may have
  // any type, and a null description counts as absent.
  auto m = parse_manifest(R"({"id":" pack ","name":"P","version":"1","keywords":["b","a","b"],
    "personas":["x.md","x.md"],"pack_instructions":"i.md","mcp_config":"m.json",
    "hooks_config":"h.json","engines":{"tessarypruv":"1","other":2},"description":null})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, " pack ");
  EXPECT_EQ(m->keywords, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(m->personas, (std::vector<std::string>{"x.md", "x.md"}));
  EXPECT_EQ(m->pack_instructions, "i.md");
  EXPECT_EQ(m->mcp_config, "m.json");
  EXPECT_EQ(m->hooks_config, "h.json");
  ASSERT_TRUE(m->engines);
  EXPECT_EQ(m->engines->tessarypruv, "1");
  EXPECT_FALSE(m->description);
  EXPECT_FALSE(m->defaults);

  // Without a personas key the list is empty rather than an error.
  auto none = parse_manifest(with(""));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->personas.empty());
}

TEST(Manifest, DefaultsJsonForm) {
  // The expected output lists keys in alphabetical order, always includes triggers.keywords,
  // writes respond_to under triggers, drops unknown keys and a null model, and writes temperature
  // 1 as 1.0.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model":"m","thread_replies":false})", R"({"model":"m","thread_replies":false})"},
      {R"({"triggers":{}})", R"({"triggers":{"keywords":[]}})"},
      {R"({"respond_to":{"mentions":false,"all_messages":true,"x":1}})",
       R"({"triggers":{"all_messages":true,"keywords":[],"mentions":false}})"},
      {R"({"temperature":1,"max_context_tokens":0,"subscribe":[],"broadcast_replies":true,"model":null})",
       R"({"broadcast_replies":true,"max_context_tokens":0,"subscribe":[],"temperature":1.0})"},
      {R"({})", R"({})"},
  };
  for (const auto& [defaults, expected] : cases) {
    auto m = parse_manifest(with("\"defaults\":" + defaults));
    ASSERT_TRUE(m) << defaults << ": " << m.error().message();
    ASSERT_TRUE(m->defaults) << defaults;
    EXPECT_EQ(platform::dump(to_json(*m->defaults)), expected) << defaults;
  }
  auto t = parse_manifest(with(R"("defaults":{"temperature":1})"));
  ASSERT_TRUE(t);
  // An integer temperature is stored as a floating point value.
  EXPECT_TRUE(to_json(*t->defaults)["temperature"].is_number_float());
  // NaN has no JSON form and is expected to be written as null.
  BehavioralDefaults nan_temperature;
  nan_temperature.temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(platform::dump(to_json(nan_temperature)), R"({"temperature":null})");
}

}  // namespace
}  // namespace tessary_pruv_persona
