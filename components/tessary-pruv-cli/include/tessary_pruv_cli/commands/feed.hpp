#pragma once
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::feed {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(FeedCmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io);

}  // namespace tessary_pruv_cli::commands::feed

namespace tessary_pruv_cli::commands::feed {

// The actor's activity feed, newest first.
CliResult<void> cmd_get_feed(const TessaryPruvClient& client, OutputFormat format,
                             std::optional<std::int64_t> since, std::optional<std::uint32_t> limit,
                             std::optional<std::string> types, Io io);

// Normalized events reduced to content, created_at and id.
std::string compact_events(std::string_view normalized);

}  // namespace tessary_pruv_cli::commands::feed
