#include "tessary_pruv_cli/commands/dms.hpp"

namespace tessary_pruv_cli::commands::dms {

CliResult<void> dispatch(DmsCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the dms commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::dms
