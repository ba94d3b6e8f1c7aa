/*
 * Holds the parsed `emoji` subcommand as plain values. EmojiCmd::cmd selects one of five records.
 * Export's scope defaults to Own, Import's two flags default to off, and an empty file optional
 * means no file was named.
 */
#pragma once
// The parsed `emoji` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

enum class EmojiScope { Own, Workspace };

struct EmojiCmd {
  struct List {};
  struct Set {
    std::string shortcode;
    std::string url;
  };
  struct Rm {
    std::string shortcode;
  };
  struct Export {
    std::optional<std::string> file;
    EmojiScope scope = EmojiScope::Own;
  };
  struct Import {
    std::optional<std::string> file;
    bool replace = false;
    bool dry_run = false;
  };
  std::variant<List, Set, Rm, Export, Import> cmd;
};

}  // namespace tessary_pruv_cli
