#include "tessary_pruv_cli/commands/issues.hpp"

namespace tessary_pruv_cli::commands::issues {

CliResult<void> dispatch(IssuesCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the issues commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::issues
