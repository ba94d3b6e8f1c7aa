// The channel-templates store: location, strict reading, look-up by name.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tessary_pruv_cli/commands/channel_templates.hpp"
#include "testsupport/paths.hpp"

namespace tessary_pruv_cli::commands::channel_templates {
namespace {

namespace fs = std::filesystem;

// The checked-in store with seven records, also read by the integration tests.
fs::path fixture() { return testsupport::source_dir() / "components/tessary-pruv-cli/tests/data/templates/channel-templates.json"; }

// An environment built from a fixed map, so path resolution never sees the process environment.
platform::MapEnvironment env_of(std::map<std::string, std::string> values) {
  return platform::MapEnvironment({values.begin(), values.end()});
}

// Binary mode writes the bytes unchanged, so invalid UTF-8 below reaches the reader as written.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// load_templates on the fixture: full object records, a name-only record, nulls in optional texts
// and the positional form.
TEST(TemplatesFile, FixtureReadsEveryShape) {
  auto records = load_templates(fixture());
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 7u);

  const auto& team = (*records)[0];
  EXPECT_EQ(team.name, "Tessary-Pruv Team");
  EXPECT_EQ(team.description, "Where the team plans");
  EXPECT_EQ(team.visibility, "private");
  EXPECT_EQ(team.agents.personas, (std::vector<std::string>{"writer", "critic"}));
  EXPECT_EQ(team.agents.teams, (std::vector<std::string>{"core"}));

  // Only a name: every default.
  ChannelTemplateRecord bare{.name = "Bare"};
  // Comparing with a record that holds only the name checks every default at once. The next lines
  // pin two of those defaults.
  EXPECT_EQ((*records)[1], bare);
  EXPECT_EQ(bare.channel_type, "stream");
  EXPECT_EQ(bare.visibility, "open");

  // null stands for absence in the two optional texts.
  EXPECT_EQ((*records)[2].description, std::nullopt);
  EXPECT_EQ((*records)[2].canvas_template, std::nullopt);
  EXPECT_EQ((*records)[2].channel_type, "forum");

  // A record and its entries written as arrays of field values.
  const auto& packed = (*records)[6];
  EXPECT_EQ(packed.name, "Packed");
  EXPECT_EQ(packed.description, "written as field values");
  EXPECT_EQ(packed.channel_type, "forum");
  EXPECT_EQ(packed.agents.personas, (std::vector<std::string>{"writer"}));
  EXPECT_TRUE(packed.agents.teams.empty());
}

// parse_templates on in-memory text. A case with an empty fragment must be accepted; any other
// must fail with kind Other and a message containing the fragment.
TEST(TemplatesFile, StrictReading) {
  struct Case {
    const char* text;
    const char* fragment;  // empty: accepted
  };
  // Worked cases: null is refused for name, visibility and channel_type, while description and
  // canvas_template accept it. "agents":[] is accepted, and unknown fields are ignored. Trailing
  // whitespace passes but trailing text does not. Positional records of length 0 or 7 fail, as
  // does an agent entry of length 2. Duplicate keys are refused.
  const Case cases[] = {
      {R"([{"name":"A","visibility":null}])", "expected a string for `visibility`"},
      {R"([{"name":"A","channel_type":null}])", "expected a string for `channel_type`"},
      {R"([{"name":null}])", "expected a string for `name`"},
      {R"([{"description":"no name"}])", "missing field `name` in ChannelTemplateRecord"},
      {R"([{"name":"A","agents":{"personas":[{"id":"x"}]}}])", "missing field `personaId` in TemplateAgentEntry"},
      {R"([{"name":"A","agents":{"teams":[{"teamId":7}]}}])", "TemplateTeamEntry"},
      {R"([{"name":"A","agents":[]}])", ""},
      {R"([{"name":"A","agents":"x"}])", "expected TemplateAgentRoster"},
      {R"([{"name":"A","agents":{"personas":{}}}])", "expected a sequence of TemplateAgentEntry"},
      {R"([{"name":"A","name":"B"}])", "duplicate key"},
      {R"([{"name":"A","icon":1,"colour":{"r":1}}])", ""},
      {R"([{"name":"A"}] x)", "parse error"},
      {"[{\"name\":\"A\"}] \t\r\n", ""},
      {R"({"name":"A"})", "expected a sequence of ChannelTemplateRecord"},
      {R"(["A"])", "expected ChannelTemplateRecord"},
      {R"([[]])", "invalid length 0"},
      {R"([["A",null,"stream","open",null,[],"extra"]])", "invalid length 7"},
      {R"([{"name":"A","agents":{"personas":[["a","b"]]}}])", "invalid length 2"},
  };
  for (const auto& c : cases) {
    auto records = parse_templates(c.text);
    if (std::string_view(c.fragment).empty()) {
      EXPECT_TRUE(records) << c.text << ": " << records.error().message();
      continue;
    }
    ASSERT_FALSE(records) << c.text;
    EXPECT_EQ(records.error().kind(), CliError::Kind::Other);
    EXPECT_NE(records.error().message().find(c.fragment), std::string::npos)
        << c.text << " gave: " << records.error().message();
  }
}

// Each load failure names the path. A missing file is NotFound; a path that can't be read, or text
// that isn't UTF-8, gives "failed to read"; schema errors give "failed to parse" with exit code 4.
TEST(TemplatesFile, LoadFailuresNameThePath) {
  testsupport::TempDir temp;
  const fs::path missing = temp.path() / "missing.json";
  auto gone = load_templates(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CliError::Kind::NotFound);
  EXPECT_EQ(gone.error().message(),
            "no channel templates store found at " + missing.string() +
                " (create a template in Tessary-Pruv Desktop first, or pass --templates-file)");

  // A directory can be examined but not read.
  auto dir = load_templates(temp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), CliError::Kind::Other);
  // The directory error text is taken from the system's error description.
  EXPECT_EQ(dir.error().message(), "failed to read " + temp.path().string() + ": Is a directory");

  write_file(temp.path() / "latin1.json", "[{\"name\":\"\xe9quipe\"}]");
  // The stored bytes are not valid UTF-8, so reading fails before any parsing.
  auto latin1 = load_templates(temp.path() / "latin1.json");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message().rfind("failed to read " + (temp.path() / "latin1.json").string() + ": ", 0), 0u);

  write_file(temp.path() / "bad.json", R"([{"name":"A","visibility":null}])");
  // Valid JSON that breaks the schema gives "failed to parse", not "failed to read".
  auto bad = load_templates(temp.path() / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CliError::Kind::Other);
  EXPECT_EQ(bad.error().message().rfind("failed to parse " + (temp.path() / "bad.json").string() + ": ", 0), 0u);
  EXPECT_EQ(bad.error().exit_code(), 4);
}

TEST(TemplatesFile, FindFoldsAsciiOnly) {
  auto team = find_template(fixture(), "tessary-pruv team");
  ASSERT_TRUE(team);
  EXPECT_EQ(team->name, "Tessary-Pruv Team");
  // The first of two equal names in file order.
  auto daily = find_template(fixture(), "DAILY");
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->name, "daily");

  // Both "daily" and "Daily" are listed, as stored.
  auto none = find_template(fixture(), "Nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CliError::Kind::NotFound);
  EXPECT_EQ(none.error().message(),
            "no channel template named 'Nope' (available: Tessary-Pruv Team, Bare, daily, Daily, Direct, Hidden, "
            "Packed)");

  testsupport::TempDir temp;
  // The stored name and the query differ only in the case of a non-ASCII letter, which ASCII
  // folding leaves apart.
  write_file(temp.path() / "t.json", "[{\"name\":\"\xc3\xa9quipe\"}]");
  auto accented = find_template(temp.path() / "t.json", "\xc3\x89quipe");
  ASSERT_FALSE(accented);
  EXPECT_EQ(accented.error().message(),
            "no channel template named '\xc3\x89quipe' (available: \xc3\xa9quipe)");
  write_file(temp.path() / "empty.json", "[]");
  EXPECT_EQ(find_template(temp.path() / "empty.json", "x").error().message(),
            "no channel template named 'x' (available: <none>)");
}

// An explicit path is returned as given, even when relative. Otherwise the store sits under a
// per-platform data directory.
TEST(TemplatesFile, DefaultLocation) {
  auto given = resolve_templates_path(std::string("rel/t.json"), env_of({}));
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, fs::path("rel/t.json"));

  // Without XDG_DATA_HOME the base is HOME/Library/Application Support on Apple and
  // HOME/.local/share elsewhere.
  auto from_home = resolve_templates_path(std::nullopt, env_of({{"HOME", "/home/u"}}));
  ASSERT_TRUE(from_home);
#ifdef __APPLE__
  EXPECT_EQ(*from_home, fs::path("/home/u/Library/Application Support") / DESKTOP_APP_FOLDER /
                            "templates/channel-templates.json");
#else
  EXPECT_EQ(*from_home, fs::path("/home/u/.local/share") / DESKTOP_APP_FOLDER / "templates/channel-templates.json");
  // An absolute XDG_DATA_HOME replaces HOME/.local/share as the base.
  auto xdg = resolve_templates_path(std::nullopt, env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}));
  EXPECT_EQ(*xdg, fs::path("/data") / DESKTOP_APP_FOLDER / "templates/channel-templates.json");
  // A relative XDG_DATA_HOME is not a base directory.
  auto relative = resolve_templates_path(std::nullopt, env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}}));
  EXPECT_EQ(*relative, *from_home);
#endif
  // Without HOME the user database still names a home directory here.
  EXPECT_TRUE(resolve_templates_path(std::nullopt, env_of({{"HOME", ""}})));
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::channel_templates
