// The run's side of the agent's own tools: their place in the round's tool
// list and the routing of a call to its handler.
#include <unistd.h>

#include "tessary_pruv_agent/run.hpp"

namespace tessary_pruv_agent::agent {

// The registry's tools come first, then the four MCP management tools every round, with load_skill
// added only when the session has skills.
std::vector<types::ToolDef> RunCtx::round_tools() const {
  auto tools = registry->tools();
  tools.push_back(builtin::mcp_search_def());
  tools.push_back(builtin::mcp_activate_def());
  tools.push_back(builtin::mcp_install_def());
  tools.push_back(builtin::mcp_deactivate_def());
  if (!skills.empty()) tools.push_back(builtin::load_skill_def());
  return tools;
}

async::Task<types::ToolResult> RunCtx::call_builtin(const types::ToolCall& call) {
  // load_skill is routed before the context is built, since it needs only the skills.
  if (call.name == builtin::kLoadSkill) co_return co_await builtin::call_load_skill(call.arguments, skills);
  // Uses the run's environment when set, else the process environment; timeouts are converted to
  // milliseconds for the handlers.
  builtin::ToolContext ctx{
      .clock = clock,
      .env = env ? *env : platform::process_environment(),
      .tool_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.tool_timeout),
      .mcp_init_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.mcp_init_timeout),
      .directory = directory,
      .servers = servers,
  };
  if (call.name == builtin::kMcpSearch) co_return co_await builtin::call_mcp_search(call.arguments, ctx);
  if (call.name == builtin::kMcpActivate) co_return co_await builtin::call_mcp_activate(call.arguments, ctx);
  if (call.name == builtin::kMcpInstall) co_return co_await builtin::call_mcp_install(call.arguments, ctx);
  // Any name not matched above reaches deactivate, so callers must pass only builtin names.
  co_return co_await builtin::call_mcp_deactivate(call.arguments, ctx);
}

}  // namespace tessary_pruv_agent::agent
