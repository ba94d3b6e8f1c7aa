// Project hints and skills on small file trees, and the skill loading tool
// on the skills they find.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_harness.hpp"
#include "async_test_support.hpp"
#include "tessary_pruv_agent/builtin.hpp"
#include "tessary_pruv_agent/hints.hpp"
#include "testsupport/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary_pruv_agent;
using platform::json;

// Creates the parent directories first, so one call can place a file at any depth of the temporary
// tree. Binary mode writes the text's bytes without newline translation, which keeps the byte
// counts in the budget tests exact.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Wraps front matter in the two "---" marker lines and appends a body. For example,
// skill_md("name: h") gives "---\nname: h\n---\nBody\n".
std::string skill_md(std::string_view front, std::string_view body = "Body\n") {
  return "---\n" + std::string(front) + "\n---\n" + std::string(body);
}

// Keeps the skill names in the order the section lists them, so comparisons check that order as
// well as the names.
std::vector<std::string> names(const std::vector<hints::SkillEntry>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

// Every notes file gets a two-line-feed separator. Home comes first, then the repository root,
// then each directory down to the working directory. Traced: "home notes" + "\n\n" + "root" +
// "\n\n" + "" (the empty a/AGENTS.md) + "\n\n" + "leaf é" + "\n". The .git entry at r stops the
// upward walk there, so tmp/AGENTS.md above it is never read.
TEST(AgentHints, NotesFromRepositoryRootDownPrecededByHome) {
  testsupport::TempDir tmp;
  const auto home = tmp.path() / "home";
  const auto repo = tmp.path() / "r";
  write(home / "AGENTS.md", "home notes");
  write(repo / "AGENTS.md", "root");
  write(repo / "a" / "AGENTS.md", "");  // an empty file adds only the separator
  write(repo / "a" / "b" / "AGENTS.md", "leaf \xc3\xa9");
  write(repo / ".git", "gitdir: /elsewhere\n");  // a linked work tree
  write(tmp.path() / "AGENTS.md", "above the repository: never read");
  // The skill lives under the working directory a/b, not under the repository root, and it still
  // gets listed.
  write(repo / "a" / "b" / ".agents" / "skills" / "one" / "SKILL.md", skill_md("name: one\ndescription: First one"));

  // The trailing "" gives the working directory a trailing separator, and the expected text shows
  // that this does not change the walk.
  auto s = hints::build_hints_section(repo / "a" / "b" / "", home);
  EXPECT_EQ(s.text,
            "# Additional Instructions\n"
            "\n## Project Hints\nhome notes\n\nroot\n\n\n\nleaf \xc3\xa9\n"
            "\n## Available Skills\n- one: First one\n"
            "\nUse the `load_skill` tool to read the full content of a skill before using it.\n");

  // Outside a repository only the working directory counts; when it is the
  // home directory its notes and skills come once.
  auto plain = hints::build_hints_section(home, home / "");
  // The working directory and the home directory differ only by a trailing separator here, and the
  // home notes appear once.
  EXPECT_EQ(plain.text, "# Additional Instructions\n\n## Project Hints\nhome notes\n");
  write(home / ".agents" / "skills" / "h" / "SKILL.md", skill_md("name: h"));
  // The home skill is listed once even though home is both the working directory and the home
  // directory.
  EXPECT_EQ(names(hints::build_hints_section(home, home).skills), std::vector<std::string>{"h"});

  // Nothing at all: no section.
  EXPECT_EQ(hints::build_hints_section(tmp.path() / "empty", std::nullopt).text, "");
}

// The hints budget is 131,072 bytes. big is "a" followed by two-byte "é" characters, so every
// character starts at an odd offset. The character starting at 131,071 takes bytes 131,071 and
// 131,072, and a cut at 131,072 would split it. The text therefore stops at 131,071 bytes, and the
// sub directory's file is never read.
TEST(AgentHints, HintBudgetCutsOnACharacterAndStops) {
  testsupport::TempDir tmp;
  const auto repo = tmp.path();
  // A .git directory containing HEAD marks tmp itself as the repository root, so the root's notes
  // come before sub's notes.
  write(repo / ".git" / "HEAD", "ref");
  // Two-byte characters whose cut at 131,072 would split one.
  std::string big = "a";
  while (big.size() < 200000) big += "\xc3\xa9";
  write(repo / "AGENTS.md", big);
  write(repo / "sub" / "AGENTS.md", "never read");
  auto s = hints::build_hints_section(repo / "sub", std::nullopt);
  const std::string head = "# Additional Instructions\n\n## Project Hints\n";
  ASSERT_TRUE(s.text.starts_with(head));
  // Strips the heading and the single line feed that follows the notes, leaving only the notes
  // bytes.
  const std::string hints_text = s.text.substr(head.size(), s.text.size() - head.size() - 1);
  // 131,071 is the largest character boundary not past 131,072.
  EXPECT_EQ(hints_text, big.substr(0, 131071));
  EXPECT_EQ(hints_text.find("never"), std::string::npos);

  // Files that fill the budget to 131,070 bytes or more end the reading.
  write(repo / "AGENTS.md", std::string(131070, 'x'));
  write(repo / "sub" / "AGENTS.md", "more");
  s = hints::build_hints_section(repo / "sub", std::nullopt);
  // The section holds the heading, the 131,070 x bytes and the final line feed, and nothing from
  // sub.
  EXPECT_EQ(s.text.size(), head.size() + 131070 + 1);
  // One byte fewer leaves room: 131,069 + 2 separator bytes + 1 byte of "more" = 131,072. Only "m"
  // survives the cut.
  write(repo / "AGENTS.md", std::string(131069, 'x'));
  s = hints::build_hints_section(repo / "sub", std::nullopt);
  EXPECT_EQ(s.text.size(), head.size() + 131072 + 1);
  EXPECT_TRUE(s.text.ends_with("x\n\nm\n"));
}

// Each skill name is trimmed. The first skill to claim a name wins: b's "dup" and the home "dup"
// are dropped, and a keeps it. Skills are dropped when they have no name, a number as their name,
// a blank name, no front matter, front matter that is a list, unparsable front matter, or empty
// front matter. A description that is not a string shows as empty. Quoted values stay strings and
// are trimmed too. Working-directory skills are listed before home skills, each in directory-name
// order.
TEST(AgentHints, SkillFrontMatterRules) {
  testsupport::TempDir tmp;
  const auto cwd = tmp.path() / "w";
  const auto home = tmp.path() / "home";
  const auto skills = cwd / ".agents" / "skills";
  write(skills / "a" / "SKILL.md", skill_md("name: '  dup  '\ndescription: from a"));
  write(skills / "b" / "SKILL.md", skill_md("name: dup\ndescription: from b"));
  write(skills / "c" / "SKILL.md", skill_md("description: no name"));
  write(skills / "d" / "SKILL.md", skill_md("name: 5"));
  write(skills / "e" / "SKILL.md", skill_md("name: '   '"));
  write(skills / "f" / "SKILL.md", skill_md("name: listed\ndescription: [x, y]"));
  write(skills / "g" / "SKILL.md", "no front matter\n");
  write(skills / "h" / "SKILL.md", skill_md("- a list"));
  write(skills / "i" / "SKILL.md", skill_md("name: [unclosed"));
  write(skills / "j" / "SKILL.md", "---\n---\nempty front matter\n");
  write(skills / "k" / "SKILL.md", skill_md("name: \"quoted 5\"\ndescription: \"  spaced  \""));
  // A plain file in the skills directory is not a skill directory and adds nothing.
  write(skills / "file.md", "not a directory");
  write(home / ".agents" / "skills" / "x" / "SKILL.md", skill_md("name: dup\ndescription: from home"));
  write(home / ".agents" / "skills" / "y" / "SKILL.md", skill_md("name: homely"));

  auto s = hints::build_hints_section(cwd, home);
  EXPECT_EQ(names(s.skills), (std::vector<std::string>{"dup", "listed", "quoted 5", "homely"}));
  EXPECT_EQ(s.text,
            "# Additional Instructions\n"
            "\n## Available Skills\n- dup: from a\n- listed: \n- quoted 5: spaced\n- homely: \n"
            "\nUse the `load_skill` tool to read the full content of a skill before using it.\n");
  // The kept "dup" entry points at a's SKILL.md, the file whose name won.
  EXPECT_EQ(s.skills[0].skill_file, skills / "a" / "SKILL.md");
}

// A skill with references, scripts, a nested skill, and links: one into its own subdirectory, one back to itself,
// one out of the skill, and a cycle.
struct SkillTree {
  // Every path of the tree lives inside this temporary directory, which is removed with the
  // fixture.
  testsupport::TempDir tmp;
  fs::path cwd = tmp.path() / "w";
  // The skill "s" under test. Its tree holds a plain file, a script, a nested skill and four
  // symbolic links.
  fs::path dir = cwd / ".agents" / "skills" / "s";
  // The skills found once, at construction. load_skill is handed this list on every call.
  std::vector<hints::SkillEntry> skills;

  SkillTree() {
    write(dir / "SKILL.md", skill_md("name: s\ndescription: d", "Use it.\n"));
    write(dir / "references" / "a.md", "alpha");
    write(dir / "scripts" / "run.sh", "echo");
    write(dir / "nested" / "SKILL.md", skill_md("name: nested"));
    write(dir / "nested" / "inner.md", "belongs to nested");
    write(tmp.path() / "secret.txt", "outside");
    fs::create_directory_symlink(dir / "scripts", dir / "alias");
    fs::create_directory_symlink(dir, dir / "references" / "self");
    fs::create_symlink(tmp.path() / "secret.txt", dir / "references" / "out.txt");
    fs::create_directories(dir / "loop");
    fs::create_directory_symlink(dir / "loop", dir / "loop" / "again");
    write(cwd / ".agents" / "skills" / "plain" / "SKILL.md", "---\nname: plain\n---no line feed\nrest");
    write(cwd / ".agents" / "skills" / "open" / "SKILL.md", "---\nname: open\n");
    // Runs without a home directory, so only the working directory's skills are found.
    skills = hints::build_hints_section(cwd, std::nullopt).skills;
  }

  // Runs call_load_skill to completion on the test's async runner. The lambda captures args by
  // reference, which stays valid because run returns only after the call has finished.
  types::ToolResult load(json args) {
    return async_test::run([&]() { return builtin::call_load_skill(args, skills); });
  }
  // Returns the text of the first content part. std::get throws if that part is not text.
  std::string text(json args) {
    auto r = load(std::move(args));
    return std::get<types::TextPart>(r.content.at(0)).text;
  }
};

// The skill's supporting files are listed relative to the skill directory. The nested directory
// has its own SKILL.md, so its files belong to it and are left out. out.txt is still listed here
// even though it points outside; loading it is refused later.
TEST(AgentHints, SupportingFilesFollowLinksOnceAndSkipNestedSkills) {
  SkillTree t;
  // "open" has no closing mark; "plain" has one, directly followed by text.
  ASSERT_EQ(names(t.skills), (std::vector<std::string>{"plain", "s"}));
  std::vector<std::string> rel;
  // relative_path is dereferenced directly, because every listed file is expected to lie under the
  // skill.
  for (const auto& f : t.skills[1].supporting_files) rel.push_back(*builtin::relative_path(t.skills[1], f));
  // The link to scripts comes first in path order, so scripts' file shows
  // under the link's name only; the loop and the link back add nothing.
  EXPECT_EQ(rel, (std::vector<std::string>{"alias/run.sh", "references/a.md", "references/out.txt"}));
}

// "skill/path" loads one supporting file, wrapped in a "# Loaded:" heading and a closing footer.
// Backslashes count as separators only after the first "/". "s\\alias\\run.sh" is therefore looked
// up as a skill name, while "s/alias\\run.sh" becomes "s/alias/run.sh". A link resolving outside
// the skill is refused. An empty path and a nested skill's file are both "not found". A name that
// is not a string, or arguments that are not an object, count as a missing name.
TEST(AgentHints, LoadSkillAnswers) {
  SkillTree t;
  struct Case {
    json args;
    std::string text;
    bool error;
  };
  // Each case gives the arguments, the exact text of the first content part, and whether the
  // result is flagged as an error.
  const std::vector<Case> cases = {
      {{{"name", "s"}},
       "Use it.\n\n\n## Supporting Files\n\n"
       "- alias/run.sh (load_skill(name: \"s/alias/run.sh\"))\n"
       "- references/a.md (load_skill(name: \"s/references/a.md\"))\n"
       "- references/out.txt (load_skill(name: \"s/references/out.txt\"))\n",
       false},
      {{{"name", "s/references/a.md"}}, "# Loaded: s/references/a.md\n\nalpha\n\n---\nFile loaded into context.", false},
      {{{"name", "s\\alias\\run.sh"}}, "load_skill: skill \"s\\\\alias\\\\run.sh\" not found. Available: [\"plain\", \"s\"]", true},
      {{{"name", "s/alias\\run.sh"}}, "# Loaded: s/alias/run.sh\n\necho\n\n---\nFile loaded into context.", false},
      {{{"name", "s/references/out.txt"}},
       "load_skill: refusing to load \"s\"/references/out.txt: resolves outside the skill directory", true},
      {{{"name", "s/"}},
       "load_skill: file \"\" not found in skill \"s\". Available: [\"alias/run.sh\", \"references/a.md\", "
       "\"references/out.txt\"]",
       true},
      {{{"name", "s/nested/inner.md"}},
       "load_skill: file \"nested/inner.md\" not found in skill \"s\". Available: [\"alias/run.sh\", "
       "\"references/a.md\", \"references/out.txt\"]",
       true},
      {{{"name", ""}}, "load_skill: skill \"\" not found. Available: [\"plain\", \"s\"]", true},
      {{{"name", 5}}, "load_skill: missing required argument \"name\"", true},
      {json::array(), "load_skill: missing required argument \"name\"", true},
  };
  // The arguments are streamed into each failure message, so a failing case names its own input.
  for (const auto& c : cases) {
    auto r = t.load(c.args);
    EXPECT_EQ(std::get<types::TextPart>(r.content.at(0)).text, c.text) << c.args;
    EXPECT_EQ(r.is_error, c.error) << c.args;
    // call_load_skill is given no tool call id, and its result leaves the id empty.
    EXPECT_EQ(r.tool_call_id, "");
  }

  // The body starts right after the closing mark; without a line feed there
  // the rest of its line stays; a skill without files lists none.
  EXPECT_EQ(t.text({{"name", "plain"}}), "no line feed\nrest");
  // Any path under a skill without supporting files gets this answer, whatever the path is.
  EXPECT_EQ(t.text({{"name", "plain/x"}}), "load_skill: skill \"plain\" has no supporting files.");
  // Edited or removed files show at the next call.
  write(t.cwd / ".agents" / "skills" / "plain" / "SKILL.md", "---\nname: plain\n---\n" + std::string(40000, 'x'));
  EXPECT_EQ(t.text({{"name", "plain"}}).size(), builtin::kMaxResultTextBytes);
  // Once the skill's directory is gone, the entry still names it, but reading fails and the answer
  // reports the failure.
  fs::remove_all(t.cwd / ".agents" / "skills" / "plain");
  EXPECT_TRUE(t.text({{"name", "plain"}}).starts_with("load_skill: could not read \""));
}

// The body is "a" followed by two-byte characters, so characters start at odd offsets. The one
// starting at 32,767 takes bytes 32,767 and 32,768, and the limit would split it, so the answer
// ends after 32,767 bytes.
TEST(AgentHints, LoadSkillCutsOnACharacterBoundary) {
  testsupport::TempDir tmp;
  const auto dir = tmp.path() / ".agents" / "skills" / "w";
  // The front matter block is 14 bytes, so the body's two-byte characters
  // straddle the 32,768-byte mark.
  std::string body = "a";
  while (body.size() < 40000) body += "\xc3\xa9";
  write(dir / "SKILL.md", "---\nname: w\n---\n" + body);
  // The temporary directory itself is the working directory, and no home is given.
  auto skills = hints::build_hints_section(tmp.path(), std::nullopt).skills;
  auto r = async_test::run([&]() { return builtin::call_load_skill(json{{"name", "w"}}, skills); });
  EXPECT_EQ(std::get<types::TextPart>(r.content.at(0)).text, body.substr(0, 32767));
}

// A session over a tree with notes and a skill: the section joins the system
// prompt, the agent's own tools are offered, and a load_skill call is
// answered in the round with its updates.
TEST(AgentHints, SessionOffersSkillsAndAnswersLoadSkill) {
  testsupport::TempDir tmp;
  write(tmp.path() / "w" / "AGENTS.md", "be brief");
  write(tmp.path() / "w" / ".agents" / "skills" / "one" / "SKILL.md", skill_md("name: one\ndescription: d", "Steps.\n"));
  auto config = agent_test::test_config();
  // Turns the hints section on for the session; it is then appended to the system prompt.
  config.hints = true;
  agent_test::Agent agent(config);
  // HOME names a directory that is never created, so no home notes or skills take part.
  agent.env.set("HOME", (tmp.path() / "home").string());
  // Two scripted model answers. The first asks for load_skill with {"name":"one"} under id c1. The
  // second ends the turn with "done" after the tool result has been sent back.
  agent.model->steps = {
      agent_test::answer(R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"c1","type":"function",)"
                         R"("function":{"name":"load_skill","arguments":"{\"name\":\"one\"}"}}]},"finish_reason":"tool_calls"}]})"),
      agent_test::answer(R"({"choices":[{"message":{"content":"done"},"finish_reason":"stop"}]})")};
  std::vector<std::string> lines;
  // The session's working directory is the tree holding AGENTS.md and the skill.
  const json where = {{"cwd", (tmp.path() / "w").string()}};
  agent.run([&]() -> agent_test::async::Task<void> {
    auto session = co_await agent.open_session(where);
    agent.prompt(session, "go");
    lines = co_await agent.until_answer("p");
  });
  // One request goes to the model before the tool call and one after it.
  ASSERT_EQ(agent.model->requests.size(), 2u);
  const json& first = agent.model->requests[0];
  // The system message is the configured prompt "sys", a blank line, and then the section.
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().starts_with(
      "sys\n\n# Additional Instructions\n\n## Project Hints\nbe brief\n\n## Available Skills\n- one: d\n"));
  std::vector<std::string> tools;
  for (const auto& t : first["tools"]) tools.push_back(t["function"]["name"]);
  // The agent's own tools are offered in this order, with load_skill last.
  EXPECT_EQ(tools, (std::vector<std::string>{"mcp_search", "mcp_activate", "mcp_install", "mcp_deactivate",
                                             "load_skill"}));
  std::vector<std::string> updates;
  for (const auto& l : lines) {
    // fixed_ids makes the session id compare as ses_ID, so whole update lines can be matched
    // exactly.
    if (l.find("tool_call") != std::string::npos) updates.push_back(agent_test::fixed_ids(l));
  }
  // The call is announced as pending, marked in progress, then completed with the skill body as
  // its content.
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_NE(updates[0].find(R"("status":"pending")"), std::string::npos);
  EXPECT_EQ(updates[1],
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"sessionUpdate":"tool_call_update","status":"in_progress","toolCallId":"c1"}}})");
  EXPECT_EQ(updates[2],
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_ID","update":{"content":[{"content":{"text":"Steps.\n","type":"text"},"type":"content"}],"rawOutput":{"isError":false},"sessionUpdate":"tool_call_update","status":"completed","toolCallId":"c1"}}})");
  const json& second = agent.model->requests[1]["messages"];
  // The tool message carries the result as an array of content parts, linked to the call by its
  // id.
  EXPECT_EQ(second.back()["content"], json::parse(R"([{"text":"Steps.\n","type":"text"}])"));
  EXPECT_EQ(second.back()["tool_call_id"], "c1");
}

}  // namespace
