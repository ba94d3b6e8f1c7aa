/*
 * Turns a loaded pack into resolved personas ready to run. It first checks that the pack has
 * personas and that every name is unique, uses only [a-zA-Z0-9_-], and fits
 * MAX_PERSONA_NAME_BYTES. It collects the servers from the pack's mcpServers object. For each
 * persona it copies the settings, lays the persona's own MCP servers over the pack's by name,
 * trims model and instructions, and builds environment variables from the model and token limit.
 * resolve_pack simply chains load_pack and resolve_loaded_pack.
 */
#include "tessary_pruv_persona/resolve.hpp"

#include <map>

#include <fmt/format.h>

#include "text.hpp"

namespace tessary_pruv_persona {
namespace {

using platform::json;

bool valid_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Whitespace-only text counts as absent, and other text is returned trimmed.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

PackError name_error(const LoadedPersona& p, std::string message) {
  return PackError{PackError::Kind::InvalidFile, p.path.string(), std::move(message)};
}

}  // namespace

// The entry must be an object with a string command, or nullopt is returned and callers skip it.
// Non-string args or env values are dropped one by one. Env keeps the object's iteration order.
std::optional<ResolvedMcpServer> parse_mcp_server_config(std::string_view name, const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return std::nullopt;
  ResolvedMcpServer out;
  out.name = std::string(name);
  out.command = command->get<std::string>();
  if (auto args = value.find("args"); args != value.end() && args->is_array())
    for (const auto& a : *args)
      if (a.is_string()) out.args.push_back(a.get<std::string>());
  if (auto env = value.find("env"); env != value.end() && env->is_object())
    for (const auto& [k, v] : env->items())
      if (v.is_string()) out.env.emplace_back(k, v.get<std::string>());
  return out;
}

std::expected<ResolvedPack, PackError> resolve_loaded_pack(const LoadedPack& pack) {
  if (pack.personas.empty())
    return std::unexpected(PackError{PackError::Kind::ManifestInvalid, {}, "pack contains zero personas"});

  // Each persona is compared with the ones before it, so a duplicate is reported against the later
  // persona's file. Per persona, the order of checks is duplicate, then characters, then length.
  for (std::size_t i = 0; i < pack.personas.size(); ++i) {
    const LoadedPersona& p = pack.personas[i];
    for (std::size_t j = 0; j < i; ++j)
      if (pack.personas[j].name == p.name)
        return std::unexpected(name_error(p, fmt::format("duplicate persona name \"{}\"", p.name)));
    for (char c : p.name)
      if (!valid_name_char(c))
        return std::unexpected(name_error(
            p, fmt::format("persona name \"{}\" contains invalid characters (allowed: "
                           "[a-zA-Z0-9_-])",
                           p.name)));
    // Only ASCII characters pass the loop above, so the byte count here equals the character
    // count.
    if (p.name.size() > MAX_PERSONA_NAME_BYTES)
      return std::unexpected(name_error(
          p, fmt::format("persona name \"{}\" exceeds {} characters (got {})", p.name,
                         MAX_PERSONA_NAME_BYTES, p.name.size())));
  }

  // Servers of the pack's MCP configuration, shared by every persona.
  std::map<std::string, ResolvedMcpServer> pack_servers;
  if (pack.mcp_config && pack.mcp_config->is_object()) {
    auto servers = pack.mcp_config->find("mcpServers");
    if (servers != pack.mcp_config->end() && servers->is_object())
      for (const auto& [key, value] : servers->items())
        if (auto s = parse_mcp_server_config(key, value)) pack_servers[key] = std::move(*s);
  }
  // Computed once and shared by every persona.
  const std::optional<std::string> instructions = trimmed_or_none(pack.instructions);

  ResolvedPack out;
  out.id = pack.manifest.id;
  out.name = pack.manifest.name;
  out.version = pack.manifest.version;
  out.description = pack.manifest.description;
  for (const LoadedPersona& p : pack.personas) {
    ResolvedPersona r;
    r.name = p.name;
    r.display_name = p.display_name;
    r.description = p.description;
    r.avatar = p.avatar;
    r.pack_version = pack.manifest.version;
    r.prompt = p.prompt;
    r.instructions = instructions;
    r.model = trimmed_or_none(p.model);
    r.runtime = p.runtime;
    r.temperature = p.temperature;
    r.max_context_tokens = p.max_context_tokens;
    r.subscribe = p.subscribe;
    if (p.triggers) {
      r.triggers = ResolvedTriggers{p.triggers->mentions, p.triggers->keywords,
                                    p.triggers->all_messages};
    }
    r.thread_replies = p.thread_replies;
    r.broadcast_replies = p.broadcast_replies;

    // Each persona starts from its own copy of the pack's servers. Its entries replace servers of
    // the same name, and the map returns them sorted by name. Example: pack {a, b} with persona
    // {b2 named b, c} gives a, the persona's b, c.
    std::map<std::string, ResolvedMcpServer> servers = pack_servers;
    for (const json& entry : p.mcp_servers) {
      auto name = entry.find("name");
      // Entries without a string name are skipped.
      if (name == entry.end() || !name->is_string()) continue;
      if (auto s = parse_mcp_server_config(name->get<std::string>(), entry))
        servers[name->get<std::string>()] = std::move(*s);
    }
    for (auto& [name, server] : servers) r.mcp_servers.push_back(std::move(server));

    // Hooks with no command set produce no hooks at all.
    if (p.hooks && (p.hooks->on_start || p.hooks->on_stop || p.hooks->on_message))
      r.hooks = ResolvedHooks{p.hooks->on_start, p.hooks->on_stop, p.hooks->on_message};
    r.skills = p.skills;

    // The model is trimmed before being exported. The token limit is exported in decimal text.
    if (p.model) r.env.emplace_back(ENV_AGENT_MODEL, std::string(text::trim(*p.model)));
    if (p.max_context_tokens)
      r.env.emplace_back(ENV_AGENT_MAX_CONTEXT_TOKENS, std::to_string(*p.max_context_tokens));
    out.personas.push_back(std::move(r));
  }
  return out;
}

// Any load error is returned unchanged, and resolution runs only on a fully loaded pack.
std::expected<ResolvedPack, PackError> resolve_pack(const std::filesystem::path& dir) {
  auto pack = load_pack(dir);
  if (!pack) return std::unexpected(pack.error());
  return resolve_loaded_pack(*pack);
}

}  // namespace tessary_pruv_persona
