/*
 * Checks resolve_pack, which reads a pack directory into per-persona settings, and
 * resolve_loaded_pack, which resolves a LoadedPack built in memory. The fixture test covers how
 * pack and persona values merge. Table tests feed hand-built packs through the in-memory path to
 * cover name rules, model and token environment, MCP servers and hooks. The last test shows that
 * load errors reach resolve_pack's caller unchanged. Errors are compared by their full message
 * text, so any change of wording in the resolver breaks these tests.
 */
#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "tessary_pruv_persona/resolve.hpp"

namespace tessary_pruv_persona {
namespace {

namespace fs = std::filesystem;
using persona_test::fixture;
using persona_test::persona_md;
using persona_test::TempPack;

TEST(ResolvePack, ValidFixture) {
  auto pack = resolve_pack(fixture("valid"));
  // ASSERT rather than EXPECT, so that the dereferences below never run on an error result; on
  // failure the error's message is printed.
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->id, "release-crew");
  EXPECT_EQ(pack->name, "Release Crew");
  EXPECT_EQ(pack->version, "1.2.0");
  EXPECT_EQ(pack->description, "Agents that ship releases");
  ASSERT_EQ(pack->personas.size(), 2u);

  const ResolvedPersona& alpha = pack->personas[0];
  EXPECT_EQ(alpha.pack_version, "1.2.0");
  EXPECT_EQ(alpha.instructions, "Follow the release checklist.");
  EXPECT_EQ(alpha.model, "base-model");
  EXPECT_FALSE(alpha.provider);
  EXPECT_EQ(alpha.triggers, (ResolvedTriggers{true, {"deploy", "release"}, true}));
  // The persona's db replaces the pack's; search comes from the pack with its
  // non-string args and env values dropped; broken has no command.
  ASSERT_EQ(alpha.mcp_servers.size(), 2u);
  // Servers are expected in name order ("db" before "search"), as McpServersAndHooks also shows
  // with "aaa" coming first.
  EXPECT_EQ(alpha.mcp_servers[0],
            (ResolvedMcpServer{"db", "persona-db", {"--read-only"}, {{"MODE", "strict"}}}));
  EXPECT_EQ(alpha.mcp_servers[1],
            (ResolvedMcpServer{"search", "search-server", {"--fast"}, {{"KEY", "v"}}}));
  ASSERT_TRUE(alpha.hooks);
  EXPECT_EQ(*alpha.hooks, (ResolvedHooks{std::nullopt, "summarize", std::nullopt}));
  // The model entry comes before the token entry, and the token count is written as decimal text.
  EXPECT_EQ(alpha.env, (std::vector<EnvPair>{{"TESSARY_PRUV_AGENT_MODEL", "base-model"},
                                             {"TESSARY_PRUV_AGENT_MAX_CONTEXT_TOKENS", "200000"}}));

  const ResolvedPersona& beta = pack->personas[1];
  // beta declares no db of its own, so the pack's entry is kept as it is.
  EXPECT_EQ(beta.mcp_servers[0], (ResolvedMcpServer{"db", "pack-db", {"--pack"}, {}}));
  EXPECT_FALSE(beta.hooks);
  EXPECT_EQ(beta.triggers, (ResolvedTriggers{false, {"ship"}, false}));
}

// A pack built in memory, for the table tests of resolution.
LoadedPersona persona(std::string name) {
  LoadedPersona p;
  // The path is built before name is moved from on the next line; swapping the two lines would
  // read a moved-from string.
  p.path = "/packs/p/" + name + ".md";
  p.name = std::move(name);
  // Fixed display name and description, so that only the name varies between table cases.
  p.display_name = "D";
  p.description = "Desc";
  return p;
}

TEST(ResolveLoadedPack, NameChecks) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::string error;
  };
  // 64 is the inclusive upper bound; the 65-letter case below is the first length that fails.
  const std::string letters64(64, 'a');
  std::string two_byte_40;
  // 40 copies of a two-byte sequence make 80 bytes, over the limit, yet the expected error is
  // about characters: resolution reports the character check alone and skips the length error.
  for (int i = 0; i < 40; ++i) two_byte_40 += "\xC3\xA9";
  // An empty error text means the case must resolve.
  const Case cases[] = {
      {"empty pack", {}, "failed to parse manifest: pack contains zero personas"},
      {"duplicate", {"alpha", "alpha"},
       "invalid file /packs/p/alpha.md: duplicate persona name \"alpha\""},
      {"space", {"my agent"},
       "invalid file /packs/p/my agent.md: persona name \"my agent\" contains invalid "
       "characters (allowed: [a-zA-Z0-9_-])"},
      {"dot", {"agent.one"},
       "invalid file /packs/p/agent.one.md: persona name \"agent.one\" contains invalid "
       "characters (allowed: [a-zA-Z0-9_-])"},
      {"65 letters", {std::string(65, 'a')},
       "invalid file /packs/p/" + std::string(65, 'a') + ".md: persona name \"" +
           std::string(65, 'a') + "\" exceeds 64 characters (got 65)"},
      {"characters before length", {two_byte_40},
       "invalid file /packs/p/" + two_byte_40 + ".md: persona name \"" + two_byte_40 +
           "\" contains invalid characters (allowed: [a-zA-Z0-9_-])"},
      {"64 letters", {letters64}, ""},
      {"allowed set", {"Az09_-"}, ""},
  };
  for (const auto& c : cases) {
    LoadedPack pack;
    pack.manifest.version = "1";
    for (const auto& n : c.names) pack.personas.push_back(persona(n));
    auto resolved = resolve_loaded_pack(pack);
    // When an error is expected, a successful result is turned into the text "resolved", so the
    // comparison fails readably instead of calling error() on a value.
    if (c.error.empty())
      EXPECT_TRUE(resolved) << c.label << ": " << resolved.error().message();
    else
      EXPECT_EQ(resolved ? "resolved" : resolved.error().message(), c.error) << c.label;
  }
}

TEST(ResolveLoadedPack, ModelInstructionsAndEnv) {
  struct Case {
    const char* label;
    std::optional<std::string> model;
    std::optional<std::uint64_t> tokens;
    std::optional<std::string> expected_model;
    std::vector<EnvPair> env;
  };
  // Worked cases: "  gpt-x  " is trimmed to "gpt-x"; a blank model gives no model but still an env
  // entry with an empty value; a token count of 0 is still written; with both set, the model entry
  // comes first.
  const Case cases[] = {
      {"trimmed model", "  gpt-x  ", std::nullopt, "gpt-x", {{"TESSARY_PRUV_AGENT_MODEL", "gpt-x"}}},
      {"blank model", "  ", std::nullopt, std::nullopt, {{"TESSARY_PRUV_AGENT_MODEL", ""}}},
      {"tokens only", std::nullopt, 200000, std::nullopt,
       {{"TESSARY_PRUV_AGENT_MAX_CONTEXT_TOKENS", "200000"}}},
      {"both, model first", "m", 0, "m",
       {{"TESSARY_PRUV_AGENT_MODEL", "m"}, {"TESSARY_PRUV_AGENT_MAX_CONTEXT_TOKENS", "0"}}},
      {"neither", std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    LoadedPack pack;
    pack.instructions = " \n\t ";
    LoadedPersona p = persona("a");
    p.model = c.model;
    p.max_context_tokens = c.tokens;
    pack.personas.push_back(p);
    auto resolved = resolve_loaded_pack(pack);
    // Stops the case before personas[0] is indexed on a failed resolution.
    ASSERT_TRUE(resolved) << c.label;
    const ResolvedPersona& r = resolved->personas[0];
    EXPECT_EQ(r.model, c.expected_model) << c.label;
    EXPECT_EQ(r.env, c.env) << c.label;
    EXPECT_FALSE(r.instructions) << c.label;  // white space only
    // A persona with no trigger settings gets a default-constructed ResolvedTriggers.
    EXPECT_EQ(r.triggers, ResolvedTriggers{}) << c.label;
  }
}

TEST(ResolveLoadedPack, McpServersAndHooks) {
  LoadedPack pack;
  // The pack config maps server names to entries. An entry's own "name" is ignored, "web" has no
  // command and is dropped, and the number value of "N" is dropped from env.
  pack.mcp_config = platform::json::parse(R"({"mcpServers":{
      "db":{"command":"pack-db","name":"ignored"},
      "web":{"args":["only args"]},
      "aaa":{"command":"first","env":{"S":"s","N":5}}}})");
  LoadedPersona p = persona("a");
  // The persona's "db" replaces the pack's, and of the two "zz" entries the later one ("two") is
  // kept.
  p.mcp_servers = {platform::json::parse(R"({"name":"db","command":"persona-db","args":[],"env":{}})"),
                   platform::json::parse(R"({"name":"zz","command":"one","args":[],"env":{}})"),
                   platform::json::parse(R"({"name":"zz","command":"two","args":[],"env":{}})")};
  p.hooks = persona::Hooks{};
  pack.personas.push_back(p);
  LoadedPersona q = persona("b");
  q.hooks = persona::Hooks{std::nullopt, "stop", std::nullopt};
  pack.personas.push_back(q);

  auto resolved = resolve_loaded_pack(pack);
  ASSERT_TRUE(resolved);
  const auto& a = resolved->personas[0];
  // Three servers: "web" is dropped, the two "zz" collapse into one, and the result is sorted by
  // name.
  ASSERT_EQ(a.mcp_servers.size(), 3u);
  EXPECT_EQ(a.mcp_servers[0], (ResolvedMcpServer{"aaa", "first", {}, {{"S", "s"}}}));
  EXPECT_EQ(a.mcp_servers[1].command, "persona-db");
  EXPECT_EQ(a.mcp_servers[2].command, "two");
  EXPECT_FALSE(a.hooks);  // an empty hooks mapping gives none
  const auto& b = resolved->personas[1];
  // b declares no servers, so it gets only the pack's usable ones, "aaa" and "db".
  EXPECT_EQ(b.mcp_servers.size(), 2u);
  EXPECT_EQ(b.hooks, (ResolvedHooks{std::nullopt, "stop", std::nullopt}));

  // An array under mcpServers is not an error; it yields no servers at all.
  pack.mcp_config = platform::json::parse(R"({"mcpServers":[{"command":"x"}]})");
  auto array_servers = resolve_loaded_pack(pack);
  ASSERT_TRUE(array_servers);
  EXPECT_EQ(array_servers->personas[1].mcp_servers.size(), 0u);
}

TEST(ResolvePack, LoadErrorsPassThrough) {
  TempPack pack(R"({"id":"p","name":"P","version":"1","personas":[]})");
  // Same text as the in-memory empty-pack case, so the load path and the resolve path agree.
  EXPECT_EQ(resolve_pack(pack.dir()).error().message(),
            "failed to parse manifest: pack contains zero personas");
  TempPack twice(R"({"id":"p","name":"P","version":"1","personas":["a.md","b.md"]})");
  twice.file("a.md", persona_md("alpha"));
  twice.file("b.md", persona_md("alpha"));
  // The message names the canonical path of the second file, the one carrying the duplicate name.
  EXPECT_EQ(resolve_pack(twice.dir()).error().message(),
            "invalid file " + (twice.canonical_dir() / "b.md").string() +
                ": duplicate persona name \"alpha\"");
}

}  // namespace
}  // namespace tessary_pruv_persona
