#pragma once
// Path resolution and whole-file reading and writing shared by the file
// tools. Paths are not confined to the working directory: an absolute path
// is used as given, a relative one is joined to the base directory.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tessary_pruv_dev_mcp/params.hpp"
#include "tessary_pruv_dev_mcp/tool_error.hpp"

namespace tessary_pruv_dev_mcp {

inline constexpr std::size_t kFileLimit = 10 * 1024 * 1024;  // read and write limit in bytes
inline constexpr std::uint64_t kDefaultLineLimit = 2000;

namespace paths {

// The canonical path of an existing object, or "path not accessible: …".
std::expected<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& workdir,
                                                               const std::string& path);
// Where a write goes: the canonical object when it exists, else the
// canonical parent joined with the final name.
std::expected<std::filesystem::path, std::string> resolve_output_path(const std::filesystem::path& workdir,
                                                                      const std::string& path);

struct TextFile {
  std::filesystem::path path;  // canonical
  std::string text;            // valid UTF-8
};
// A regular file of at most kFileLimit bytes holding valid UTF-8.
std::expected<TextFile, ToolError> read_text_file(const std::filesystem::path& server_workdir,
                                                  const std::string& path,
                                                  const std::optional<std::string>& workdir);

// Why `bytes` is not valid UTF-8, in the reader's words, or nothing.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace paths

namespace write_file {
// Replaces or creates `target` with exactly `bytes` through a temporary file
// in the same directory and one rename. An existing target keeps its mode; a
// new file is 0600.
std::expected<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes);
std::expected<std::string, ToolError> run(const std::filesystem::path& server_workdir, const WriteFileParams& params);
}  // namespace write_file

namespace read_file {
std::expected<std::string, ToolError> run(const std::filesystem::path& server_workdir, const ReadFileParams& params);
}  // namespace read_file

}  // namespace tessary_pruv_dev_mcp
