#pragma once
// MCP servers as the agent starts and talks to them: how a server is started
// (its spec), the client connection to a running server, the start itself
// (process, initialize, tool listing), and the checks of start requests.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"
#include "platform/json.hpp"

namespace platform {
class Environment;
}

namespace tessary_pruv_agent::mcp {

namespace async = platform::async;
using platform::json;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// A server named by a `session/new` entry: the operator configured it.
struct StdioSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  EnvPairs env;
  std::string cwd;
};
// A remote server over streamable HTTP.
struct HttpSpec {
  std::string name;
  std::string url;
  std::optional<std::string> bearer;
};
// A package the model asked for, run by npx or uvx.
struct LocalPackageSpec {
  std::string name;
  std::string package;
  std::string version;
  std::string executable;
  EnvPairs env;
  std::string cwd;
  std::string runtime;  // "npx" or "uvx"
};
using ServerSpec = std::variant<StdioSpec, HttpSpec, LocalPackageSpec>;
const std::string& spec_name(const ServerSpec& spec);

// The variables a child inherits from the agent, in order.
inline constexpr std::string_view kInheritedVariables[] = {
    "PATH",          "HOME",           "TERM",           "LANG",
    "LC_ALL",        "TMPDIR",         "XDG_CONFIG_HOME", "SSH_AUTH_SOCK",
    "SSH_AGENT_PID", "GIT_ASKPASS",    "GIT_SSH_COMMAND", "GIT_CONFIG_GLOBAL",
    "NOSTR_PRIVATE_KEY", "TESSARY_PRUV_PRIVATE_KEY", "TESSARY_PRUV_RELAY_URL", "TESSARY_PRUV_AUTH_TAG"};
// The agent's signing material: never handed to code the model had
// downloaded.
bool is_key_variable(std::string_view name);

// A child's whole environment: the inherited variables that are set and
// valid UTF-8 (without the key variables unless `with_keys`), then `pairs`
// in order, later names overriding earlier ones.
EnvPairs child_environment(const platform::Environment& agent_env, const EnvPairs& pairs, bool with_keys);
// Program and arguments that start a local package.
std::pair<std::string, std::vector<std::string>> package_command(const LocalPackageSpec& spec);

// Why a request got no result.
struct RpcFailure {
  enum class Kind { Remote, Transport };
  Kind kind;
  std::string text;
};
using RpcResult = std::expected<json, RpcFailure>;

// The client side of one server's MCP connection. Many requests may be
// pending at once; answers are matched by id.
class Connection {
 public:
  virtual ~Connection() = default;
  // The id of the next request, known before it is sent so that it can be
  // cancelled.
  virtual std::uint64_t take_id() = 0;
  virtual async::Task<RpcResult> request(std::uint64_t id, std::string_view method, json params) = 0;
  // Queued; nobody waits for it.
  virtual void notify(std::string_view method, json params) = 0;
  // The child's process group, when there is one.
  virtual std::optional<pid_t> group_id() const = 0;
  // SIGKILL to the whole group now (once); logs the reason.
  virtual void kill_group(std::string_view server, std::string_view reason) = 0;
};

// Stdio servers whose end has not finished yet.
std::size_t children_running();

// SIGKILL to a process group, logged as the kill paths require.
bool killpg_logged(pid_t pgid, std::string_view server, std::string_view reason);

struct StartResult {
  std::shared_ptr<Connection> connection;
  std::vector<json> tools;  // as listed: name, description, inputSchema
  std::vector<std::string> own_names;
  std::optional<pid_t> group_id;
};

// Starts a server, initializes it and lists its tools, each step under
// `step_timeout`. A failed or abandoned start kills the child's group.
async::Task<std::expected<StartResult, std::string>> spawn_one(ServerSpec spec,
                                                               std::chrono::milliseconds step_timeout,
                                                               async::TimeSource& clock,
                                                               const platform::Environment& agent_env);

std::string timeout_msg(std::string_view step, std::string_view server, std::chrono::milliseconds limit);

// Checks of start requests; each returns the failure text.
std::expected<void, std::string> validate_remote_name(std::string_view name);
std::expected<void, std::string> validate_remote_url(std::string_view url);
std::expected<void, std::string> validate_package_field(std::string_view label, std::string_view value);
std::expected<void, std::string> validate_exact_version(std::string_view version);
std::expected<void, std::string> validate_executable(std::string_view executable);
std::expected<void, std::string> validate_env_name(std::string_view name);

// The bound on one line (one answer) read from a server.
inline constexpr std::size_t kMaxServerLine = 32 * 1024 * 1024;
// How long a server whose input was closed gets before its group is killed.
inline constexpr std::chrono::milliseconds kEndGrace{500};

}  // namespace tessary_pruv_agent::mcp
