#pragma once
// The tool server: start-up, serving MCP on standard input and output until
// the input ends or SIGTERM/SIGINT arrives, and clean-up.
#include <expected>
#include <string>

namespace platform {
class Environment;  // platform/environment.hpp
}  // namespace platform

namespace tessary_pruv_dev_mcp {

// Success after the client closed the input (or a signal ended the serving);
// a start-up failure as text for the "Error: " line. `signal_out` receives the
// signal that ended the server, 0 when none did. The shim is installed into
// `env`, which the session then reads.
std::expected<void, std::string> run_server(int& signal_out, platform::Environment& env);

}  // namespace tessary_pruv_dev_mcp
