#pragma once
// The parsed `emoji` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

struct EmojiCmd {
  // No subcommand is read into this record yet: the group is listed as
  // pending (see src/args/emoji_args.cpp).
  struct Unbuilt {};
  std::variant<Unbuilt> cmd;
};

}  // namespace tessary_pruv_cli
