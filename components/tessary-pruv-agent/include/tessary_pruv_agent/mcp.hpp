#pragma once
// The session's tool registry: what the tool loop asks of a session's MCP
// servers. Starting MCP servers is not built yet, so the only registry is the
// empty one, and a session that names servers is refused rather than opened
// without them.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/core.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_agent/config.hpp"
#include "tessary_pruv_agent/records.hpp"
#include "tessary_pruv_agent/types.hpp"

namespace tessary_pruv_agent::mcp {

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

// The registry of a new session, its servers started in request order.
std::expected<std::shared_ptr<McpRegistry>, types::AgentError> spawn_all(
    const std::vector<wire::McpServerStdio>& servers, const std::string& cwd, const config::Config& config);

}  // namespace tessary_pruv_agent::mcp
