#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::users {

// Runs one subcommand of the group; prints its result on io.out. Only
// `get` reads the output format.
CliResult<void> dispatch(UsersCmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io);

// Whom a presence event is about: the value of its first well-formed `p`
// tag, else its author, else the empty text.
std::string presence_subject(const nlohmann::json& event);

}  // namespace tessary_pruv_cli::commands::users
