/*
 * Declares what an agent runner gets for each persona of a pack once the persona's settings are
 * resolved: triggers, hooks, MCP servers, skills and the environment for its agent process. Two
 * entry points build a ResolvedPack, one from a pack directory and one from an already loaded
 * LoadedPack. Both report failure as the PackError kinds declared in pack.hpp.
 * parse_mcp_server_config reads one named server entry from JSON.
 */
#pragma once
// The effective configuration of each persona of a pack: what an agent
// runner needs to start and drive one agent for it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "tessary_pruv_persona/pack.hpp"

namespace tessary_pruv_persona {

// Names of environment variables, kept as string views; a call that needs a NUL-terminated name
// should build a std::string from them.
inline constexpr std::string_view ENV_AGENT_MODEL = "TESSARY_PRUV_AGENT_MODEL";
inline constexpr std::string_view ENV_AGENT_MAX_CONTEXT_TOKENS =
    "TESSARY_PRUV_AGENT_MAX_CONTEXT_TOKENS";
// A limit in bytes, not characters: a name of two-byte UTF-8 characters reaches it at 32
// characters.
inline constexpr std::size_t MAX_PERSONA_NAME_BYTES = 64;

using EnvPair = std::pair<std::string, std::string>;

// Starts with the same values as TriggerSettings: mentions on, keywords empty, all_messages off.
struct ResolvedTriggers {
  bool mentions = true;
  std::vector<std::string> keywords;
  bool all_messages = false;

  bool operator==(const ResolvedTriggers&) const = default;
};

struct ResolvedHooks {
  std::optional<std::string> on_start;
  std::optional<std::string> on_stop;
  std::optional<std::string> on_message;

  bool operator==(const ResolvedHooks&) const = default;
};

// Unlike McpServerConfig's map, env is a vector of pairs, so its order is whatever resolution puts
// in it.
struct ResolvedMcpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvPair> env;

  bool operator==(const ResolvedMcpServer&) const = default;
};

// Fields other than hooks and those marked optional always hold a value, falling back to the
// defaults written here.
struct ResolvedPersona {
  std::string name;
  std::string display_name;
  std::string description;
  std::optional<std::string> avatar;
  std::string pack_version;
  std::string prompt;
  std::optional<std::string> instructions;
  std::optional<std::string> model;
  std::optional<std::string> provider;  // never set by resolution
  std::optional<std::string> runtime;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::vector<std::string> subscribe;
  ResolvedTriggers triggers;
  bool thread_replies = true;
  bool broadcast_replies = false;
  std::vector<ResolvedMcpServer> mcp_servers;  // sorted by name
  std::optional<ResolvedHooks> hooks;
  std::vector<std::string> skills;
  std::vector<EnvPair> env;  // environment for the persona's agent process
};

struct ResolvedPack {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::vector<ResolvedPersona> personas;
};

std::expected<ResolvedPack, PackError> resolve_pack(const std::filesystem::path& dir);
// Takes a pack already in memory, so it needs no directory path.
std::expected<ResolvedPack, PackError> resolve_loaded_pack(const LoadedPack& pack);
// A server entry without a string `command` gives nothing.
std::optional<ResolvedMcpServer> parse_mcp_server_config(std::string_view name,
                                                         const platform::json& value);

}  // namespace tessary_pruv_persona
