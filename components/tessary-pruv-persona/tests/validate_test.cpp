/*
 * Checks validate_pack, which gathers a pack's findings as an ordered list of error and warning
 * issues instead of stopping at the first one, and the has_errors and has_warnings queries over a
 * report. Fixture packs and packs written with TempPack are compared against exact issue lists, so
 * these tests fix both the wording and the order of findings. When the pack cannot load, that
 * single error is the whole report.
 */
#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "tessary_pruv_persona/validate.hpp"

namespace tessary_pruv_persona {

// Declared in the namespace of ValidationIssue, so GoogleTest finds it through argument-dependent
// lookup and prints issues readably when an EXPECT_EQ fails.
void PrintTo(const ValidationIssue& issue, std::ostream* out) {
  *out << (issue.kind == ValidationIssue::Kind::Error ? "ERROR " : "WARN ") << issue.message;
}

namespace {

using persona_test::fixture;
using persona_test::persona_md;
using persona_test::TempPack;
using Kind = ValidationIssue::Kind;

TEST(ValidatePack, Fixtures) {
  struct Case {
    const char* pack;
    std::vector<ValidationIssue> issues;
  };
  // In "errors", each persona's name error is listed with the duplicate between them, then the
  // manifest key warning, then the trigger type error. The order follows the checks, not the
  // severity.
  const Case cases[] = {
      {"valid", {}},
      {"warnings",
       {{Kind::Warning, "plugin.json unknown key \"color\""},
        {Kind::Warning, "plugin.json defaults: unknown key \"style\""},
        {Kind::Warning, "plugin.json defaults.triggers: unknown key \"mention\""},
        {Kind::Warning, "skill skills/web: name \"browse\" differs from directory name \"web\""}}},
      {"errors",
       {{Kind::Error,
         "persona name \"my agent\" contains invalid characters (allowed: [a-zA-Z0-9_-])"},
        {Kind::Error, "duplicate persona name \"my agent\""},
        {Kind::Error,
         "persona name \"my agent\" contains invalid characters (allowed: [a-zA-Z0-9_-])"},
        {Kind::Warning, "plugin.json unknown key \"colour\""},
        {Kind::Error, "defaults.triggers.mentions: expected bool, got null"}}},
  };
  for (const auto& c : cases) {
    ValidationReport report = validate_pack(fixture(c.pack));
    EXPECT_EQ(report.issues, c.issues) << c.pack;
  }
  // has_errors looks at errors only: the "warnings" fixture has warnings and still gives false.
  EXPECT_FALSE(has_errors(validate_pack(fixture("valid"))));
  EXPECT_FALSE(has_warnings(validate_pack(fixture("valid"))));
  EXPECT_FALSE(has_errors(validate_pack(fixture("warnings"))));
  EXPECT_TRUE(has_warnings(validate_pack(fixture("warnings"))));
  EXPECT_TRUE(has_errors(validate_pack(fixture("errors"))));
}

TEST(ValidatePack, LoadFailureIsTheOnlyFinding) {
  TempPack empty("");
  ValidationReport report = validate_pack(empty.dir());
  ASSERT_EQ(report.issues.size(), 1u);
  // The expected path is built from canonical_dir because the message names the resolved manifest
  // path.
  EXPECT_EQ(report.issues[0],
            (ValidationIssue{Kind::Error, "pack failed to load: manifest not found at " +
                                              (empty.canonical_dir() / ".plugin/plugin.json").string()}));
}

TEST(ValidatePack, NamesAndTriggerTypes) {
  struct Case {
    const char* label;
    std::string manifest_extra;
    std::vector<std::string> names;
    std::vector<ValidationIssue> issues;
  };
  // Unlike resolution, validation reports both the length and the character error for one name,
  // with length first. Null respond_to members are reported under defaults.triggers, mentions
  // before all_messages. The keys "repository" and "$schema" raise no warning.
  const Case cases[] = {
      {"zero personas", "", {}, {{Kind::Error, "pack contains zero personas"}}},
      {"long name", "", {std::string(70, 'a')},
       {{Kind::Error, "persona name \"" + std::string(70, 'a') + "\" exceeds 64 characters (got 70)"}}},
      {"long and invalid", "", {std::string(65, '.')},
       {{Kind::Error, "persona name \"" + std::string(65, '.') + "\" exceeds 64 characters (got 65)"},
        {Kind::Error, "persona name \"" + std::string(65, '.') +
                          "\" contains invalid characters (allowed: [a-zA-Z0-9_-])"}}},
      {"triggers null", R"(,"defaults":{"triggers":null})", {"a"},
       {{Kind::Error, "defaults.triggers: expected object, got null"}}},
      {"respond_to members null", R"(,"defaults":{"respond_to":{"all_messages":null,"mentions":null}})",
       {"a"},
       {{Kind::Error, "defaults.triggers.mentions: expected bool, got null"},
        {Kind::Error, "defaults.triggers.all_messages: expected bool, got null"}}},
      {"known extra keys", R"(,"repository":"r","$schema":"s")", {"a"}, {}},
  };
  for (const auto& c : cases) {
    std::string list;
    // Builds the manifest's list as "p0.md","p1.md",…, which is empty when there are no names.
    for (std::size_t i = 0; i < c.names.size(); ++i)
      list += (i ? "," : "") + std::string("\"p") + std::to_string(i) + ".md\"";
    TempPack pack(R"({"id":"p","name":"P","version":"1","personas":[)" + list + "]" +
                  c.manifest_extra + "}");
    for (std::size_t i = 0; i < c.names.size(); ++i)
      pack.file("p" + std::to_string(i) + ".md", persona_md(c.names[i]));
    EXPECT_EQ(validate_pack(pack.dir()).issues, c.issues) << c.label;
  }
}

TEST(ValidatePack, SkillFolders) {
  TempPack pack;
  pack.file("a.md", persona_md("a", "skills: [tools/web/, solo, missing, escape, '..', /, ./solo/.]\n"));
  pack.file("skills/web/SKILL.md", "---\nname: browse\n---\n");
  pack.file("skills/solo/SKILL.md", "---\nname: solo\n---\n");                 // matches
  // A non-string name (unquoted 42) raises no warning, while the quoted '42' below is a string and
  // is compared with its folder name.
  pack.file("skills/plain/SKILL.md", "---\nname: 42\n---\n");                  // not a string
  pack.file("skills/broken/SKILL.md", "---\nname: [\n---\n");                  // not YAML
  pack.file("skills/nofm/SKILL.md", "no front matter");                        // skipped
  pack.file("skills/quoted/SKILL.md", "---\nname: '42'\n---\n");               // a string
  std::filesystem::create_directories(pack.dir() / "skills/empty");             // no SKILL.md
  // zlink points at the web folder, yet only one web warning is expected, with none under zlink.
  std::filesystem::create_directory_symlink(pack.dir() / "skills/web", pack.dir() / "skills/zlink");
  persona_test::write_file(pack.root() / "outside/SKILL.md", "---\nname: outer\n---\n");
  // escape links to a folder outside the pack root; its differing name "outer" produces no issue.
  pack.link("skills/escape", pack.root() / "outside");
  ValidationReport report = validate_pack(pack.dir());
  const std::string prefix = "skill skills/";
  EXPECT_EQ(report.issues,
            (std::vector<ValidationIssue>{
                {Kind::Warning, prefix + "web: name \"browse\" differs from directory name \"web\""},
                {Kind::Warning, prefix + "quoted: name \"42\" differs from directory name \"quoted\""}}));
}

}  // namespace
}  // namespace tessary_pruv_persona
