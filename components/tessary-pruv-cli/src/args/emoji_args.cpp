// The `emoji` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_emoji_group(Tree& tree) {
  tree.add_pending("emoji", "Manage your custom emoji set (workspace palette is the union of all members' sets)",
                   {"list", "set", "rm", "export", "import"});
}

}  // namespace tessary_pruv_cli::cli_tree
