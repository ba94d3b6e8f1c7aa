// The `issues` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_issues_group(Tree& tree) {
  tree.add_pending("issues", "Create, get, list, and set status on git issues (NIP-34)",
                   {"create", "get", "list", "status"});
}

}  // namespace tessary_pruv_cli::cli_tree
