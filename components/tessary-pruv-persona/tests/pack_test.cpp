/*
 * Exercises load_pack and its helpers safe_resolve and read_bounded_file against a checked-in
 * fixture pack and against packs that TempPack builds in temporary directories. Failures are
 * compared by their full message text, with the canonical pack root put in where a path appears,
 * so the message wording is part of what is tested. The cases show the sequence of checks on each
 * referenced file. Traversal in the written reference is refused first, then the reference is
 * resolved through links and refused if it lands outside the canonical root. Next come the
 * regular-file check and the MAX_PACK_FILE_BYTES bound, and only after those the UTF-8 decoding
 * and parsing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pack_fixture.hpp"
#include "tessary_pruv_persona/pack.hpp"

namespace tessary_pruv_persona {
namespace {

namespace fs = std::filesystem;
using persona_test::fixture;
using persona_test::persona_md;
using persona_test::TempPack;

// Reduces a load result to one string, "loaded" on success and otherwise the error's message, so
// each case needs a single EXPECT_EQ.
std::string load_error(const fs::path& dir) {
  auto pack = load_pack(dir);
  if (pack) return "loaded";
  return pack.error().message();
}

TEST(LoadPack, ValidFixture) {
  auto pack = load_pack(fixture("valid"));
  ASSERT_TRUE(pack) << pack.error().message();
  // Expected paths are built from the canonical root, because persona paths come back already
  // resolved.
  const fs::path root = fs::canonical(fixture("valid"));
  EXPECT_EQ(pack->manifest.id, "release-crew");
  // Manifest references keep their written form, leading ./ included, while the resolved persona
  // paths below are normalized.
  EXPECT_EQ(pack->manifest.personas,
            (std::vector<std::string>{"personas/alpha.md", "./personas/beta.md"}));
  // The defaults are kept as raw JSON, with the model's surrounding spaces intact.
  EXPECT_EQ(platform::dump(*pack->manifest.defaults),
            R"({"broadcast_replies":true,"max_context_tokens":200000,"model":"  base-model  ",)"
            R"("subscribe":["general"],"temperature":0.7,"triggers":{"keywords":["ship"],"mentions":false}})");
  ASSERT_EQ(pack->personas.size(), 2u);

  const LoadedPersona& alpha = pack->personas[0];
  EXPECT_EQ(alpha.path, root / "personas/alpha.md");
  EXPECT_EQ(alpha.model, "  base-model  ");  // merged, untrimmed here
  EXPECT_EQ(alpha.temperature, 0.7);
  EXPECT_EQ(alpha.max_context_tokens, 200000u);
  EXPECT_EQ(alpha.subscribe, std::vector<std::string>{"general"});
  ASSERT_TRUE(alpha.triggers);
  // mentions is true here although the defaults set it false, so the persona's triggers object
  // replaced the default whole rather than being merged member by member.
  EXPECT_EQ(*alpha.triggers, (TriggerSettings{true, {"deploy", "release"}, true}));
  EXPECT_TRUE(alpha.thread_replies);
  EXPECT_TRUE(alpha.broadcast_replies);
  EXPECT_EQ(alpha.skills, (std::vector<std::string>{"web", "tools/notes/"}));
  ASSERT_EQ(alpha.mcp_servers.size(), 1u);
  EXPECT_EQ(platform::dump(alpha.mcp_servers[0]),
            R"({"args":["--read-only"],"command":"persona-db","env":{"MODE":"strict"},"name":"db"})");
  ASSERT_TRUE(alpha.hooks);
  EXPECT_EQ(alpha.hooks->on_stop, "summarize");
  EXPECT_EQ(alpha.prompt, "You are Alpha.\nYou plan releases.\n");

  const LoadedPersona& beta = pack->personas[1];
  EXPECT_EQ(beta.path, root / "personas/beta.md");
  EXPECT_EQ(beta.model, "beta-model");
  EXPECT_EQ(beta.temperature, 1.0);
  EXPECT_FALSE(beta.thread_replies);
  // Beta's triggers equal the defaults' object, with all_messages at its TriggerSettings default
  // of false.
  EXPECT_EQ(*beta.triggers, (TriggerSettings{false, {"ship"}, false}));

  // Instructions text comes back verbatim, leading newline and indentation included.
  EXPECT_EQ(pack->instructions, "\n  Follow the release checklist.\n\n");
  ASSERT_TRUE(pack->mcp_config);
  EXPECT_TRUE(pack->mcp_config->contains("mcpServers"));
  EXPECT_EQ(pack->skills_dir, root / "skills");
}

TEST(LoadPack, ReachedThroughSymbolicLink) {
  testsupport::TempDir temp;
  // Loading through a directory link must still report persona paths under the real, canonical
  // location.
  fs::create_directory_symlink(fs::canonical(fixture("valid")), temp.path() / "link");
  auto pack = load_pack(temp.path() / "link");
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->personas[0].path, fs::canonical(fixture("valid")) / "personas/alpha.md");
}

TEST(LoadPack, ManifestFailures) {
  // An empty manifest text makes TempPack skip writing plugin.json, so only the pack directory
  // exists.
  TempPack empty("");
  EXPECT_EQ(load_error(empty.dir()),
            "manifest not found at " + (empty.canonical_dir() / ".plugin/plugin.json").string());

  // A root that does not exist fails before any manifest lookup, with the system error text
  // appended.
  EXPECT_EQ(load_error("/nonexistent/pack/dir"),
            "failed to read /nonexistent/pack/dir: No such file or directory");

  TempPack no_version(R"({"id":"p","name":"P"})");
  EXPECT_EQ(load_error(no_version.dir()),
            "failed to parse manifest: missing required field: version");

  TempPack bad_json(R"({"id":)");
  // Only the prefix is fixed; the JSON parser's own detail follows it.
  EXPECT_TRUE(load_error(bad_json.dir()).starts_with("failed to parse manifest: failed to parse JSON: "));

  // A manifest above the persona file limit is still read.
  std::string big = R"({"id":"p","name":"P","version":"1","description":")" +
                    std::string(MAX_PACK_FILE_BYTES + 10, 'd') + R"("})";
  TempPack large(big);
  auto pack = load_pack(large.dir());
  ASSERT_TRUE(pack) << pack.error().message();
  // This manifest lists no personas, so loading succeeds with an empty persona list.
  EXPECT_TRUE(pack->personas.empty());
}

TEST(LoadPack, ReferenceErrors) {
  struct Case {
    const char* label;
    std::string reference;
    std::string error;  // with {root} for the canonical pack root
  };
  // Any ".." segment is refused, even when the path would land back inside the pack, as is any
  // absolute path. A missing file is reported as the root joined to the reference as written, with
  // its ./ kept.
  const Case cases[] = {
      {"parent", "../x.md", "path traversal rejected: ../x.md"},
      {"parent inside", "sub/../a.md", "path traversal rejected: sub/../a.md"},
      {"absolute", "/etc/hosts", "path traversal rejected: /etc/hosts"},
      {"missing", "./missing.md", "persona file not found: {root}/./missing.md"},
  };
  for (const auto& c : cases) {
    // The reference is spliced into the manifest JSON without escaping, so a reference may not
    // contain quotes or backslashes.
    TempPack pack(R"({"id":"p","name":"P","version":"1","personas":[")" + c.reference + R"("]})");
    pack.file("a.md", persona_md("a"));
    std::string expected = c.error;
    // 6 is the length of "{root}".
    if (auto at = expected.find("{root}"); at != std::string::npos)
      expected.replace(at, 6, pack.canonical_dir().string());
    EXPECT_EQ(load_error(pack.dir()), expected) << c.label;
  }
}

TEST(LoadPack, EscapesAndSpecialFilesAreRefused) {
  // A persona link to a file outside the pack.
  {
    TempPack pack;
    persona_test::write_file(pack.root() / "outside.md", persona_md("a"));
    // The target sits in root() beside pack/, so it resolves outside the canonical pack directory;
    // the error names the resolved target, not the link.
    pack.link("a.md", pack.root() / "outside.md");
    EXPECT_EQ(load_error(pack.dir()),
              "path escapes pack root: " + fs::canonical(pack.root() / "outside.md").string());
  }
  // A persona link to /dev/zero: outside, never read.
  {
    TempPack pack;
    pack.link("a.md", "/dev/zero");
    // Reading /dev/zero would never end, so the refusal has to come from resolution, before any
    // open.
    EXPECT_EQ(load_error(pack.dir()), "path escapes pack root: /dev/zero");
  }
  // A FIFO inside the pack: refused before it is opened, so no hang.
  {
    TempPack pack;
    // mkfifo returns 0 on success; the assertion stops this test if the FIFO cannot be made.
    ASSERT_EQ(::mkfifo((pack.dir() / "a.md").c_str(), 0600), 0);
    EXPECT_EQ(load_error(pack.dir()),
              "invalid file " + (pack.canonical_dir() / "a.md").string() + ": not a regular file");
  }
  // A directory named as a persona.
  {
    TempPack pack;
    fs::create_directory(pack.dir() / "a.md");
    EXPECT_EQ(load_error(pack.dir()),
              "invalid file " + (pack.canonical_dir() / "a.md").string() + ": not a regular file");
  }
  // Fixed names stay inside the pack too: instructions.md, .mcp.json and the
  // manifest itself.
  for (const char* fixed : {"instructions.md", ".mcp.json"}) {
    TempPack pack;
    pack.file("a.md", persona_md("a"));
    // The default-named files are resolved under the same rules as personas, so a link to
    // /dev/zero is refused rather than read.
    pack.link(fixed, "/dev/zero");
    EXPECT_EQ(load_error(pack.dir()), "path escapes pack root: /dev/zero") << fixed;
  }
  {
    TempPack pack("");
    persona_test::write_file(pack.root() / "m.json", R"({"id":"p","name":"P","version":"1"})");
    // The manifest itself is reached through a link to a file beside the pack, which must also be
    // refused as an escape.
    pack.link(".plugin/plugin.json", pack.root() / "m.json");
    EXPECT_EQ(load_error(pack.dir()),
              "path escapes pack root: " + fs::canonical(pack.root() / "m.json").string());
  }
  {
    TempPack pack("");
    fs::create_directories(pack.dir() / ".plugin");
    ASSERT_EQ(::mkfifo((pack.dir() / ".plugin/plugin.json").c_str(), 0600), 0);
    EXPECT_EQ(load_error(pack.dir()), "invalid file " +
                                          (pack.canonical_dir() / ".plugin/plugin.json").string() +
                                          ": not a regular file");
  }
  // The same target through a configured name.
  {
    // Here the instructions file is named in the manifest rather than found by its default name,
    // and the same escape check applies.
    TempPack pack(R"({"id":"p","name":"P","version":"1","personas":["a.md"],"pack_instructions":"i.md"})");
    pack.file("a.md", persona_md("a"));
    persona_test::write_file(pack.root() / "i.md", "outside");
    pack.link("i.md", pack.root() / "i.md");
    EXPECT_EQ(load_error(pack.dir()),
              "path escapes pack root: " + fs::canonical(pack.root() / "i.md").string());
  }
  // A link that stays inside the pack is followed.
  {
    TempPack pack;
    pack.file("real/a.md", persona_md("a"));
    // The relative target is resolved from the link's directory and stays inside, so the link is
    // followed and the reported path is the target's.
    pack.link("a.md", "real/a.md");
    pack.file("docs/guide.md", "guide");
    pack.link("instructions.md", "docs/guide.md");
    auto loaded = load_pack(pack.dir());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->personas[0].path, pack.canonical_dir() / "real/a.md");
    EXPECT_EQ(loaded->instructions, "guide");
  }
}

TEST(LoadPack, PersonaFileSizeAndEncoding) {
  // Exactly at the read limit: read, then refused by the persona's own limits.
  {
    TempPack pack;
    // persona_md with an empty body yields only the header, and the filler pads the text to
    // exactly MAX_PACK_FILE_BYTES.
    std::string text = persona_md("a", "", "");
    text += std::string(MAX_PACK_FILE_BYTES - text.size(), 'b');
    pack.file("a.md", text);
    // The read limit accepts a file of exactly that size, so the refusal comes from the body
    // limit, which the filler exceeds.
    EXPECT_EQ(load_error(pack.dir()), "invalid file " + (pack.canonical_dir() / "a.md").string() +
                                          ": body exceeds 262144 bytes");
  }
  {
    TempPack pack;
    // One byte over the read limit is refused by size, and the message gives both the actual size
    // and the maximum.
    pack.file("a.md", std::string(MAX_PACK_FILE_BYTES + 1, 'x'));
    EXPECT_EQ(load_error(pack.dir()), "invalid file " + (pack.canonical_dir() / "a.md").string() +
                                          ": file too large: 1310921 bytes (max 1310920)");
  }
  {
    TempPack pack;
    // A 0xFF byte never occurs in valid UTF-8, so this fails as a read error rather than as a
    // parse error.
    pack.file("a.md", persona_md("a", "", "bad \xff byte\n"));
    EXPECT_EQ(load_error(pack.dir()), "failed to read " + (pack.canonical_dir() / "a.md").string() +
                                          ": stream did not contain valid UTF-8");
  }
  {
    TempPack pack;
    // Frontmatter errors from the persona parser come back wrapped with the file's canonical path.
    pack.file("a.md", persona_md("a", "color: red\n"));
    EXPECT_TRUE(load_error(pack.dir()).starts_with(
        "invalid file " + (pack.canonical_dir() / "a.md").string() +
        ": failed to parse YAML frontmatter: unknown field `color`"));
  }
}

TEST(LoadPack, InstructionsAndMcpConfig) {
  // Written without braces, so each case can append fields before the closing brace.
  const std::string base = R"("id":"p","name":"P","version":"1","personas":["a.md"])";
  struct Case {
    const char* label;
    std::string extra_manifest;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;  // empty: loads
  };
  // The default names are optional, but a name set in the manifest must exist. .mcp.json is read
  // when present and may hold any JSON value, and the size limit covers the instructions file too.
  const Case cases[] = {
      {"no instructions at all", "", {}, ""},
      {"configured instructions missing", R"(,"pack_instructions":"docs/i.md")", {},
       "invalid file {root}/docs/i.md: pack_instructions file not found: docs/i.md"},
      {"configured mcp missing", R"(,"mcp_config":"m.json")", {},
       "invalid file {root}/m.json: mcp_config file not found: m.json"},
      {"mcp syntax error", "", {{".mcp.json", "{"}}, "failed to parse .mcp.json at {root}/.mcp.json: "},
      {"configured mcp syntax error", R"(,"mcp_config":"conf/m.json")", {{"conf/m.json", "[1,"}},
       "failed to parse .mcp.json at {root}/conf/m.json: "},
      {"mcp any value", "", {{".mcp.json", "42"}}, ""},
      {"instructions traversal", R"(,"pack_instructions":"../i.md")", {},
       "path traversal rejected: ../i.md"},
      {"instructions too large", "", {{"instructions.md", std::string(MAX_PACK_FILE_BYTES + 1, 'i')}},
       "invalid file {root}/instructions.md: file too large: 1310921 bytes (max 1310920)"},
  };
  for (const auto& c : cases) {
    TempPack pack("{" + base + c.extra_manifest + "}");
    pack.file("a.md", persona_md("a"));
    for (const auto& [name, content] : c.files) pack.file(name, content);
    std::string expected = c.error;
    if (auto at = expected.find("{root}"); at != std::string::npos)
      expected.replace(at, 6, pack.canonical_dir().string());
    std::string got = load_error(pack.dir());
    // An empty expectation means the pack must load. Otherwise only a prefix is compared, because
    // parser detail follows the fixed text.
    if (expected.empty())
      EXPECT_EQ(got, "loaded") << c.label;
    else
      EXPECT_TRUE(got.starts_with(expected)) << c.label << ": " << got;
  }

  // Configured names take precedence over the default instructions.md, and a regular file named
  // skills does not count as a skills directory.
  TempPack configured("{" + base + R"(,"pack_instructions":"docs/i.md","mcp_config":"m.json"})");
  configured.file("a.md", persona_md("a"));
  configured.file("docs/i.md", "text");
  configured.file("m.json", R"({"mcpServers":{}})");
  configured.file("instructions.md", "unused");
  configured.file("skills", "a regular file");
  auto pack = load_pack(configured.dir());
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->instructions, "text");
  EXPECT_EQ(platform::dump(*pack->mcp_config), R"({"mcpServers":{}})");
  EXPECT_FALSE(pack->skills_dir);
}

TEST(LoadPack, PersonaListedTwiceLoadsTwice) {
  // Duplicate references are not collapsed; each listing loads its own copy.
  TempPack pack(R"({"id":"p","name":"P","version":"1","personas":["a.md","a.md"]})");
  pack.file("a.md", persona_md("a"));
  auto loaded = load_pack(pack.dir());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->personas.size(), 2u);
}

TEST(SafeResolve, Table) {
  TempPack pack;
  pack.file("in/a.md", "x");
  const fs::path root = pack.canonical_dir();
  // Dot segments are removed, a missing file still resolves, and "." gives the root itself.
  // "in/.." is refused as traversal even though it names the root.
  EXPECT_EQ(*safe_resolve(root, "in/./a.md"), root / "in/a.md");
  EXPECT_EQ(*safe_resolve(root, "gone.md"), root / "gone.md");
  EXPECT_EQ(*safe_resolve(root, "."), root);
  EXPECT_EQ(safe_resolve(root, "in/..").error().kind, PackError::Kind::PathTraversal);
  EXPECT_EQ(safe_resolve(root, "/in/a.md").error().kind, PackError::Kind::PathTraversal);
  // The link "up" points at the pack's parent, so resolving through it lands in root(), outside
  // the pack, and the error names that canonical directory.
  pack.link("up", "..");
  EXPECT_EQ(safe_resolve(root, "up").error().message(),
            "path escapes pack root: " + fs::canonical(pack.root()).string());
}

TEST(ReadBoundedFile, RefusesSpecialFilesAndFinalLinks) {
  // /dev/zero is a device rather than a regular file, and a missing path fails at stat with the
  // system text.
  EXPECT_EQ(read_bounded_file("/dev/zero").error().message(),
            "invalid file /dev/zero: not a regular file");
  EXPECT_EQ(read_bounded_file("/nonexistent").error().message(),
            "invalid file /nonexistent: cannot stat file: No such file or directory");
  TempPack pack;
  auto target = pack.file("t.md", "text");
  EXPECT_EQ(*read_bounded_file(target), "text");
  pack.link("l.md", target);
  // A link as the last path component is refused instead of followed, so callers must pass a path
  // that has already been resolved.
  EXPECT_EQ(read_bounded_file(pack.dir() / "l.md").error().kind, PackError::Kind::ReadFailed);
}

}  // namespace
}  // namespace tessary_pruv_persona
