// Roster resolution of channel templates and the report it feeds.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/template_roster.hpp"

namespace tessary_pruv_cli::commands::channels {
namespace {

using platform::json;
using Keys = std::vector<std::string>;
using Snapshot = CliResult<std::vector<std::string>>;

// Three distinct 64-character keys; only their equality matters to these tests.
const std::string K1(64, '1'), K2(64, '2'), K3(64, '3');

// parse reads a JSON object with an optional string persona_id, where null or absence gives
// nullopt and other fields are ignored. Empty input, non-objects and a non-string persona_id give
// no value.
TEST(TemplateRoster, ManagedAgentContent) {
  EXPECT_EQ(ManagedAgentContent::parse(R"({"persona_id":"writer","x":1})")->persona_id, "writer");
  EXPECT_EQ(ManagedAgentContent::parse(R"({"persona_id":null})")->persona_id, std::nullopt);
  EXPECT_EQ(ManagedAgentContent::parse(R"({})")->persona_id, std::nullopt);
  for (const char* bad : {"", "not json", "[]", R"("writer")", R"({"persona_id":3})", R"({"persona_id":["a"]})"})
    EXPECT_FALSE(ManagedAgentContent::parse(bad)) << bad;
}

// Each case feeds personas, (persona, key) candidates and an archived key list to
// finalize_roster_resolution. It checks members, skipped personas and archive exclusions.
TEST(TemplateRoster, Resolution) {
  struct Case {
    const char* what;
    Keys personas;
    std::vector<RosterPair> candidates;
    Keys archived;
    std::vector<RosterPair> members;
    std::vector<SkippedSlug> skipped;
    std::vector<ArchivedExclusion> excluded;
  };
  // Worked cases: in "archived twin" writer has K1 and K2 with K2 archived, so K1 joins and K2 is
  // excluded. An archived only instance makes the persona skipped as "all instances archived". Ids
  // and keys compare case-sensitively, so "Writer" never matches and an upper-case archived key
  // excludes nothing. Members follow the order of personas, not of candidates.
  const Case cases[] = {
      {"one live", {"writer"}, {{"writer", K1}}, {}, {{"writer", K1}}, {}, {}},
      {"archived twin", {"writer"}, {{"writer", K1}, {"writer", K2}}, {K2}, {{"writer", K1}}, {}, {{"writer", K2}}},
      {"only instance archived", {"writer"}, {{"writer", K1}}, {K1}, {},
       {{"writer", "all instances archived"}}, {{"writer", K1}}},
      {"no candidates", {"writer", "critic"}, {}, {}, {},
       {{"writer", "no live instances"}, {"critic", "no live instances"}}, {}},
      {"persona ids compare exactly", {"writer"}, {{"Writer", K1}}, {}, {}, {{"writer", "no live instances"}}, {}},
      {"keys compare exactly", {"writer"}, {{"writer", K1}}, {std::string(64, 'A')}, {{"writer", K1}}, {}, {}},
      {"order of members follows the personas", {"critic", "writer"}, {{"writer", K1}, {"critic", K2}}, {},
       {{"critic", K2}, {"writer", K1}}, {}, {}},
      {"empty roster", {}, {}, {K1}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    // A snapshot that loaded leaves the warning empty and writes nothing to err.
    auto r = finalize_roster_resolution(c.personas, c.candidates, Snapshot(c.archived), err);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->members, c.members) << c.what;
    EXPECT_EQ(r->skipped, c.skipped) << c.what;
    EXPECT_EQ(r->archived_excluded, c.excluded) << c.what;
    EXPECT_EQ(r->archive_state_warning, std::nullopt) << c.what;
    EXPECT_EQ(err.str(), "") << c.what;
  }
}

TEST(TemplateRoster, AmbiguityFailsAndCarriesTheWarning) {
  const std::string tail =
      "; pass a template with a single instance per persona, or resolve the duplicate in Tessary-Pruv Desktop "
      "before creating the channel";
  std::ostringstream err;
  // Two live instances of one persona fail as a user error that names both keys in candidate
  // order. The critic candidate, not in the persona list, plays no part.
  auto clean = finalize_roster_resolution({"writer"}, {{"writer", K1}, {"critic", K3}, {"writer", K2}},
                                          Snapshot(Keys{}), err);
  ASSERT_FALSE(clean);
  EXPECT_EQ(clean.error().kind(), CliError::Kind::User);
  EXPECT_EQ(clean.error().message(),
            "persona 'writer' has 2 live instances for this owner (" + K1 + ", " + K2 + ")" + tail);

  std::ostringstream err2;
  // With a failed snapshot, the warning is printed to err as a JSON line and also appended to the
  // ambiguity message.
  auto warned = finalize_roster_resolution({"writer"}, {{"writer", K1}, {"writer", K2}},
                                           Snapshot(std::unexpected(CliError::other("relay info document missing 'self' field"))),
                                           err2);
  const std::string warning =
      "archived-identities snapshot untrusted, proceeding without archive filtering: relay info document missing "
      "'self' field";
  EXPECT_EQ(err2.str(), (json{{"warning", warning}}.dump() + "\n"));
  ASSERT_FALSE(warned);
  EXPECT_EQ(warned.error().message(), "persona 'writer' has 2 live instances for this owner (" + K1 + ", " + K2 +
                                          ")" + tail + " (warning: " + warning + ")");
}

// A failed snapshot counts as an empty archive, so the single candidate joins. The warning is both
// kept in the result and printed once to err.
TEST(TemplateRoster, SnapshotErrorFiltersNothing) {
  std::ostringstream err;
  auto r = finalize_roster_resolution({"writer"}, {{"writer", K1}},
                                      Snapshot(std::unexpected(CliError::relay(503, "down"))), err);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->members, (std::vector<RosterPair>{{"writer", K1}}));
  const std::string warning =
      "archived-identities snapshot untrusted, proceeding without archive filtering: relay error 503: down";
  EXPECT_EQ(r->archive_state_warning, warning);
  EXPECT_EQ(err.str(), R"({"warning":")" + warning + "\"}\n");
}

// build_template_report copies skipped, excluded and member lists as given.
TEST(TemplateRoster, ReportKeysAndContents) {
  RosterResolution r;
  r.skipped = {{"critic", "no live instances"}};
  r.archived_excluded = {{"critic", K2}};
  json failure = {{"error", "relay error 403: no"}, {"persona_id", "writer"}, {"pubkey", K1}};
  json report = build_template_report("c1", "Daily", "partial", true, {}, {failure}, r);
  // The expected text lists keys alphabetically, and archive_state_warning is absent while unset.
  EXPECT_EQ(platform::dump(report),
            R"({"archived_excluded":[{"persona_id":"critic","pubkey":")" + K2 +
                R"("}],"canvas_applied":true,"channel_id":"c1","member_failures":[)" + failure.dump() +
                R"(],"members_added":[],"skipped":[{"persona_id":"critic","reason":"no live instances"}],"status":"partial","template":"Daily"})");

  r.archive_state_warning = "w";
  json warned = build_template_report("c1", "Daily", "ok", false, {{{"persona_id", "p"}, {"pubkey", K3}}}, {}, r);
  // Once set, the warning is the first key of the dumped report.
  EXPECT_EQ(platform::dump(warned).rfind(R"({"archive_state_warning":"w","archived_excluded":)", 0), 0u);
  EXPECT_EQ(warned["members_added"], json::parse(R"([{"persona_id":"p","pubkey":")" + K3 + "\"}]"));
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::channels
