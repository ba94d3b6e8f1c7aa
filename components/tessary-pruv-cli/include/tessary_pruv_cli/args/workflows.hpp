#pragma once
// The parsed `workflows` subcommand, one alternative per subcommand.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary_pruv_cli {

struct WorkflowsCmd {
  // No subcommand is read into this record yet: the group is listed as
  // pending (see src/args/workflows_args.cpp).
  struct Unbuilt {};
  std::variant<Unbuilt> cmd;
};

}  // namespace tessary_pruv_cli
