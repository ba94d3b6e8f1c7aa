#pragma once
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::issues {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(IssuesCmd cmd, const TessaryPruvClient& client, Io io);

CliResult<void> cmd_create_issue(const TessaryPruvClient& client, const IssuesCmd::Create& args, Io io);
CliResult<void> cmd_list_issues(const TessaryPruvClient& client, const IssuesCmd::List& args, Io io);
CliResult<void> cmd_issue_status(const TessaryPruvClient& client, const IssuesCmd::Status& args, Io io);

}  // namespace tessary_pruv_cli::commands::issues
