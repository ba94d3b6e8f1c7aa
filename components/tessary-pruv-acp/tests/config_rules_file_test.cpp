// The TOML rules file: layout, counts, names, filters, channel scopes.
#include <fmt/format.h>

#include <fstream>

#include "config_test_support.hpp"
#include "tessary_pruv_acp/config/rules.hpp"
#include "testsupport/paths.hpp"

namespace {

using namespace config_test;
using tessary_pruv_acp::filter::SubscriptionRule;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::expected<std::vector<SubscriptionRule>, ConfigError> load(const std::string& text) {
  return load_rules_from_text(text, "rules.toml");
}

std::string refusal(const std::expected<std::vector<SubscriptionRule>, ConfigError>& r) {
  return r ? std::string("(accepted)") : r.error().display();
}

std::string rules_of(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("[[rules]]\nname = \"r{}\"\nchannels = \"all\"\n", i);
  return out;
}

TEST(ConfigRulesFile, ZeroRulesWarnWithThePath) {
  for (const std::string text : {"", "title = \"x\"\n[other]\nkey = 1\n"}) {
    LogCapture capture;
    auto r = load_rules_from_text(text, "/etc/harness/rules.toml");
    ASSERT_TRUE(r) << refusal(r);
    EXPECT_TRUE(r->empty());
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message,
              "config file contains zero rules — agent will receive no events in Config mode");
    EXPECT_EQ(capture.records()[0].target, "tessary_pruv_acp::config");
    EXPECT_EQ(capture.records()[0].fields, " path=/etc/harness/rules.toml");
  }
}

TEST(ConfigRulesFile, ExampleFileLoadsInOrder) {
  auto r = load(R"(
[[rules]]
name = "dev-mentions"
channels = "all"
kinds = [9]
require_mention = true

[[rules]]
name = "ops-everything"
channels = ["0F2C9D4E-1A2B-4C3D-8E9F-0A1B2C3D4E5F"]
prompt_tag = "ops"
filter = 'str_contains(content, "deploy")'
unknown_key = 3
)");
  ASSERT_TRUE(r) << refusal(r);
  ASSERT_EQ(r->size(), 2u);
  const auto& a = (*r)[0];
  EXPECT_EQ(a.name, "dev-mentions");
  EXPECT_TRUE(a.channels.is_all());
  EXPECT_EQ(a.kinds, std::vector<std::uint32_t>{9});
  EXPECT_TRUE(a.require_mention);
  EXPECT_FALSE(a.filter);
  EXPECT_EQ(a.tag(), "dev-mentions");
  const auto& b = (*r)[1];
  // Stored in canonical form, so the rule covers the channel's events.
  EXPECT_EQ(std::get<std::vector<std::string>>(b.channels.value),
            std::vector<std::string>{"0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f"});
  EXPECT_TRUE(b.channels.matches("0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f"));
  EXPECT_TRUE(b.kinds.empty());
  EXPECT_FALSE(b.require_mention);
  EXPECT_TRUE(b.compiled_filter);
  EXPECT_EQ(b.tag(), "ops");
  EXPECT_EQ(b.consecutive_timeouts->load(), 0u);
}

TEST(ConfigRulesFile, InlineTablesAndEmptyLists) {
  auto r = load(R"(rules = [ { name = "a", channels = [], kinds = [] }, { name = "b", channels = "all" } ])");
  ASSERT_TRUE(r) << refusal(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_FALSE((*r)[0].channels.matches("0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f"));
  EXPECT_TRUE((*r)[0].kinds.empty());
}

TEST(ConfigRulesFile, Refusals) {
  const std::string long_filter = "content == \"" + std::string(4096 - 13, 'a') + "\"";
  ASSERT_EQ(long_filter.size(), 4096u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[[rules]]\nname = \"   \"\nchannels = \"all\"\n", "config file error: rule name must not be empty"},
      {"[[rules]]\nname = \"a\"\nchannels = \"all\"\n[[rules]]\nname = \"a\"\nchannels = \"all\"\n",
       "config file error: duplicate rule name: a"},
      {"[[rules]]\nname = \"a\"\nchannels = \"All\"\n",
       "config file error: rule 'a': channels must be \"all\" or a list, got \"All\""},
      {"[[rules]]\nname = \"a\"\nchannels = \"all\"\nfilter = \"" + std::string(4097, 'x') + "\"\n",
       "config file error: rule 'a': filter too long (4097 bytes, max 4096)"},
      {"[[rules]]\nname = \"a\"\nchannels = \"all\"\nfilter = \"content ==\"\n",
       "config file error: rule 'a': invalid filter expression: expected a value at byte 10, found end of "
       "expression"},
      {"[[rules]]\nname = \"a\"\nchannels = \"all\"\nfilter = \"\"\n",
       "config file error: rule 'a': invalid filter expression: empty expression"},
      // The first failing rule in file order is reported.
      {"[[rules]]\nname = \"a\"\nchannels = \"all\"\nfilter = \"nope\"\n[[rules]]\nname = \"\"\nchannels = \"all\"\n",
       "config file error: rule 'a': invalid filter expression: unknown variable `nope` at byte 0"},
      {rules_of(101) + "[[rules]]\nname = \" \"\nchannels = \"all\"\n",
       "config file error: too many rules (102, max 100)"},
      {rules_of(101), "config file error: too many rules (101, max 100)"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(refusal(load(text)), expected);
  }
  auto ok = load("[[rules]]\nname = \"a\"\nchannels = \"all\"\nfilter = '" + long_filter + "'\n");
  EXPECT_TRUE(ok) << refusal(ok);
  EXPECT_EQ(load(rules_of(100))->size(), 100u);
  // Dots, brackets and quotes inside strings and comments are no structure.
  const std::string dotted = repeat(".[{", 40);
  auto quoted = load("# " + dotted + "\n[[rules]]\nname = \"" + dotted + "\"\nchannels = \"all\"\n"
                     "prompt_tag = '''" + dotted + "''''\n"
                     "filter = \"str_contains(content, \\\"" + dotted + "\\\")\"\n");
  ASSERT_TRUE(quoted) << refusal(quoted);
  EXPECT_EQ(quoted->front().prompt_tag, dotted + "'");
  auto blanks = load("[[rules]]\nname = \" a\"\nchannels = \"all\"\n[[rules]]\nname = \"a\"\nchannels = \"all\"\n");
  EXPECT_TRUE(blanks) << refusal(blanks);
}

TEST(ConfigRulesFile, LayoutErrorsComeFromTheReader) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[[rules]]\nname = \"a\"\nchannels = 5\n", "ChannelScope"},
      {"[[rules]]\nname = \"a\"\nchannels = [1]\n", "ChannelScope"},
      {"[[rules]]\nchannels = \"all\"\n", "missing field `name`"},
      {"[[rules]]\nname = \"a\"\n", "missing field `channels`"},
      {"[[rules]]\nname = \"a\"\nchannels = \"all\"\nkinds = [4294967296]\n", "expected u32"},
      {"[[rules]]\nname = \"a\"\nchannels = \"all\"\nkinds = [-1]\n", "expected u32"},
      {"[[rules]]\nname = \"a\"\nchannels = \"all\"\nrequire_mention = \"yes\"\n", "expected a boolean"},
      {"[[rules]]\nname = \"a\"\nname = \"b\"\nchannels = \"all\"\n", "TOML parse error"},
      {"rules = 3\n", "expected an array of tables"},
      {"rules = [1]\n", "expected a table"},
      {"[[rules]\n", "TOML parse error at line 1"},
      // Bounded before the TOML library, which would overflow its stack.
      {"a" + repeat(".a", 50'000) + " = 1\n", "TOML parse error at line 1, column 64: key of more than 32 dotted parts"},
      {"[[rules]]\nx = " + std::string(33, '[') + "\n", "TOML parse error at line 2, column 37: arrays and tables nested deeper than 32 levels"},
      {"x = " + repeat("{a=", 40) + "\n", "nested deeper than 32 levels"},
  };
  for (const auto& [text, fragment] : cases) {
    SCOPED_TRACE(text);
    auto r = load(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::ConfigFile);
    EXPECT_NE(r.error().display().find(fragment), std::string::npos) << r.error().display();
  }
}

TEST(ConfigRulesFile, ReadsFromDisk) {
  testsupport::TempDir dir;
  const auto path = (dir.path() / "rules.toml").string();
  std::ofstream(path) << rules_of(2);
  auto r = load_rules(path);
  ASSERT_TRUE(r) << refusal(r);
  EXPECT_EQ(r->size(), 2u);

  auto missing = load_rules((dir.path() / "missing.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::Io);
  EXPECT_TRUE(missing.error().display().starts_with("failed to read file: "));
}

}  // namespace
