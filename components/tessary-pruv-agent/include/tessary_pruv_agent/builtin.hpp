#pragma once
// The agent's own tools, answered inside the process: the MCP server
// management tools and `load_skill`. A handler never fails the turn: a
// failure is an error result whose text begins with the tool's name and a
// colon. Handlers leave `tool_call_id` empty; the dispatcher fills it in.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/core.hpp"
#include "platform/environment.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_agent/hints.hpp"
#include "tessary_pruv_agent/types.hpp"

namespace platform::async {
class TimeSource;
}

namespace tessary_pruv_agent::glama {
class GlamaClient;
}

namespace tessary_pruv_agent::builtin {

using platform::json;

// Texts of `mcp_search` and `load_skill` are cut to this many bytes, on a
// character boundary and without a mark.
inline constexpr std::size_t kMaxResultTextBytes = 32768;
// Operator variables the model may name.
inline constexpr std::string_view kOperatorPrefix = "TESSARY_PRUV_MCP_";

inline constexpr std::string_view kMcpSearch = "mcp_search";
inline constexpr std::string_view kMcpActivate = "mcp_activate";
inline constexpr std::string_view kMcpInstall = "mcp_install";
inline constexpr std::string_view kMcpDeactivate = "mcp_deactivate";
inline constexpr std::string_view kLoadSkill = "load_skill";

types::ToolResult text_result(std::string text);
types::ToolResult error_result(std::string message);

types::ToolDef mcp_search_def();
types::ToolDef mcp_activate_def();
types::ToolDef mcp_install_def();
types::ToolDef mcp_deactivate_def();
types::ToolDef load_skill_def();

// Whether `name` is exactly one of the built-in tool names.
bool is_builtin(std::string_view name);

// ---- load_skill

platform::async::Task<types::ToolResult> call_load_skill(json arguments, std::vector<hints::SkillEntry> skills);

// A supporting file's path below its skill's directory, with "/" as the
// separator; nothing when it lies elsewhere.
std::optional<std::string> relative_path(const hints::SkillEntry& skill, const std::filesystem::path& file);

// ---- management tools

// A local MCP package as `mcp_install` asks the registry to start it.
struct LocalPackageConfig {
  std::string name;
  std::string runtime;
  std::string package;
  std::string version;
  std::string executable;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // child names in byte order
  bool operator==(const LocalPackageConfig&) const = default;
};

// What the management tools ask of the session's registry. Each start
// returns the tool definitions registered for the new server (qualified
// names, hook tools included).
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  virtual platform::async::Task<std::expected<std::vector<types::ToolDef>, types::AgentError>> activate_local(
      LocalPackageConfig config) = 0;
  virtual platform::async::Task<std::expected<std::vector<types::ToolDef>, types::AgentError>> activate_remote(
      std::string name, std::string url) = 0;
  // The token is a secret: it goes only to the server as a bearer token and
  // never into a result or a log line.
  virtual platform::async::Task<std::expected<std::vector<types::ToolDef>, types::AgentError>>
  activate_remote_with_bearer(std::string name, std::string url, std::string token) = 0;
  virtual platform::async::Task<std::expected<void, types::AgentError>> deactivate(std::string name) = 0;
};

// What a management tool call needs of the run.
struct ToolContext {
  platform::async::TimeSource& clock;
  const platform::Environment& env;
  std::chrono::milliseconds tool_timeout;
  std::chrono::milliseconds mcp_init_timeout;
  glama::GlamaClient* directory = nullptr;
  ServerControl* servers = nullptr;
  // The working directory of `mcp_install` when the call names none.
  std::optional<std::string> process_cwd;
};

// The child environment from the `env` argument, or the error text.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> resolve_env_map(const json* env,
                                                                                             const platform::Environment& vars);
// The bearer token named by `authEnv` (none when absent), or the error text.
std::expected<std::optional<std::string>, std::string> resolve_secret_env(const json* value, std::string_view tool,
                                                                          const platform::Environment& vars);

platform::async::Task<types::ToolResult> call_mcp_search(json arguments, ToolContext ctx);
platform::async::Task<types::ToolResult> call_mcp_activate(json arguments, ToolContext ctx);
platform::async::Task<types::ToolResult> call_mcp_install(json arguments, ToolContext ctx);
platform::async::Task<types::ToolResult> call_mcp_deactivate(json arguments, ToolContext ctx);

}  // namespace tessary_pruv_agent::builtin
