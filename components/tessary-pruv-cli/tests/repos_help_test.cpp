// Help texts of the code-collaboration subcommands are part of the
// interface: a few are pinned here byte for byte.
#include <gtest/gtest.h>

#include <sstream>

#include "tessary_pruv_cli/run.hpp"

namespace tessary_pruv_cli {
namespace {

std::string help(std::vector<std::string> words) {
  words.insert(words.begin(), "tessary");
  std::istringstream in;
  std::ostringstream out, err;
  platform::MapEnvironment no_env;
  EXPECT_EQ(run_from_args(words, Io{in, out, err}, no_env), 0);
  EXPECT_EQ(err.str(), "");
  return out.str();
}

TEST(ReposHelp, ProtectSet) {
  EXPECT_EQ(help({"repos", "protect", "set", "-h"}),
            "Create or replace the rule for an exact ref pattern\n"
            "Usage: tessary repos protect set [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -h                          Print help (see more with '--help')\n"
            "  --help                      Print help\n"
            "  --id ID REQUIRED            Repository identifier (d-tag)\n"
            "  --ref REF_PATTERN REQUIRED  Full ref pattern, such as refs/heads/main or refs/heads/*\n"
            "  --push PUSH                 Minimum role allowed to push [possible values: owner, admin, member]\n"
            "  --no-force-push             Reject non-fast-forward updates\n"
            "  --no-delete                 Reject deletion of matching refs\n"
            "  --require-patch             Require the NIP-34 patch workflow instead of direct pushes\n");
}

TEST(ReposHelp, ProtectSetLongHelpExplainsEachRole) {
  const std::string pad(30, ' ');
  std::string text = help({"repos", "protect", "set", "--help"});
  EXPECT_NE(text.find("  --push PUSH                 Minimum role allowed to push\n" + pad + "Possible values:\n" + pad +
                      "- owner:  Repository owner only\n" + pad + "- admin:  Repository owner or channel admin\n" +
                      pad + "- member: Any channel member\n"),
            std::string::npos)
      << text;
}

TEST(ReposHelp, ExampleBlocksCloseTheHelp) {
  struct Case {
    std::vector<std::string> words;
    std::string tail;
  } cases[] = {
      {{"patches", "send", "-h"},
       "\nExamples:\n"
       "  git format-patch -1 HEAD --stdout | tessary-pruv patches send --repo-owner <hex> --repo-id myrepo "
       "--patch-file - --root\n"
       "  tessary-pruv patches send --repo-owner <hex> --repo-id myrepo --patch-file 0001-fix.patch "
       "--reply-to <prev-patch-id>\n"},
      {{"workflows", "trigger", "-h"},
       "\nExamples:\n"
       "  tessary-pruv workflows trigger --workflow <UUID>\n"
       "  tessary-pruv workflows trigger --workflow <UUID> --inputs '{\"key\":\"value\"}'\n"},
      {{"workflows", "approve", "-h"},
       "\nExamples:\n"
       "  tessary-pruv workflows approve --token <UUID>\n"
       "  tessary-pruv workflows approve --token <UUID> --approved false --note \"needs revision\"\n"},
  };
  for (const auto& c : cases) {
    std::string text = help(c.words);
    EXPECT_TRUE(text.ends_with(c.tail)) << text;
  }
  // Only these carry examples.
  for (auto words : {std::vector<std::string>{"pr", "update", "-h"}, std::vector<std::string>{"issues", "create", "-h"},
                     std::vector<std::string>{"repos", "create", "-h"}})
    EXPECT_EQ(help(words).find("Examples:"), std::string::npos) << words[0];
}

}  // namespace
}  // namespace tessary_pruv_cli
