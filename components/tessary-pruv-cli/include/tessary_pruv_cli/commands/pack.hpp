#pragma once
// The `pack` group: works on a persona pack in a local directory, entirely
// offline. It runs before any key, owner attestation or relay client is set
// up, so it needs neither a private key nor a reachable relay.
#include <iosfwd>
#include <string>
#include <string_view>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/error.hpp"

namespace tessary_pruv_cli::commands::pack {

// Writes each finding as one line on `err` ("  ERROR: " or "  WARN:  "),
// then fails with "Validation failed." when any finding is an error, or
// writes "Valid." / "Valid (with warnings)." on `out`.
CliResult<void> cmd_validate(std::string_view path, std::ostream& out, std::ostream& err);
CliResult<void> cmd_validate(std::string_view path);  // standard output and error

// Loads and resolves the pack and describes it on `out`.
CliResult<void> cmd_inspect(std::string_view path, std::ostream& out);
CliResult<void> cmd_inspect(std::string_view path);  // standard output

// Runs one parsed `pack` subcommand.
CliResult<void> dispatch(const tessary_pruv_cli::PackCmd& cmd, std::ostream& out, std::ostream& err);
CliResult<void> dispatch(const tessary_pruv_cli::PackCmd& cmd);

// Shortest decimal form that reads back to the same number, never with an
// exponent: 0.7 -> "0.7", 1.0 -> "1", 1e21 -> "1000000000000000000000".
std::string format_decimal(double value);

}  // namespace tessary_pruv_cli::commands::pack
