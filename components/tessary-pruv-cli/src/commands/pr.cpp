#include "tessary_pruv_cli/commands/pr.hpp"

namespace tessary_pruv_cli::commands::pr {

CliResult<void> dispatch(PrCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the pr commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::pr
