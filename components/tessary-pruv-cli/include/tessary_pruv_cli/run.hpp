#pragma once
// The command-line client as a library: everything `tessary` does, from the
// argument list to the exit code. Another program can run it in process.
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli {

// Parses the argument list (program name first), runs the command and
// reports a failure once as JSON on `io.err`. Returns the exit code.
int run_from_args(const std::vector<std::string>& args, Io io, const platform::Environment& env);

// From a parsed command line to a finished command.
CliResult<void> run(Cli cli, Io io, const platform::Environment& env);

}  // namespace tessary_pruv_cli
