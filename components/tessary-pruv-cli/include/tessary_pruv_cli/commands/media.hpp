#pragma once
// The `media` group: reads a blob from the relay's media store and writes
// its bytes to standard output or to a file.
#include <filesystem>
#include <string_view>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::media {

// Runs one subcommand of the group; raw bytes go to io.out unless an
// output file is named.
CliResult<void> dispatch(MediaCmd cmd, const TessaryPruvClient& client, Io io);

// Writes the bytes to a temporary file beside `path` and renames it over
// `path` once complete, so a failure never leaves a half-written or
// emptied file. An existing file keeps its permission bits; a symbolic link
// is followed. Errors: "could not write {path}: {reason}".
CliResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessary_pruv_cli::commands::media
