// The `patches` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_patches_group(Tree& tree) {
  tree.add_pending("patches", "Send, get, list, and set status on git patches (NIP-34)",
                   {"send", "get", "list", "status"});
}

}  // namespace tessary_pruv_cli::cli_tree
