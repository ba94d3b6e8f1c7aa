#pragma once
// The front of the harness program: environment copies, helper-command
// detection, the logger, the configuration and the start-up summary.
#include <span>
#include <string>
#include <string_view>

namespace platform {
class Environment;
}

namespace tessary_pruv_acp::config {

// Older variable names copied to the current ones when those are unset (or
// not valid UTF-8). Nothing is overwritten and nothing is logged.
void propagate_legacy_env_vars();

// True when the first argument after the program name is `word`, byte for byte.
bool is_subcommand(std::span<const std::string> args, std::string_view word);

// Runs the harness; returns the process exit status.
int run(int argc, char** argv);

}  // namespace tessary_pruv_acp::config
