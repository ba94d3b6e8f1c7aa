/*
 * Runs the pack validate and inspect commands against shared fixture packs and small packs written
 * into temporary directories, and compares what they print with exact expected text. The validate
 * and inspect helpers capture each command's streams into strings and turn its result into an
 * optional CliError, so one Outcome carries everything a case checks. Tests cover validate's
 * findings and its single failure error, the path checks both commands share, the lines inspect
 * prints per persona, that neither command needs the signing key or relay settings, how
 * format_decimal renders doubles, and that dispatch routes a parsed PackCmd to the matching
 * command.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tessary_pruv_cli/commands/pack.hpp"
#include "testsupport/paths.hpp"

namespace tessary_pruv_cli::commands::pack {
namespace {

namespace fs = std::filesystem;

// Fixture packs are read from the persona component's test data and located from the source tree
// root, not the working directory.
fs::path fixture(std::string_view name) {
  return testsupport::source_dir() / "components/tessary-pruv-persona/tests/data/packs" / name;
}

// Parent directories are created first because an ofstream cannot open a path whose directory is
// missing; binary mode writes the content byte for byte, which the line-break and multi-byte
// prompt cases rely on.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Outcome {
  std::string out;
  std::string err;
  std::optional<CliError> error;
};

Outcome validate(const fs::path& dir) {
  std::ostringstream out, err;
  auto result = cmd_validate(dir.string(), out, err);
  // A successful result becomes nullopt and a failed one copies its CliError, so error must be
  // checked before it is dereferenced.
  return {out.str(), err.str(), result ? std::nullopt : std::optional(result.error())};
}

// cmd_inspect takes no error stream, so err is always empty here, which lets PathChecks hold both
// commands to the same empty-output expectations.
Outcome inspect(const fs::path& dir) {
  std::ostringstream out;
  auto result = cmd_inspect(dir.string(), out);
  return {out.str(), "", result ? std::nullopt : std::optional(result.error())};
}

TEST(PackValidate, GoldenReports) {
  struct Case {
    const char* pack;
    std::string out;
    std::string err;
    bool fails;
  };
  // Findings go to err, indented two spaces, with WARN padded one extra space so messages line up
  // under ERROR; the summary goes to out and is absent when validation fails. The order of
  // findings is part of the expected text.
  const Case cases[] = {
      {"valid", "Valid.\n", "", false},
      {"warnings", "Valid (with warnings).\n",
       "  WARN:  plugin.json unknown key \"color\"\n"
       "  WARN:  plugin.json defaults: unknown key \"style\"\n"
       "  WARN:  plugin.json defaults.triggers: unknown key \"mention\"\n"
       "  WARN:  skill skills/web: name \"browse\" differs from directory name \"web\"\n",
       false},
      {"errors", "",
       "  ERROR: persona name \"my agent\" contains invalid characters (allowed: [a-zA-Z0-9_-])\n"
       "  ERROR: duplicate persona name \"my agent\"\n"
       "  ERROR: persona name \"my agent\" contains invalid characters (allowed: [a-zA-Z0-9_-])\n"
       "  WARN:  plugin.json unknown key \"colour\"\n"
       "  ERROR: defaults.triggers.mentions: expected bool, got null\n",
       true},
  };
  for (const auto& c : cases) {
    Outcome o = validate(fixture(c.pack));
    EXPECT_EQ(o.out, c.out) << c.pack;
    EXPECT_EQ(o.err, c.err) << c.pack;
    // ASSERT rather than EXPECT, because the branch below dereferences error.
    ASSERT_EQ(o.error.has_value(), c.fails) << c.pack;
    if (c.fails) {
      // However many findings a pack has, the failure is one generic user error with exit code 1;
      // the details appear only in err.
      EXPECT_EQ(o.error->to_json(),
                R"({"error":"user_error","message":"Validation failed.","retryable":false})");
      EXPECT_EQ(o.error->exit_code(), 1);
    }
  }
}

TEST(PackCommands, PathChecks) {
  testsupport::TempDir temp;
  write_file(temp.path() / "file", "x");
  // A symlink whose target does not exist must be reported as a missing path.
  fs::create_symlink(temp.path() / "gone", temp.path() / "dangling");
  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {temp.path() / "missing", "path does not exist: " + (temp.path() / "missing").string()},
      {temp.path() / "dangling", "path does not exist: " + (temp.path() / "dangling").string()},
      {temp.path() / "file", "not a directory: " + (temp.path() / "file").string()},
  };
  for (const auto& c : cases) {
    // Each bad path goes through both commands; the check comes before any output, so both streams
    // stay empty.
    for (Outcome o : {validate(c.path), inspect(c.path)}) {
      ASSERT_TRUE(o.error) << c.path;
      EXPECT_EQ(o.error->kind(), CliError::Kind::User);
      EXPECT_EQ(o.error->display(), c.message);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "");
    }
  }
  // A pack that cannot be loaded is a finding for validate, an error for inspect.
  Outcome v = validate(temp.path());
  // An existing directory with no manifest passes the path checks, and validate turns the load
  // failure into an ERROR finding. The reported manifest path is canonical, so the expected text
  // uses fs::canonical to match even when the temp directory sits behind a symlink.
  EXPECT_EQ(v.err, "  ERROR: pack failed to load: manifest not found at " +
                       (fs::canonical(temp.path()) / ".plugin/plugin.json").string() + "\n");
  Outcome i = inspect(temp.path());
  ASSERT_TRUE(i.error);
  // For inspect the same load failure is not a user error: it comes back as Kind::Other with exit
  // code 4.
  EXPECT_EQ(i.error->kind(), CliError::Kind::Other);
  EXPECT_EQ(i.error->exit_code(), 4);
  EXPECT_EQ(i.error->display(), "failed to resolve pack: manifest not found at " +
                                    (fs::canonical(temp.path()) / ".plugin/plugin.json").string());
  EXPECT_EQ(i.out, "");
}

TEST(PackInspect, GoldenValidPack) {
  Outcome o = inspect(fixture("valid"));
  // The streamed display() is evaluated only when the assertion fails, that is when error holds a
  // value, so the dereference is valid.
  ASSERT_FALSE(o.error) << o.error->display();
  // Temperature 1 prints as "1" through format_decimal; beta has no Skills or Avatar line; the
  // prompt preview shows line breaks as spaces, hence its trailing space.
  EXPECT_EQ(o.out,
            "Pack: Release Crew (release-crew)\n"
            "Version: 1.2.0\n"
            "Personas: 2\n"
            "\n"
            "  alpha\n"
            "    Display: Alpha\n"
            "    Description: Plans the release\n"
            "    Model: base-model\n"
            "    Temperature: 0.7\n"
            "    Max context tokens: 200000\n"
            "    Subscribe: general\n"
            "    Triggers: mentions + keywords [\"deploy\", \"release\"] + all_messages\n"
            "    Thread replies: true\n"
            "    Broadcast replies: true\n"
            "    MCP servers: 2\n"
            "    Skills: web, tools/notes/\n"
            "    Avatar: https://example.invalid/alpha.png\n"
            "    System prompt: 34 chars (You are Alpha. You plan releases. )\n"
            "    Env vars: TESSARY_PRUV_AGENT_MODEL=base-model, "
            "TESSARY_PRUV_AGENT_MAX_CONTEXT_TOKENS=200000\n"
            "\n"
            "  beta\n"
            "    Display: Beta\n"
            "    Description: Writes the notes\n"
            "    Model: beta-model\n"
            "    Temperature: 1\n"
            "    Max context tokens: 200000\n"
            "    Subscribe: general\n"
            "    Triggers: keywords [\"ship\"]\n"
            "    Thread replies: false\n"
            "    Broadcast replies: true\n"
            "    MCP servers: 2\n"
            "    System prompt: 21 chars (Write release notes. )\n"
            "    Env vars: TESSARY_PRUV_AGENT_MODEL=beta-model, "
            "TESSARY_PRUV_AGENT_MAX_CONTEXT_TOKENS=200000\n"
            "\n");
}

// One-persona packs for the optional lines and the prompt preview.
TEST(PackInspect, PersonaLines) {
  struct Case {
    const char* label;
    std::string extra;  // front matter lines
    std::string body;
    std::string lines;  // what follows the description line
  };
  // 80 characters is the longest prompt previewed whole. s81 ends in distinct letters so the cut
  // is visible: 81 characters become the first 77 plus "...", 80 in all.
  const std::string s80(80, 's');
  const std::string s81 = std::string(77, 'a') + "bcde";
  // Worked cases: mentions off with no keywords prints no Triggers line, while no triggers key
  // gives the default "mentions"; the multi-byte body is 14 bytes but counts as 10 chars;
  // "a\r\nb\nc\n" is 7 chars and previews as "a\r b c ", each newline becoming a space while the
  // carriage return stays; keywords use JSON-style escapes; a zero max_context_tokens is still
  // printed and exported; a whitespace-only model prints no Model line yet exports an empty value.
  const Case cases[] = {
      {"bare persona", "triggers:\n  mentions: false\n", "",
       "    Thread replies: true\n    Broadcast replies: false\n    System prompt: 0 chars ()\n"},
      {"default triggers", "", "hi",
       "    Triggers: mentions\n    Thread replies: true\n    Broadcast replies: false\n"
       "    System prompt: 2 chars (hi)\n"},
      {"80 characters whole", "triggers: {mentions: false}\n", s80,
       "    Thread replies: true\n    Broadcast replies: false\n    System prompt: 80 chars (" + s80 +
           ")\n"},
      {"81 characters cut", "triggers: {mentions: false}\n", s81,
       "    Thread replies: true\n    Broadcast replies: false\n    System prompt: 81 chars (" +
           std::string(77, 'a') + "...)\n"},
      {"multi-byte characters", "triggers: {mentions: false}\n", "h\xC3\xA9llo w\xC3\xB6r\xE2\x9C\x93",
       "    Thread replies: true\n    Broadcast replies: false\n"
       "    System prompt: 10 chars (h\xC3\xA9llo w\xC3\xB6r\xE2\x9C\x93)\n"},
      {"line breaks", "triggers: {mentions: false}\n", "a\r\nb\nc\n",
       "    Thread replies: true\n    Broadcast replies: false\n    System prompt: 7 chars (a\r b c )\n"},
      {"keyword escapes", "triggers: {mentions: false, keywords: ['say \"hi\"', 'a\\b'], all_messages: true}\n",
       "", "    Triggers: keywords [\"say \\\"hi\\\"\", \"a\\\\b\"] + all_messages\n"
           "    Thread replies: true\n    Broadcast replies: false\n    System prompt: 0 chars ()\n"},
      {"temperature forms", "temperature: 0.25\nmax_context_tokens: 0\n", "",
       "    Temperature: 0.25\n    Max context tokens: 0\n    Triggers: mentions\n"
       "    Thread replies: true\n    Broadcast replies: false\n    System prompt: 0 chars ()\n"
       "    Env vars: TESSARY_PRUV_AGENT_MAX_CONTEXT_TOKENS=0\n"},
      {"blank model", "model: '  '\n", "",
       "    Triggers: mentions\n    Thread replies: true\n    Broadcast replies: false\n"
       "    System prompt: 0 chars ()\n    Env vars: TESSARY_PRUV_AGENT_MODEL=\n"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir temp;
    write_file(temp.path() / ".plugin/plugin.json",
               R"({"id":"p","name":"P","version":"1","personas":["a.md"]})");
    // Front matter always has name, display name and description, so every expected output shares
    // the same header and differs only after the Description line.
    write_file(temp.path() / "a.md",
               "---\nname: a\ndisplay_name: A\ndescription: D\n" + c.extra + "---\n" + c.body);
    Outcome o = inspect(temp.path());
    ASSERT_FALSE(o.error) << c.label << ": " << o.error->display();
    // Every persona block ends with a blank line, hence the extra "\n" after the case lines.
    EXPECT_EQ(o.out, "Pack: P (p)\nVersion: 1\nPersonas: 1\n\n  a\n    Display: A\n    Description: D\n" +
                         c.lines + "\n")
        << c.label;
  }
}

// With no private key and the relay URL on port 1 of the loopback address, any signing or network
// use would fail, so success shows both commands work offline. The checks are EXPECTs, so the
// unsetenv below still runs if one fails.
TEST(PackCommands, NeedNoKeyNorRelay) {
  ::unsetenv("TESSARY_PRUV_PRIVATE_KEY");
  ::setenv("TESSARY_PRUV_RELAY_URL", "http://127.0.0.1:1", 1);
  EXPECT_FALSE(validate(fixture("valid")).error);
  EXPECT_FALSE(inspect(fixture("valid")).error);
  ::unsetenv("TESSARY_PRUV_RELAY_URL");
}

TEST(FormatDecimal, ShortestWithoutExponent) {
  // Expected text is the shortest decimal that reads back as the same double, never in exponent
  // form: 1e21 is written out in full, 1e-7 as 0.0000001, negative zero keeps its sign and 0.1 +
  // 0.2 shows all 17 significant digits.
  const std::pair<double, const char*> cases[] = {
      {0.7, "0.7"},     {1.0, "1"},        {0.0, "0"},          {-0.0, "-0"},
      {-1.5, "-1.5"},   {200000.5, "200000.5"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"}, {123.0, "123"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_decimal(value), text) << text;
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::pack

namespace tessary_pruv_cli::commands::pack {
namespace {

TEST(PackCommands, DispatchRunsTheParsedSubcommand) {
  std::ostringstream out, err;
  // dispatch gets the same PackCmd variant the argument parser would build, so this checks
  // routing, not parsing.
  ASSERT_TRUE(dispatch(tessary_pruv_cli::PackCmd{tessary_pruv_cli::PackCmd::Validate{fixture("valid").string()}},
                       out, err));
  EXPECT_EQ(out.str(), "Valid.\n");
  // A separate stream keeps validate's "Valid.\n" out of the inspect output.
  std::ostringstream out2;
  ASSERT_TRUE(dispatch(tessary_pruv_cli::PackCmd{tessary_pruv_cli::PackCmd::Inspect{fixture("valid").string()}},
                       out2, err));
  // Only the first line is compared; GoldenValidPack covers the full text.
  EXPECT_TRUE(out2.str().starts_with("Pack: Release Crew (release-crew)\n"));
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::pack
