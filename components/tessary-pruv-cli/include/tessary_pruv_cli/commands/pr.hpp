#pragma once
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::pr {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(PrCmd cmd, const TessaryPruvClient& client, Io io);

CliResult<void> cmd_open_pr(const TessaryPruvClient& client, const PrCmd::Open& args, Io io);
CliResult<void> cmd_update_pr(const TessaryPruvClient& client, const PrCmd::Update& args, Io io);
CliResult<void> cmd_pr_status(const TessaryPruvClient& client, const PrCmd::Status& args, Io io);

}  // namespace tessary_pruv_cli::commands::pr
