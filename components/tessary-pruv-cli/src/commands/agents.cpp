#include "tessary_pruv_cli/commands/agents.hpp"

namespace tessary_pruv_cli::commands::agents {

CliResult<void> dispatch(AgentsCmd, const TessaryPruvClient&, Io) {
  return fail(CliError::other("the agents commands are not implemented yet"));
}

}  // namespace tessary_pruv_cli::commands::agents
