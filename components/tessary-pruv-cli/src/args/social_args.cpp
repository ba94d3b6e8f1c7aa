// The `social` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_social_group(Tree& tree) {
  tree.add_pending("social", "Publish notes and manage the social graph (NIP-01/02)",
                   {"publish", "set-contacts", "event", "notes", "contacts", "set-list", "list"});
}

}  // namespace tessary_pruv_cli::cli_tree
