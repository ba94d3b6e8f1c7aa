/*
 * Loads a persona pack from a directory. It canonicalizes the root, reads and parses the manifest
 * at .plugin/plugin.json, then reads each listed persona file, parses it, and merges it with the
 * manifest's defaults. After that it reads the optional pack instructions and MCP configuration,
 * either from the configured paths or from the default file names, and records a skills directory
 * if one exists. Every step returns the first error as a PackError, so any failing persona or file
 * aborts the whole load. Paths from the manifest pass through safe_resolve, while fixed names go
 * straight to the containment check in read_fixed.
 */
#include "tessary_pruv_persona/pack.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "files.hpp"
#include "json_read.hpp"

namespace tessary_pruv_persona {
namespace {

namespace fs = std::filesystem;
using platform::json;

// Existence test through stat. stat follows symbolic links, so a link whose target is missing
// reads as absent.
bool has_metadata(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A file under one of the pack's fixed names: it must still lie inside the
// pack once symbolic links are followed.
std::expected<std::string, PackError> read_fixed(const fs::path& root, const fs::path& joined,
                                                 std::uintmax_t limit) {
  // The canonical path returned by files::contained, not the joined one, is the path that gets
  // read.
  auto canonical = files::contained(root, joined);
  if (!canonical) return std::unexpected(canonical.error());
  return files::read_text(*canonical, limit, &root);
}

// A file named by the manifest, already resolved by safe_resolve.
std::expected<std::string, PackError> read_resolved(const fs::path& root, const fs::path& path) {
  return files::read_text(path, MAX_PACK_FILE_BYTES, &root);
}

// The configured file, or the default name when none is configured. Gives
// nothing when the default file does not exist.
std::expected<std::optional<std::pair<fs::path, std::string>>, PackError> read_optional(
    const fs::path& root, const std::optional<std::string>& configured, std::string_view key,
    std::string_view default_name) {
  if (configured) {
    auto resolved = safe_resolve(root, *configured);
    if (!resolved) return std::unexpected(resolved.error());
    // A configured file that does not exist is an error. This differs from the default name, which
    // simply gives nothing. The check is needed because safe_resolve returns a missing path
    // without checking containment.
    if (!has_metadata(*resolved))
      return std::unexpected(PackError{PackError::Kind::InvalidFile, resolved->string(),
                                       fmt::format("{} file not found: {}", key, *configured)});
    auto text = read_resolved(root, *resolved);
    if (!text) return std::unexpected(text.error());
    return std::pair{*resolved, std::move(*text)};
  }
  fs::path joined = root / default_name;
  // A missing default file is not an error; the caller leaves the field unset.
  if (!has_metadata(joined)) return std::nullopt;
  auto text = read_fixed(root, joined, MAX_PACK_FILE_BYTES);
  if (!text) return std::unexpected(text.error());
  return std::pair{joined, std::move(*text)};
}

LoadedPersona make_persona(fs::path path, persona::PersonaConfig config, MergedSettings merged) {
  LoadedPersona p;
  p.path = std::move(path);
  p.name = std::move(config.name);
  p.display_name = std::move(config.display_name);
  p.description = std::move(config.description);
  p.avatar = std::move(config.avatar);
  p.model = std::move(merged.model);
  p.runtime = std::move(config.runtime);
  p.temperature = merged.temperature;
  p.max_context_tokens = merged.max_context_tokens;
  // A persona with no subscribe list, from itself or from the defaults, ends up with an empty
  // list.
  p.subscribe = merged.subscribe.value_or(std::vector<std::string>{});
  p.triggers = std::move(merged.triggers);
  p.thread_replies = merged.thread_replies;
  p.broadcast_replies = merged.broadcast_replies;
  p.skills = std::move(config.skills);
  // Each server becomes a JSON object with name, command, args and env, which is the shape
  // parse_mcp_server_config reads later.
  for (const auto& server : config.mcp_servers) p.mcp_servers.push_back(persona::to_json(server));
  p.hooks = std::move(config.hooks);
  p.prompt = std::move(config.prompt);
  return p;
}

}  // namespace

// Builds the text for each kind. The trailing return covers values outside the listed kinds.
std::string PackError::message() const {
  switch (kind) {
    case Kind::ManifestNotFound:
      return fmt::format("manifest not found at {}", path);
    case Kind::ReadFailed:
      return fmt::format("failed to read {}: {}", path, detail);
    case Kind::ManifestInvalid:
      return fmt::format("failed to parse manifest: {}", detail);
    case Kind::PersonaNotFound:
      return fmt::format("persona file not found: {}", path);
    case Kind::InvalidFile:
      return fmt::format("invalid file {}: {}", path, detail);
    case Kind::PathTraversal:
      return fmt::format("path traversal rejected: {}", path);
    case Kind::PathEscape:
      return fmt::format("path escapes pack root: {}", path);
    case Kind::McpConfigInvalid:
      return fmt::format("failed to parse .mcp.json at {}: {}", path, detail);
  }
  return detail;
}

// Rejects references that start with '/' and any whole ".." component. For example, "a/../b" is
// rejected while "a/..b" passes, because its component is "..b". A path that does not exist comes
// back joined but unchecked, so callers can report it as not found. An existing path must
// canonicalize inside root.
std::expected<fs::path, PackError> safe_resolve(const fs::path& root, std::string_view reference) {
  const PackError traversal{PackError::Kind::PathTraversal, std::string(reference), {}};
  if (reference.starts_with('/')) return std::unexpected(traversal);
  for (const auto& component : fs::path(reference))
    if (component == "..") return std::unexpected(traversal);
  fs::path joined = root / reference;
  if (!has_metadata(joined)) return joined;
  return files::contained(root, joined);
}

// Applies the pack file size limit without a root to check containment against.
std::expected<std::string, PackError> read_bounded_file(const fs::path& path) {
  return files::read_text(path, MAX_PACK_FILE_BYTES);
}

std::expected<LoadedPack, PackError> load_pack(const fs::path& dir) {
  std::error_code ec;
  // canonical fails for a directory that does not exist, which is reported as ReadFailed on the
  // given path.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return std::unexpected(PackError{PackError::Kind::ReadFailed, dir.string(), ec.message()});

  const fs::path manifest_path = root / ".plugin" / "plugin.json";
  if (!has_metadata(manifest_path))
    return std::unexpected(PackError{PackError::Kind::ManifestNotFound, manifest_path.string(), {}});
  // The manifest has its own size limit, MAX_MANIFEST_BYTES, rather than the limit for other pack
  // files.
  auto manifest_text = read_fixed(root, manifest_path, MAX_MANIFEST_BYTES);
  if (!manifest_text) return std::unexpected(manifest_text.error());
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest)
    return std::unexpected(PackError{PackError::Kind::ManifestInvalid, {}, manifest.error().message()});

  LoadedPack pack;
  PackManifestData& data = pack.manifest;
  data.id = manifest->id;
  data.name = manifest->name;
  data.version = manifest->version;
  data.description = manifest->description;
  data.personas = manifest->personas;
  data.pack_instructions = manifest->pack_instructions;
  data.mcp_config = manifest->mcp_config;
  // Defaults are kept as JSON so they can be merged with each persona's JSON form.
  if (manifest->defaults) data.defaults = to_json(*manifest->defaults);

  // Personas are loaded in manifest order, and that order is kept in pack.personas.
  for (const std::string& entry : manifest->personas) {
    auto resolved = safe_resolve(root, entry);
    if (!resolved) return std::unexpected(resolved.error());
    if (!has_metadata(*resolved))
      return std::unexpected(PackError{PackError::Kind::PersonaNotFound, resolved->string(), {}});
    auto text = read_resolved(root, *resolved);
    if (!text) return std::unexpected(text.error());
    auto config = persona::parse_persona_md(*text);
    if (!config)
      return std::unexpected(
          PackError{PackError::Kind::InvalidFile, resolved->string(), config.error().message()});
    // Converting the persona to JSON lets it be merged key by key against the defaults object.
    MergedSettings merged = resolve_persona_config(persona::to_json(*config), data.defaults);
    pack.personas.push_back(make_persona(*resolved, std::move(*config), std::move(merged)));
  }

  auto instructions = read_optional(root, data.pack_instructions, "pack_instructions",
                                    "instructions.md");
  if (!instructions) return std::unexpected(instructions.error());
  if (*instructions) pack.instructions = std::move((*instructions)->second);

  auto mcp = read_optional(root, data.mcp_config, "mcp_config", ".mcp.json");
  if (!mcp) return std::unexpected(mcp.error());
  if (*mcp) {
    // A parse failure is reported as McpConfigInvalid against the file's path, using the parser's
    // message.
    auto value = json_read::parse_document((*mcp)->second, /*strict=*/false);
    if (!value)
      return std::unexpected(
          PackError{PackError::Kind::McpConfigInvalid, (*mcp)->first.string(), value.error()});
    pack.mcp_config = std::move(*value);
  }

  // Passing the error code means an unreadable path reads as not a directory, and skills_dir stays
  // unset.
  if (fs::is_directory(root / "skills", ec)) pack.skills_dir = root / "skills";
  return pack;
}

}  // namespace tessary_pruv_persona
