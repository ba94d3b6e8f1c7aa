/*
 * Starts no MCP servers: an empty server list gets an empty registry, and any entry fails with an
 * error naming the first server.
 */
#include "tessary_pruv_agent/mcp.hpp"

#include <fmt/format.h>

namespace tessary_pruv_agent::mcp {

std::expected<std::shared_ptr<McpRegistry>, types::AgentError> spawn_all(
    const std::vector<wire::McpServerStdio>& servers, const std::string&, const config::Config&) {
  if (!servers.empty()) {
    return std::unexpected(types::AgentError::mcp(
        fmt::format("cannot start server `{}`: this agent does not start MCP servers yet", servers.front().name)));
  }
  return std::make_shared<EmptyRegistry>();
}

}  // namespace tessary_pruv_agent::mcp
