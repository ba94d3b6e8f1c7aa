// The `workflows` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_workflows_group(Tree& tree) {
  tree.add_pending("workflows", "Create, trigger, and manage workflows",
                   {"list", "get", "create", "update", "delete", "trigger", "runs", "approve"});
}

}  // namespace tessary_pruv_cli::cli_tree
