// The help texts are part of the interface: compared byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tessary_pruv_cli/run.hpp"
#include "testsupport/paths.hpp"

namespace tessary_pruv_cli {
namespace {

// Reads an expected text from the source tree's help data. A missing file yields an empty string,
// so the comparison fails instead of throwing.
std::string golden(const std::string& name) {
  std::ifstream file(testsupport::source_dir() / "components/tessary-pruv-cli/tests/data/help" / name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// -h and help print the short text and --help prints the long one. Each command's own help has its
// own file. Every case must exit 0 with nothing on stderr.
TEST(HelpGolden, TextsAndExitCodes) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--help"}, "long.txt"},
      {{"-h"}, "short.txt"},
      {{"help"}, "short.txt"},
      {{"channels", "list", "--help"}, "channels_list.txt"},
      {{"messages", "send", "-h"}, "messages_send.txt"},
      {{"moderation", "ban", "-h"}, "moderation_ban.txt"},
      {{"media", "get", "-h"}, "media_get.txt"},
  };
  for (const auto& [words, file] : cases) {
    // "tessary" fills the program-name slot that run_from_args expects first.
    std::vector<std::string> args{"tessary"};
    args.insert(args.end(), words.begin(), words.end());
    std::istringstream in;
    std::ostringstream out, err;
    // An empty environment keeps the caller's variables from changing the output.
    platform::MapEnvironment no_env;
    EXPECT_EQ(run_from_args(args, Io{in, out, err}, no_env), 0) << file;
    EXPECT_EQ(out.str(), golden(file)) << file;
    EXPECT_EQ(err.str(), "") << file;
  }
}

}  // namespace
}  // namespace tessary_pruv_cli
