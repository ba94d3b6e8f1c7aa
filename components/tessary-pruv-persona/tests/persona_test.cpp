/*
 * Tests the persona file parser. split_frontmatter finds the header between --- lines, and
 * parse_persona_md applies size limits, strict YAML decoding, required-field checks and bounds on
 * YAML alias expansion. Most tests are tables that pair an input text with the expected result or
 * error message, and failures are labeled by row. The cases establish an order: delimiters first,
 * then the frontmatter size limit, then the body size limit, then YAML and the field checks.
 * to_json is checked for which optional fields it leaves out.
 */
#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "tessary_pruv_persona/persona.hpp"

namespace tessary_pruv_persona::persona {
namespace {

using persona_test::persona_md;

TEST(SplitFrontmatter, Layouts) {
  struct Case {
    const char* label;
    std::string text;
    bool ok;
    std::string frontmatter;
    std::string body;
  };
  // The opening must be exactly "---" at the first byte, followed by a line ending. The closing is
  // a line of exactly "---", ended by a newline, CRLF, end of text, or a carriage return that
  // stays in the body. With CRLF the frontmatter keeps its last \r ("a: 1\r"). At least one line
  // break must separate the two delimiters, so "---\n\n---" gives empty frontmatter while
  // "---\n---" fails.
  const Case cases[] = {
      {"plain", "---\na: 1\n---\nbody\n", true, "a: 1", "body\n"},
      {"crlf throughout", "---\r\na: 1\r\n---\r\nbody\r\n", true, "a: 1\r", "body\r\n"},
      {"ends after closing", "---\na: 1\n---", true, "a: 1", ""},
      {"lone carriage return", "---\na: 1\n---\rrest", true, "a: 1", "\rrest"},
      {"four hyphens do not close", "---\na: 1\n----\nb: 2\n---\nbody", true, "a: 1\n----\nb: 2",
       "body"},
      {"hyphens and text do not close", "---\na: 1\n--- x\n---\n", true, "a: 1\n--- x", ""},
      {"body keeps further delimiters", "---\na: 1\n---\nx\n---\ny", true, "a: 1", "x\n---\ny"},
      {"one empty line between", "---\n\n---\nbody", true, "", "body"},
      {"byte-order mark", "\xEF\xBB\xBF---\na: 1\n---\n", false, "", ""},
      {"blank line first", "\n---\na: 1\n---\n", false, "", ""},
      {"space first", " ---\na: 1\n---\n", false, "", ""},
      {"four hyphens open", "----\na: 1\n---\n", false, "", ""},
      {"hyphens and space open", "--- \na: 1\n---\n", false, "", ""},
      {"only opening and closing", "---\n---\nbody", false, "", ""},
      {"no closing", "---\na: 1\n", false, "", ""},
      {"three bytes", "---", false, "", ""},
      {"four bytes with cr", "---\r", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const auto& c : cases) {
    auto split = split_frontmatter(c.text);
    ASSERT_EQ(split.has_value(), c.ok) << c.label;
    if (!c.ok) {
      EXPECT_EQ(split.error().message(), "missing `---` frontmatter delimiters") << c.label;
      continue;
    }
    EXPECT_EQ(split->frontmatter, c.frontmatter) << c.label;
    EXPECT_EQ(split->body, c.body) << c.label;
    // Views into the input, not copies.
    EXPECT_GE(split->body.data(), c.text.data()) << c.label;
  }
}

TEST(ParsePersona, SizeLimitsComeBeforeYaml) {
  // "x: " plus filler makes invalid YAML of the wanted size; the size test
  // must decide before the YAML reader runs.
  auto frontmatter_of = [](std::size_t size) { return std::string(size, '#'); };
  auto text = [](const std::string& fm, std::size_t body) {
    return "---\n" + fm + "\n---\n" + std::string(body, 'b');
  };
  auto at_limit = parse_persona_md(text(frontmatter_of(MAX_FRONTMATTER_BYTES), 0));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().kind, PersonaError::Kind::Yaml);  // passed the size test
  auto over = parse_persona_md(text(frontmatter_of(MAX_FRONTMATTER_BYTES + 1), 0));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "frontmatter exceeds 1048576 bytes");
  // With both parts over their limits, the frontmatter limit is reported first.
  auto both = parse_persona_md(text(frontmatter_of(MAX_FRONTMATTER_BYTES + 1), MAX_BODY_BYTES + 1));
  EXPECT_EQ(both.error().kind, PersonaError::Kind::FrontmatterTooLarge);

  const std::string valid_fm = "name: n\ndisplay_name: d\ndescription: x";
  // A body of exactly MAX_BODY_BYTES is accepted and kept whole as the prompt.
  auto body_at_limit = parse_persona_md(text(valid_fm, MAX_BODY_BYTES));
  ASSERT_TRUE(body_at_limit) << body_at_limit.error().message();
  EXPECT_EQ(body_at_limit->prompt.size(), MAX_BODY_BYTES);
  auto body_over = parse_persona_md(text(valid_fm, MAX_BODY_BYTES + 1));
  ASSERT_FALSE(body_over);
  EXPECT_EQ(body_over.error().message(), "body exceeds 262144 bytes");
}

TEST(ParsePersona, ErrorTable) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // whole line, or a prefix ending in "..." for YAML errors
    std::string mentions = "";  // a word the YAML message must contain
  };
  const std::string yaml = "failed to parse YAML frontmatter: ";
  // A null name counts as missing, and every field is checked for presence before any is checked
  // for blankness. respond_to is refused beside triggers as a duplicate of it. Booleans accept
  // only true and false, and an explicit null or ~ is refused for the list fields.
  const Case cases[] = {
      {"name null and display_name missing", "---\nname: ~\ndescription: x\n---\n",
       "missing required field: name"},
      {"display_name missing", "---\nname: a\ndescription: x\n---\n",
       "missing required field: display_name"},
      {"description missing", "---\nname: a\ndisplay_name: b\n---\n",
       "missing required field: description"},
      {"presence before blankness", "---\nname: '  '\ndisplay_name: b\n---\n",
       "missing required field: description"},
      {"blank name", "---\nname: '  '\ndisplay_name: b\ndescription: c\n---\n",
       "missing required field: name (empty)"},
      {"blank description", "---\nname: a\ndisplay_name: b\ndescription: \"\\t\"\n---\n",
       "missing required field: description (empty)"},
      {"empty front matter", "---\n\n---\nbody", yaml},
      {"front matter not a mapping", "---\n- a\n---\n", yaml, "struct Frontmatter"},
      {"unknown key", persona_md("a", "color: red\n"), yaml, "`color`"},
      {"hooks unknown key", persona_md("a", "hooks:\n  on_boot: x\n"), yaml, "`on_boot`"},
      {"duplicate key", persona_md("a", "model: x\nmodel: y\n"), yaml, "duplicate field `model`"},
      {"triggers and respond_to", persona_md("a", "triggers: {}\nrespond_to: {}\n"), yaml,
       "duplicate field `triggers`"},
      {"negative max tokens", persona_md("a", "max_context_tokens: -5\n"), yaml, "u64"},
      {"fractional max tokens", persona_md("a", "max_context_tokens: 1.5\n"), yaml, "u64"},
      {"quoted boolean", persona_md("a", "thread_replies: 'true'\n"), yaml, "boolean"},
      {"yes is no boolean", persona_md("a", "thread_replies: yes\n"), yaml, "boolean"},
      {"quoted temperature", persona_md("a", "temperature: '0.5'\n"), yaml, "f64"},
      {"skills null word", persona_md("a", "skills: null\n"), yaml, "sequence"},
      {"mcp_servers tilde", persona_md("a", "mcp_servers: ~\n"), yaml, "sequence"},
      {"mcp entry without command", persona_md("a", "mcp_servers:\n  - name: db\n"), yaml,
       "missing field `command`"},
      {"mcp entry without name", persona_md("a", "mcp_servers:\n  - command: x\n"), yaml,
       "missing field `name`"},
      {"mcp entry duplicate key", persona_md("a", "mcp_servers:\n  - {name: a, name: b, command: c}\n"),
       yaml, "duplicate field `name`"},
      {"text given a mapping", persona_md("a", "model: {x: 1}\n"), yaml, "expected a string"},
      {"syntax error", persona_md("a", "model: [x\n"), yaml, "line"},
      {"unknown alias", persona_md("a", "model: *nothing\n"), yaml, "anchor"},
      {"two documents", "---\nname: a\n...\n--- b\n---\n", yaml, ""},
      {"deep nesting", persona_md("a", "skills: " + std::string(200, '[') + std::string(200, ']') + "\n"),
       yaml, "nesting"},
      {"unsupported tag", persona_md("a", "model: !custom x\n"), yaml, "tag"},
  };
  for (const auto& c : cases) {
    auto p = parse_persona_md(c.text);
    ASSERT_FALSE(p.has_value()) << c.label;
    std::string message = p.error().message();
    // YAML rows check only the error kind and whether mentions occurs. An empty mentions, as in
    // the two-documents row, always matches, because find of an empty string returns 0.
    if (c.error == yaml) {
      EXPECT_EQ(p.error().kind, PersonaError::Kind::Yaml) << c.label << ": " << message;
      EXPECT_NE(message.find(c.mentions), std::string::npos) << c.label << ": " << message;
    } else {
      EXPECT_EQ(message, c.error) << c.label;
    }
  }
}

TEST(ParsePersona, UnknownKeyMessageListsAcceptedKeys) {
  auto p = parse_persona_md(persona_md("a", "color: red\n"));
  ASSERT_FALSE(p);
  // detail carries the parser's text, listing every accepted top-level key in declaration order.
  EXPECT_NE(p.error().detail.find(
                "unknown field `color`, expected one of `name`, `display_name`, `avatar`, "
                "`description`, `version`, `author`, `skills`, `mcp_servers`, `subscribe`, "
                "`respond_to`, `triggers`, `model`, `runtime`, `temperature`, "
                "`max_context_tokens`, `thread_replies`, `broadcast_replies`, `hooks`"),
            std::string::npos)
      << p.error().detail;
  auto hooks = parse_persona_md(persona_md("a", "hooks: {on_boot: x}\n"));
  ASSERT_FALSE(hooks);
  EXPECT_NE(hooks.error().detail.find("expected one of `on_start`, `on_stop`, `on_message`"),
            std::string::npos);
}

TEST(ParsePersona, ScalarReadingRules) {
  // Non-text scalars are read as their written text (42, 1.0), and a quoted "null" stays text. ~,
  // null and NULL leave an optional unset, while '' gives an empty string. False and TRUE are
  // accepted as booleans. An empty value gives an empty list for skills and mcp_servers, although
  // ErrorTable shows an explicit null there is refused.
  auto p = parse_persona_md(
      "---\n"
      "name: 42\n"
      "display_name: \"null\"\n"
      "description: |\n  multi\n  line\n"
      "version: 1.0\n"
      "author: ~\n"
      "avatar: null\n"
      "model: NULL\n"
      "runtime: ''\n"
      "skills:\n"
      "mcp_servers:\n"
      "subscribe: ~\n"
      "temperature: 1\n"
      "max_context_tokens: 0\n"
      "thread_replies: False\n"
      "broadcast_replies: TRUE\n"
      "hooks: ~\n"
      "---\n");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "42");
  EXPECT_EQ(p->display_name, "null");
  EXPECT_EQ(p->description, "multi\nline\n");
  EXPECT_EQ(p->version, "1.0");
  EXPECT_FALSE(p->author);
  EXPECT_FALSE(p->avatar);
  EXPECT_FALSE(p->model);
  EXPECT_EQ(p->runtime, "");
  EXPECT_TRUE(p->skills.empty());
  EXPECT_TRUE(p->mcp_servers.empty());
  EXPECT_FALSE(p->subscribe);
  EXPECT_EQ(p->temperature, 1.0);
  EXPECT_EQ(p->max_context_tokens, 0u);
  EXPECT_EQ(p->thread_replies, false);
  EXPECT_EQ(p->broadcast_replies, true);
  EXPECT_FALSE(p->hooks);
  EXPECT_EQ(p->prompt, "");
}

TEST(ParsePersona, RecordsAndJsonForm) {
  // Unlike the top level, respond_to and mcp entries ignore unknown keys (extra, note). Duplicate
  // env keys keep the last value, while a duplicate name in an mcp entry fails. Numeric args
  // become text, an anchor can be reused across fields, and the largest u64 is accepted.
  auto p = parse_persona_md(persona_md("a",
                                       "respond_to:\n  mentions: false\n  extra: 1\n"
                                       "mcp_servers:\n"
                                       "  - name: db\n    command: run-db\n    note: skipped\n"
                                       "  - name: web\n    command: web\n    args: [a, 2]\n"
                                       "    env: {B: 1, A: x, A: y}\n"
                                       "hooks:\n  on_stop: bye\n"
                                       "skills: &s [x, y]\n"
                                       "subscribe: *s\n"
                                       "max_context_tokens: 18446744073709551615\n",
                                       "Prompt ---\n---\nmore\n"));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->triggers);
  EXPECT_EQ(p->triggers->mentions, false);
  EXPECT_EQ(p->subscribe, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p->max_context_tokens, UINT64_MAX);
  EXPECT_EQ(p->prompt, "Prompt ---\n---\nmore\n");
  // Unset optionals are left out of the JSON, but each mcp entry always carries args and env, even
  // when empty.
  EXPECT_EQ(platform::dump(to_json(*p)),
            R"({"description":"Desc","display_name":"D","hooks":{"on_stop":"bye"},)"
            R"("max_context_tokens":18446744073709551615,)"
            R"("mcp_servers":[{"args":[],"command":"run-db","env":{},"name":"db"},)"
            R"({"args":["a","2"],"command":"web","env":{"A":"y","B":"1"},"name":"web"}],)"
            R"("name":"a","prompt":"Prompt ---\n---\nmore\n","skills":["x","y"],)"
            R"("subscribe":["x","y"],"triggers":{"keywords":[],"mentions":false}})");

  auto minimal = parse_persona_md(persona_md("b", "", ""));
  ASSERT_TRUE(minimal);
  // Only the required fields, prompt, skills and mcp_servers appear when nothing optional is set.
  EXPECT_EQ(platform::dump(to_json(*minimal)),
            R"({"description":"Desc","display_name":"D","mcp_servers":[],"name":"b","prompt":"","skills":[]})");
}

TEST(ParsePersona, CrLfThroughout) {
  // The YAML reader drops the \r from description, while the prompt keeps its CRLF untouched.
  auto p = parse_persona_md("---\r\nname: a\r\ndisplay_name: b\r\ndescription: c\r\n---\r\nline\r\n");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->description, "c");
  EXPECT_EQ(p->prompt, "line\r\n");
}

TEST(ParsePersona, AliasExpansionIsBounded) {
  // 1000 references to a list of 2000 entries would be two million visits.
  std::string doc = "skills: &big [";
  for (int i = 0; i < 2000; ++i) doc += (i ? ",x" : "x");
  doc += "]\nmcp_servers:\n";
  // Each entry's args expands *big, so 1000 entries times 2000 items reach two million nodes and
  // must be refused as too complex.
  for (int i = 0; i < 1000; ++i) doc += "  - {name: n, command: c, args: *big}\n";
  auto p = parse_persona_md(persona_md("a", doc));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().detail.find("too complex"), std::string::npos) << p.error().detail;
}

TEST(ParsePersona, AliasedTextIsBounded) {
  // A few hundred references to one long string stay far below the node
  // budget but would copy out 25 MB of text.
  std::string doc = "avatar: &long " + std::string(256 * 1024, 'x') + "\nskills: [";
  for (int i = 0; i < 100; ++i) doc += (i ? ",*long" : "*long");
  doc += "]\n";
  auto p = parse_persona_md(persona_md("a", doc));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().detail.find("too complex"), std::string::npos) << p.error().detail;

  // The same text referenced a few times is fine.
  std::string few = "avatar: &long " + std::string(256 * 1024, 'x') + "\nskills: [*long, *long]\n";
  // Two references copy about 512 KiB, which is accepted, so the limit falls on the total expanded
  // text and not on the use of an alias as such.
  auto ok = parse_persona_md(persona_md("a", few));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->skills.size(), 2u);
}

}  // namespace
}  // namespace tessary_pruv_persona::persona
