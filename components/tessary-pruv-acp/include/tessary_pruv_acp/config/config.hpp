#pragma once
// The harness configuration: built once at start-up from the command line and
// the environment (options.hpp), checked, corrected with warnings where a
// value can be corrected, and only read afterwards.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/keys.hpp"
#include "tessary_pruv_acp/config/options.hpp"

namespace platform {
class Environment;
}

namespace tessary_pruv_acp::config {

// The error of configuration and of the rules file.
class ConfigError {
 public:
  enum class Kind { Io, KeyParse, ConfigFile };

  static ConfigError io(std::string text) { return ConfigError(Kind::Io, std::move(text)); }
  static ConfigError key_parse(std::string text) { return ConfigError(Kind::KeyParse, std::move(text)); }
  static ConfigError config_file(std::string message) {
    return ConfigError(Kind::ConfigFile, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The carried text: the file-system or key error's text, or the message.
  const std::string& detail() const { return detail_; }
  // "failed to read file: {}", "failed to parse nostr keys: {}", "config file error: {}".
  std::string display() const;
  // The variant name with its content: Io("..."), KeyParse("..."), ConfigFile("...").
  std::string debug() const;

  bool operator==(const ConfigError&) const = default;

 private:
  ConfigError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// Limits and corrections.
inline constexpr std::uint64_t kDefaultIdleTimeoutSecs = 900;
inline constexpr std::uint64_t kMinTurnDurationSecs = 60;
inline constexpr std::uint64_t kMaxTurnDurationSecs = 604800;
inline constexpr std::uint64_t kMaxIntervalSecs = 86400;
inline constexpr std::uint64_t kMinHeartbeatSecs = 10;
inline constexpr std::uint64_t kMinLivenessSecs = 5;
inline constexpr std::size_t kMaxBasePromptBytes = 1048576;
// Prompt files other than the base prompt are read up to this size.
inline constexpr std::size_t kMaxPromptFileBytes = 16 * 1024 * 1024;

struct Config {
  explicit Config(nostr::Keys k) : keys(std::move(k)) {}

  std::string relay_url;
  std::string agent_command;
  std::vector<std::string> agent_args;
  std::string mcp_command;
  std::string config_path;
  std::vector<std::string> allowed_respond_to;
  std::vector<std::pair<std::string, std::string>> agent_env;
  std::optional<std::string> heartbeat_prompt;
  std::optional<std::string> system_prompt;
  std::optional<std::string> team_instructions;
  std::optional<std::string> initial_message;
  std::optional<std::vector<std::uint32_t>> kinds;
  std::optional<std::vector<std::string>> channels;
  std::optional<std::string> model;
  std::optional<std::string> agent_owner;
  std::optional<std::string> base_prompt;
  std::set<std::string> respond_to_allowlist;
  nostr::Keys keys;
  std::uint64_t idle_timeout = kDefaultIdleTimeoutSecs;
  std::uint64_t max_turn_duration = 7200;
  std::uint64_t heartbeat_interval = 0;
  std::uint64_t turn_liveness_secs = 10;
  std::uint32_t agents = 1;
  std::uint32_t context_message_limit = 12;
  std::uint32_t max_turns_per_session = 0;
  DedupMode dedup = DedupMode::Queue;
  bool ignore_self = true;
  bool no_mention_filter = false;
  bool presence = true;
  bool typing = true;
  bool memory = true;
  bool relay_observer = false;
  bool lazy_pool = false;
  bool no_base_prompt = false;
  SubscribeMode subscribe = SubscribeMode::Mentions;
  MultipleEventHandling multiple_event_handling = MultipleEventHandling::Steer;
  RespondTo respond_to = RespondTo::OwnerOnly;
  PermissionMode permission_mode = PermissionMode::BypassPermissions;

  // Parses the process arguments and the process environment; prints the
  // help or a usage error and ends the process when the parser says so.
  static std::expected<Config, ConfigError> from_cli(std::span<const std::string> args);
  // Checks and converts a parsed record (the private key text in `args` is
  // wiped once it has been parsed).
  static std::expected<Config, ConfigError> from_args(CliArgs&& args);

  // The one-line start-up summary.
  std::string summary() const;
};

// The identity of an agent command: its last path component in lower case,
// without ".exe", with blanks and underscores as hyphens.
std::string normalize_agent_command_identity(std::string_view command);

// The arguments actually passed to the agent command.
std::vector<std::string> normalize_agent_args(std::string_view command,
                                              const std::vector<std::string>& args);

// Normalised allowlist keys, or the refusal message.
std::expected<std::set<std::string>, std::string> validate_allowlist(
    const std::vector<std::string>& entries);

// The mid-turn policy against the duplicate policy, or the refusal message.
std::expected<void, std::string> validate_multiple_event_handling(MultipleEventHandling mode,
                                                                  DedupMode dedup);

// Reads a whole file as UTF-8 text, at most `max_bytes`; Io on failure.
std::expected<std::string, ConfigError> read_text_file(const std::string& path,
                                                       std::size_t max_bytes = kMaxPromptFileBytes);

}  // namespace tessary_pruv_acp::config
