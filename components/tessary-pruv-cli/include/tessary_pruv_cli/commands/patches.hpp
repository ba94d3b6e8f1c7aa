#pragma once
// Git patches (kind 1617): send, get by id, list per repository, and the
// patch-series status. The get-by-id query also serves the issue group.
#include <cstdint>
#include <string>
#include <string_view>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"
#include "tessary_pruv_sdk/git.hpp"

namespace tessary_pruv_cli::commands::patches {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(PatchesCmd cmd, const TessaryPruvClient& client, Io io);

CliResult<void> cmd_send_patch(const TessaryPruvClient& client, const PatchesCmd::Send& args, Io io);
// Queries {"ids":[event as typed],"kinds":[kind]} and prints the answer.
CliResult<void> cmd_get_patch(const TessaryPruvClient& client, std::string_view event, std::uint16_t kind, Io io);
CliResult<void> cmd_list_patches(const TessaryPruvClient& client, const PatchesCmd::List& args, Io io);
CliResult<void> cmd_patch_status(const TessaryPruvClient& client, const PatchesCmd::Status& args, Io io);

// "name|email|timestamp|tz-offset-minutes", exactly four pieces, kept as typed.
CliResult<tessary_pruv_sdk::builders::GitCommitter> parse_committer(std::string_view text);

}  // namespace tessary_pruv_cli::commands::patches
