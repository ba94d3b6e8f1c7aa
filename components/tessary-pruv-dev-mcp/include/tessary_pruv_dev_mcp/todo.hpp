#pragma once
// The session's to-do list: read and replaced whole by the `todo` tool, and
// the source of the answers of the two hook tools.
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "tessary_pruv_dev_mcp/params.hpp"

namespace tessary_pruv_dev_mcp {

inline constexpr std::size_t kTodoMaxItems = 50;
inline constexpr std::size_t kTodoMaxChars = 200;

std::string render_items(const std::vector<TodoItem>& items);

class TodoState {
 public:
  // The rendered list (read, or after a replacement with a warning about
  // open items it dropped), or the refusal text.
  std::expected<std::string, std::string> handle_todo(const TodoParams& params);
  // Empty when nothing is open.
  std::string stop_objection() const;
  // Empty when the list is empty.
  std::string post_compact() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TodoItem> items_;
};

}  // namespace tessary_pruv_dev_mcp
