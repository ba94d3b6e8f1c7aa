// The `pr` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_pr_group(Tree& tree) {
  tree.add_pending("pr", "Open, update, list, and set status on git pull requests (NIP-34)",
                   {"open", "update", "get", "list", "status"});
}

}  // namespace tessary_pruv_cli::cli_tree
