#pragma once
// Persona files: Markdown whose text opens with YAML front matter between
// `---` lines. The front matter holds the persona's settings, the body is its
// system prompt.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "tessary_pruv_persona/manifest.hpp"

namespace tessary_pruv_persona::persona {

inline constexpr std::size_t MAX_FRONTMATTER_BYTES = 1048576;
inline constexpr std::size_t MAX_BODY_BYTES = 262144;

struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // ordered by name

  bool operator==(const McpServerConfig&) const = default;
};

struct Hooks {
  std::optional<std::string> on_start;
  std::optional<std::string> on_stop;
  std::optional<std::string> on_message;

  bool operator==(const Hooks&) const = default;
};

struct PersonaConfig {
  std::string name;
  std::string display_name;
  std::optional<std::string> avatar;
  std::string description;
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::vector<std::string> skills;
  std::vector<McpServerConfig> mcp_servers;
  std::optional<std::vector<std::string>> subscribe;
  std::optional<RespondTo> triggers;  // also read under the key `respond_to`
  std::optional<std::string> model;
  std::optional<std::string> runtime;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<bool> thread_replies;
  std::optional<bool> broadcast_replies;
  std::optional<Hooks> hooks;
  std::string prompt;
};

struct PersonaError {
  enum class Kind { MissingDelimiters, FrontmatterTooLarge, BodyTooLarge, Yaml, MissingField };
  Kind kind;
  // Yaml: the reader's message; MissingField: the field label.
  std::string detail;

  std::string message() const;
};

// The two parts of a persona text, as views into it.
struct FrontmatterSplit {
  std::string_view frontmatter;
  std::string_view body;
};

std::expected<FrontmatterSplit, PersonaError> split_frontmatter(std::string_view text);
std::expected<PersonaConfig, PersonaError> parse_persona_md(std::string_view text);

platform::json to_json(const McpServerConfig& server);
platform::json to_json(const Hooks& hooks);
platform::json to_json(const PersonaConfig& persona);

}  // namespace tessary_pruv_persona::persona
