#pragma once
// The MCP side of the tool server: the `initialize` answer, the tool list
// and the routing of `tools/call`, as a plain function from a request's
// method and parameters to its answer. The JSON-RPC peer only carries them.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/core.hpp"
#include "platform/async/watch.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_dev_mcp/state.hpp"
#include "tessary_pruv_dev_mcp/todo.hpp"
#include "tessary_pruv_dev_mcp/tool_error.hpp"

namespace tessary_pruv_dev_mcp {

using platform::json;
using platform::ordered_json;

// Fires (true) when the client cancels the call; a closed sender counts as
// cancelled, since nobody waits for the answer any more.
using CancelSignal = platform::async::WatchReceiver<bool>;

// A request's answer: its result, or a JSON-RPC error (code, message).
using Answer = std::expected<ordered_json, ToolError>;

inline constexpr std::string_view kServerName = "tessary-pruv-dev-mcp";
inline constexpr std::string_view kServerVersion = "0.1.0";
inline constexpr std::string_view kDefaultProtocol = "2025-11-25";
inline constexpr int kMethodNotFound = -32601;

class DevMcp {
 public:
  explicit DevMcp(std::shared_ptr<SharedState> state);

  // Any request by method. Unknown methods: -32601.
  platform::async::Task<Answer> handle(std::string_view method, const json& params, CancelSignal cancel);

  ordered_json initialize(const json& params) const;
  ordered_json list_tools() const;
  platform::async::Task<Answer> call_tool(const json& params, CancelSignal cancel);

  SharedState& state() { return *state_; }
  TodoState& todo() { return *todo_; }

 private:
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<TodoState> todo_;
};

// Tool result shapes.
ordered_json text_result(std::string text, bool is_error = false);

}  // namespace tessary_pruv_dev_mcp
