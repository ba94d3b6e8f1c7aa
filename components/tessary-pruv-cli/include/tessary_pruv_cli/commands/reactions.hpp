#pragma once
// The `reactions` group: emoji reactions (kind 7) on a message, their
// withdrawal (a deletion of one's own reaction) and the grouped listing.
#include <optional>
#include <string>
#include <string_view>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::reactions {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(ReactionsCmd cmd, const TessaryPruvClient& client, Io io);

CliResult<void> cmd_add_reaction(const TessaryPruvClient& client, std::string_view event, std::string_view emoji,
                                 const std::optional<std::string>& emoji_url, Io io);
// Withdraws the first of the actor's own reactions with this emoji.
CliResult<void> cmd_remove_reaction(const TessaryPruvClient& client, std::string_view event,
                                    std::string_view emoji, Io io);
// {"reactions":[{count, emoji, pubkeys}]} sorted by emoji (byte order).
CliResult<void> cmd_get_reactions(const TessaryPruvClient& client, std::string_view event, Io io);

}  // namespace tessary_pruv_cli::commands::reactions
