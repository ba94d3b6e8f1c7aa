#include "tessary_pruv_cli/commands/workflows.hpp"

namespace tessary_pruv_cli::commands::workflows {

CliResult<void> dispatch(WorkflowsCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the workflows commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::workflows
