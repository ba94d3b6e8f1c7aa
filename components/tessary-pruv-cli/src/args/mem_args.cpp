// The `mem` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_mem_group(Tree& tree) {
  tree.add_pending("mem", "Agent engram management — persistent memory per NIP-AE",
                   {"ls", "get", "hash", "set", "patch", "rm"});
}

}  // namespace tessary_pruv_cli::cli_tree
