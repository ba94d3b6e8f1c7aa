#pragma once
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::workflows {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(WorkflowsCmd cmd, const TessaryPruvClient& client, Io io);

}  // namespace tessary_pruv_cli::commands::workflows
