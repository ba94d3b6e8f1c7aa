#pragma once
// Loading a persona pack from a local directory. Every file is opened inside
// the pack directory only, must be a regular file and is read with a size
// bound; loading writes nothing and starts no process.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "tessary_pruv_persona/merge.hpp"
#include "tessary_pruv_persona/persona.hpp"

namespace tessary_pruv_persona {

// Largest persona, instructions or MCP configuration file that is read: the
// front matter limit plus the body limit plus 200.
inline constexpr std::uintmax_t MAX_PACK_FILE_BYTES =
    persona::MAX_FRONTMATTER_BYTES + persona::MAX_BODY_BYTES + 200;
// The manifest gets a looser bound of its own: it is read whole, but never
// without limit.
inline constexpr std::uintmax_t MAX_MANIFEST_BYTES = 16 * 1024 * 1024;

struct PackError {
  enum class Kind {
    ManifestNotFound,  // path
    ReadFailed,        // path, system error
    ManifestInvalid,   // message
    PersonaNotFound,   // path
    InvalidFile,       // path, message
    PathTraversal,     // the reference as written
    PathEscape,        // path
    McpConfigInvalid,  // path, message
  };
  Kind kind;
  std::string path;    // path or reference, empty for ManifestInvalid
  std::string detail;  // system error or message, empty where the kind has none

  // The one-line text, for instance "persona file not found: {}".
  std::string message() const;
};

struct PackManifestData {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::vector<std::string> personas;
  std::optional<std::string> pack_instructions;
  std::optional<std::string> mcp_config;
  std::optional<platform::json> defaults;  // JSON form of the defaults
};

struct LoadedPersona {
  std::filesystem::path path;
  std::string name;
  std::string display_name;
  std::string description;
  std::optional<std::string> avatar;
  std::optional<std::string> model;
  std::optional<std::string> runtime;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::vector<std::string> subscribe;
  std::optional<TriggerSettings> triggers;
  bool thread_replies = true;
  bool broadcast_replies = false;
  std::vector<std::string> skills;
  std::vector<platform::json> mcp_servers;
  std::optional<persona::Hooks> hooks;
  std::string prompt;
};

struct LoadedPack {
  PackManifestData manifest;
  std::vector<LoadedPersona> personas;
  std::optional<std::string> instructions;
  std::optional<platform::json> mcp_config;
  std::optional<std::filesystem::path> skills_dir;
};

std::expected<LoadedPack, PackError> load_pack(const std::filesystem::path& dir);

// Resolves a manifest reference against the canonical pack root: absolute
// references and any ".." component are refused; a path whose real location
// lies outside the root is refused. A path that does not exist comes back
// joined but unresolved, for the caller's own existence test.
std::expected<std::filesystem::path, PackError> safe_resolve(const std::filesystem::path& root,
                                                             std::string_view reference);

// Reads a whole regular file of at most MAX_PACK_FILE_BYTES as UTF-8 text.
// Special files (devices, FIFOs, sockets, directories) are refused before
// any read; a final symbolic link is not followed.
std::expected<std::string, PackError> read_bounded_file(const std::filesystem::path& path);

}  // namespace tessary_pruv_persona
