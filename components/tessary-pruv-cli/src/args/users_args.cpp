// The `users` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_users_group(Tree& tree) {
  tree.add_pending("users", "Look up users and manage profiles and presence",
                   {"get", "set-profile", "presence", "set-presence"});
}

}  // namespace tessary_pruv_cli::cli_tree
