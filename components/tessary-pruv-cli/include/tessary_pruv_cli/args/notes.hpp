#pragma once
// The parsed `notes` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

struct NotesCmd {
  // No subcommand is read into this record yet: the group is listed as
  // pending (see src/args/notes_args.cpp).
  struct Unbuilt {};
  std::variant<Unbuilt> cmd;
};

}  // namespace tessary_pruv_cli
