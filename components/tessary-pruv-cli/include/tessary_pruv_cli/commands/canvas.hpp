#pragma once
// The `canvas` group: one Markdown document per channel, kept on the relay
// as the channel's canvas event (kind 40100).
#include <string_view>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::canvas {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(CanvasCmd cmd, const TessaryPruvClient& client, Io io);

// Prints the canvas text as it is, or "null" when the channel has none.
CliResult<void> cmd_get_canvas(const TessaryPruvClient& client, std::string_view channel, Io io);
// Replaces the canvas; "-" as content reads io.in (before the channel is
// checked). Prints the normalized write answer.
CliResult<void> cmd_set_canvas(const TessaryPruvClient& client, std::string_view channel, std::string_view content,
                               Io io);

}  // namespace tessary_pruv_cli::commands::canvas
