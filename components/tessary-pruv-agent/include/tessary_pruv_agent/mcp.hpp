#pragma once
// The session's tool registry: what the tool loop asks of a session's MCP
// servers. The registry of a session with servers lives in src/mcp; the tool
// loop sees only this interface, so tests can stand in for it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"
#include "platform/async/watch.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_agent/config.hpp"
#include "tessary_pruv_agent/records.hpp"
#include "tessary_pruv_agent/types.hpp"

namespace platform {
class Environment;
}
namespace tessary_pruv_agent::builtin {
class ServerControl;
}

namespace tessary_pruv_agent::mcp {

// The byte limits of one tool result: text and images together, and text.
inline constexpr std::uint64_t kToolResultTotalBudget = 8 * 1024 * 1024;
inline constexpr std::uint64_t kHookResultBytes = 16 * 1024;

using CallOutcome = std::expected<types::ToolResult, types::AgentError>;

class McpRegistry {
 public:
  virtual ~McpRegistry() = default;
  // The tools the model sees this round, under their qualified names.
  virtual std::vector<types::ToolDef> tools() const = 0;
  // Calls `hook` on the hook servers; one output per server that returned
  // text.
  virtual platform::async::Task<std::vector<types::HookOutput>> call_hooks(
      std::string hook, platform::json arguments, std::chrono::milliseconds timeout,
      const config::HookServers& servers) = 0;

  // Whether a tool of that qualified name is registered.
  virtual bool has(std::string_view) const { return false; }
  // Whether it is a hook tool (its own name begins with "_").
  virtual bool is_hook(std::string_view) const { return false; }
  virtual std::optional<std::string> server_of(std::string_view) const { return std::nullopt; }
  // One tool call end to end; the caller bounds it with its own time-out.
  virtual platform::async::Task<CallOutcome> call(std::string name, platform::json /*arguments*/,
                                                  std::string /*call_id*/, std::uint64_t /*total_budget*/,
                                                  std::uint64_t /*text_limit*/,
                                                  platform::async::WatchReceiver<bool> /*cancel*/) {
    co_return std::unexpected(types::AgentError::mcp("unknown tool " + name));
  }
  // Marks a live server dead and kills its process group.
  virtual void kill_server(std::string_view, std::string_view) {}
  // What the management tools use to add and drop servers; none when this
  // registry cannot.
  virtual builtin::ServerControl* server_control() { return nullptr; }
};

// A session without MCP servers.
class EmptyRegistry final : public McpRegistry {
 public:
  std::vector<types::ToolDef> tools() const override { return {}; }
  platform::async::Task<std::vector<types::HookOutput>> call_hooks(std::string, platform::json,
                                                                   std::chrono::milliseconds,
                                                                   const config::HookServers&) override {
    co_return std::vector<types::HookOutput>{};
  }
};

// The registry of a new session, its servers started in request order under
// the configured start time-out. `env` is the agent's own environment, from
// which children inherit a fixed list of variables.
platform::async::Task<std::expected<std::shared_ptr<McpRegistry>, types::AgentError>> spawn_all(
    std::vector<wire::McpServerStdio> servers, std::string cwd, const config::Config& config,
    platform::async::TimeSource& clock, const platform::Environment& env);

// At the program's end: waits (on the real clock, a little over the grace a
// server gets) until every dropped stdio server has been ended.
platform::async::Task<void> await_servers_ended();

}  // namespace tessary_pruv_agent::mcp
