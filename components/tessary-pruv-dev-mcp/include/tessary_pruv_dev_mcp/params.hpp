#pragma once
// The tools' argument records: what each tool reads from the `arguments`
// object of its call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessary_pruv_dev_mcp {

struct ShellParams {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<std::uint64_t> timeout_ms;
};

struct ReadFileParams {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> workdir;
};

struct WriteFileParams {
  std::string path;
  std::string content;
  std::optional<std::string> workdir;
};

struct StrReplaceParams {
  std::string path;
  std::string old_str;
  std::string new_str;
  bool replace_all = false;
  std::optional<std::string> workdir;
};

struct ViewImageParams {
  std::string source;
  std::optional<std::uint32_t> max_dim;
  std::optional<std::string> workdir;
};

struct WebFetchParams {
  std::string url;
  std::optional<std::uint64_t> max_chars;
};

struct WebSearchParams {
  std::string query;
  std::vector<std::string> domains;
  std::optional<std::uint16_t> recency_days;
  std::optional<std::uint8_t> max_results;
};

struct SpreadsheetSheet {
  std::string name;
  std::vector<std::string> headers;
  std::vector<std::vector<nlohmann::json>> rows;
};

struct CreateSpreadsheetParams {
  std::string path;
  std::vector<SpreadsheetSheet> sheets;
  std::optional<std::string> workdir;
};

struct TodoItem {
  std::string text;
  bool done = false;
  bool operator==(const TodoItem&) const = default;
};

struct TodoParams {
  std::optional<std::vector<TodoItem>> todos;
};

struct HookParams {};

}  // namespace tessary_pruv_dev_mcp
