#pragma once
// The tools' argument records: what each tool reads from the `arguments`
// object of its call. `read` fills a record or gives the reason it does not
// fit (the router answers it as "failed to deserialize parameters: …").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace tessary_pruv_dev_mcp {

struct ShellParams {
  std::string command;
  std::optional<std::string> workdir;
  // When absent, the shell tool uses its default; the published schema text names 120000 ms and a
  // 600000 ms cap.
  std::optional<std::uint64_t> timeout_ms;
  static std::expected<ShellParams, std::string> read(const platform::json& value);
};

struct ReadFileParams {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> workdir;
  static std::expected<ReadFileParams, std::string> read(const platform::json& value);
};

struct WriteFileParams {
  std::string path;
  std::string content;
  std::optional<std::string> workdir;
  static std::expected<WriteFileParams, std::string> read(const platform::json& value);
};

struct StrReplaceParams {
  std::string path;
  std::string old_str;
  std::string new_str;
  // Stays false unless the caller asks, and then old_str must occur exactly once.
  bool replace_all = false;
  std::optional<std::string> workdir;
  static std::expected<StrReplaceParams, std::string> read(const platform::json& value);
};

struct ViewImageParams {
  std::string source;
  std::optional<std::uint32_t> max_dim;
  std::optional<std::string> workdir;
  static std::expected<ViewImageParams, std::string> read(const platform::json& value);
};

struct WebFetchParams {
  std::string url;
  std::optional<std::uint64_t> max_chars;
  static std::expected<WebFetchParams, std::string> read(const platform::json& value);
};

struct WebSearchParams {
  std::string query;
  std::vector<std::string> domains;
  // These widths match the formats the schema publishes: uint16 up to 65535 and uint8 up to 255.
  std::optional<std::uint16_t> recency_days;
  std::optional<std::uint8_t> max_results;
  static std::expected<WebSearchParams, std::string> read(const platform::json& value);
};

struct SpreadsheetSheet {
  std::string name;
  std::vector<std::string> headers;
  // Cells stay raw JSON values of any kind, which matches the schema's untyped row items.
  std::vector<std::vector<platform::json>> rows;
  static std::expected<SpreadsheetSheet, std::string> read(const platform::json& value);
};

struct CreateSpreadsheetParams {
  std::string path;
  std::vector<SpreadsheetSheet> sheets;
  std::optional<std::string> workdir;
  static std::expected<CreateSpreadsheetParams, std::string> read(const platform::json& value);
};

struct TodoItem {
  std::string text;
  bool done = false;
  bool operator==(const TodoItem&) const = default;
  static std::expected<TodoItem, std::string> read(const platform::json& value);
};

struct TodoParams {
  // When absent, the call reads the current list; when present, it replaces the list whole.
  std::optional<std::vector<TodoItem>> todos;
  static std::expected<TodoParams, std::string> read(const platform::json& value);
};

// Has no members, like the closed, empty kHook schema.
struct HookParams {
  static std::expected<HookParams, std::string> read(const platform::json& value);
};

}  // namespace tessary_pruv_dev_mcp
