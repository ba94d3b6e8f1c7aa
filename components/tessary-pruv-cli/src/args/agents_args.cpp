// The `agents` group. Its commands are not built into this client yet: the
// group and its subcommands are listed, and the words after them are kept.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

void add_agents_group(Tree& tree) {
  tree.add_pending("agents", "Draft owner-reviewed agent creation and updates",
                   {"draft-create", "draft-update", "archive", "unarchive", "archived"});
}

}  // namespace tessary_pruv_cli::cli_tree
