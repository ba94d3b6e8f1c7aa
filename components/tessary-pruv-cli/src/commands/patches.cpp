#include "tessary_pruv_cli/commands/patches.hpp"

namespace tessary_pruv_cli::commands::patches {

CliResult<void> dispatch(PatchesCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the patches commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::patches
