// The `notes` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_notes_group(Tree& tree) {
  tree.add_pending("notes", "Publish and edit long-form NIP-23 notes — team knowledge base",
                   {"set", "get", "ls", "rm"});
}

}  // namespace tessary_pruv_cli::cli_tree
