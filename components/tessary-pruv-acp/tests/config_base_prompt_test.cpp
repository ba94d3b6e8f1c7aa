// The compiled-in base prompt keeps its sections, in order, and the commands
// it directs agents to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary_pruv_acp/config/base_prompt.hpp"

namespace {

// Each heading is searched for from just past the previous match. The newlines around it mean the
// heading must stand on its own line. So headings in the wrong order, or a heading that only
// appears inside other text, make the test fail.
TEST(ConfigBasePrompt, SectionsInOrder) {
  const std::string text(tessary_pruv_acp::config::compiled_base_prompt());
  EXPECT_TRUE(text.starts_with("You are operating inside Tessary, a Nostr-based workspace"));
  const std::vector<std::string> headings = {
      "## Tessary CLI",        "## Conversational Agent Creation", "## Communication Patterns",
      "### Mentions",          "### Callback Mentions",            "### Threading",
      "### General",           "## Startup Recovery",              "## Workspace Layout",
      "## Agent Memory",       "## Engineering Discipline",        "## Working in the Repo",
      "## Autonomy",
  };
  std::size_t at = 0;
  for (const auto& h : headings) {
    const auto found = text.find("\n" + h + "\n", at);
    ASSERT_NE(found, std::string::npos) << h;
    // found points at the newline before the heading, so the next search starts at the heading
    // text itself.
    at = found + 1;
  }
  // Fixed command snippets that must appear word for word; the doubled backslashes mean the prompt
  // must contain a literal backslash-n, not a line break.
  for (const std::string fixed : {
           "printf 'first\\n\\nsecond\\n' | tessary messages send ... --content -",
           "--content 'first\\n\\nsecond'",
           "tessary agents draft-create --channel <current-channel-uuid> --display-name <name> --system-prompt "
           "<instructions>",
           "tessary messages get --channel <UUID> --since <ts>",
           "tessary messages search --query \"...\"",
           "`ALL_CAPS_WITH_UNDERSCORES.md`",
           "65,535 bytes",
           "`mem/<topic>`",
           "git rev-parse HEAD",
           "`user.name` and `user.email`",
       })
    EXPECT_NE(text.find(fixed), std::string::npos) << fixed;
}

}  // namespace
