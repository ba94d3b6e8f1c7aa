/*
 * Declarations for the workflows command group. dispatch runs one subcommand and prints its result
 * on io.out. The three handlers each take the client, the parsed option record of their own
 * subcommand and the streams.
 */
#pragma once
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::workflows {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(WorkflowsCmd cmd, const TessaryPruvClient& client, Io io);

// Each handler gets the same client and streams that dispatch receives, plus only its own
// subcommand's record.
CliResult<void> cmd_create_workflow(const TessaryPruvClient& client, const WorkflowsCmd::Create& args, Io io);
CliResult<void> cmd_trigger_workflow(const TessaryPruvClient& client, const WorkflowsCmd::Trigger& args, Io io);
CliResult<void> cmd_get_workflow_runs(const TessaryPruvClient& client, const WorkflowsCmd::Runs& args, Io io);

}  // namespace tessary_pruv_cli::commands::workflows
