// The `repos` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_repos_group(Tree& tree) {
  tree.add_pending("repos", "Announce and discover git repositories (NIP-34)",
                   {"create", "get", "list", "protect"});
}

}  // namespace tessary_pruv_cli::cli_tree
