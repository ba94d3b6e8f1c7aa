#pragma once
#include <cstddef>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::notes {

// Largest note body read from standard input by `set --content -`.
inline constexpr std::size_t MAX_STDIN_BODY_BYTES = 1'048'576;

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(NotesCmd cmd, const TessaryPruvClient& client, Io io);

// The option rules of `get` that the parser does not enforce.
CliResult<void> validate_get_args(bool naddr, bool name, bool author, bool latest);

}  // namespace tessary_pruv_cli::commands::notes
