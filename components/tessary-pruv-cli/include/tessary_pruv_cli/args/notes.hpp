#pragma once
// The parsed `notes` subcommand, one alternative per subcommand. Values are
// kept as typed; only `ls --author` has a default.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

struct NotesCmd {
  struct Set {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::vector<std::string> tags;  // --tag, repeatable
    bool clear_tags = false;
    std::string content;
    bool allow_empty = false;
  };
  struct Get {
    std::optional<std::string> naddr;
    std::optional<std::string> name;
    std::optional<std::string> author;
    bool latest = false;
    bool content_only = false;
  };
  struct Ls {
    std::string author = "me";
    std::optional<std::string> tag;
    std::optional<std::uint32_t> limit;
  };
  struct Rm {
    std::string name;
  };
  std::variant<Set, Get, Ls, Rm> cmd;
};

}  // namespace tessary_pruv_cli
