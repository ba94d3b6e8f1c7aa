#pragma once
// The harness's helper commands `models`, `auth-methods` and `authenticate`:
// each starts the configured agent, asks it one thing over ACP and ends. They
// run before the logger and the configuration exist, so they need no relay
// and no key, and write nothing but their own output.
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"
#include "platform/json.hpp"

namespace platform {
class Environment;
}

namespace tessary_pruv_acp::helpers {

using platform::json;

// The agent a helper starts.
struct AuthAgentArgs {
  std::string agent_command = "tessary-pruv-agent";
  std::vector<std::string> agent_args{""};
};
struct ModelsArgs : AuthAgentArgs {
  bool json = false;
};
struct AuthMethodsArgs : AuthAgentArgs {
  bool json = false;
};
struct AuthenticateArgs : AuthAgentArgs {
  std::string method_id;
};

// What a helper prints and its exit status: 0 success, 1 failure, 2 usage.
struct HelperExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses a helper's arguments: all process arguments but the command word
// (args[0] the program, args[1] the word). Help and usage errors come back as
// a HelperExit.
std::variant<ModelsArgs, HelperExit> parse_models_args(std::span<const std::string> args,
                                                       const platform::Environment& env);
std::variant<AuthMethodsArgs, HelperExit> parse_auth_methods_args(std::span<const std::string> args,
                                                                  const platform::Environment& env);
std::variant<AuthenticateArgs, HelperExit> parse_authenticate_args(std::span<const std::string> args,
                                                                   const platform::Environment& env);

// Waiting for `initialize` (and, for `models`, the session too).
inline constexpr std::chrono::seconds kHelperInitLimit{10};
// Waiting for an interactive login.
inline constexpr std::chrono::seconds kLoginLimit{600};

struct HelperLimits {
  platform::async::Clock::duration init = kHelperInitLimit;
  platform::async::Clock::duration login = kLoginLimit;
};

// Result readers and reports; total on any JSON.
std::vector<json> extract_auth_methods(const json& initialize_result);
json models_report_json(const json& initialize_result, const json& session_result);
std::string models_report_text(const json& initialize_result, const json& session_result);
std::string auth_methods_report_text(const std::vector<json>& methods);

// The helpers. `cwd` is the working directory `models` gives its session.
platform::async::Task<HelperExit> run_models(ModelsArgs args, std::string cwd, HelperLimits limits = {},
                                             platform::async::TimeSource& clock = platform::async::system_time());
platform::async::Task<HelperExit> run_auth_methods(
    AuthMethodsArgs args, HelperLimits limits = {},
    platform::async::TimeSource& clock = platform::async::system_time());
platform::async::Task<HelperExit> run_authenticate(
    AuthenticateArgs args, HelperLimits limits = {},
    platform::async::TimeSource& clock = platform::async::system_time());

// The process's current directory as text (invalid UTF-8 replaced), or "/".
std::string helper_working_directory();

// Parses and runs the helper named by args[1] on a fresh runtime, prints its
// output and returns the exit status.
int run_helper_command(std::span<const std::string> args, std::string_view word);

}  // namespace tessary_pruv_acp::helpers
