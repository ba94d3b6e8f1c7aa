#pragma once
// The command-line client as a library: everything `tessary` does, from the
// argument list to the exit code. Another program can run it in process.
#include <iosfwd>
#include <string>
#include <vector>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/env.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli {

// Parses the argument list (program name first), runs the command and
// reports a failure once as JSON on `io.err`. Returns the exit code.
int run_from_args(const std::vector<std::string>& args, Io io, const Environment& env);
int run_from_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// From a parsed command line to a finished command.
CliResult<void> run(Cli cli, Io io, const Environment& env);

}  // namespace tessary_pruv_cli
