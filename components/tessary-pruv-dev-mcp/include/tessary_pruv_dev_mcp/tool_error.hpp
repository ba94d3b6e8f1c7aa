#pragma once
// A tool's failure as the client sees it: a JSON-RPC error code and message.
#include <string>

namespace tessary_pruv_dev_mcp {

inline constexpr int kInvalidParams = -32602;  // the caller's input is at fault
inline constexpr int kInternalError = -32603;  // the machine failed (I/O, spawning)

struct ToolError {
  int code = kInvalidParams;
  std::string message;
  bool operator==(const ToolError&) const = default;
};

}  // namespace tessary_pruv_dev_mcp
