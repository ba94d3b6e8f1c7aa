#include "tessary_pruv_cli/commands/mem.hpp"

namespace tessary_pruv_cli::commands::mem {

CliResult<void> dispatch(MemCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the mem commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::mem
