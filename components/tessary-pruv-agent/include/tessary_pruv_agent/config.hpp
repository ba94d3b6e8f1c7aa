#pragma once
// The agent's whole configuration, read once from the environment at start-up
// and shared read-only by every task afterwards.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/environment.hpp"

namespace tessary_pruv_agent::config {

// The chat-completions router used when TESSARY_ROUTE_BASE_URL is unset.
inline constexpr std::string_view kDefaultBaseUrl = "https://route.tessary.dev/v1";
inline constexpr std::string_view kDefaultModel = "tessary/auto";
inline constexpr std::string_view kDefaultSystemPrompt =
    "You are tessary-pruv-agent. Use the provided tools to act. Tool calls are your only output.";

// Which MCP servers of a session serve hook tools.
struct NoHookServers {
  bool operator==(const NoHookServers&) const = default;
};
struct AllHookServers {
  bool operator==(const AllHookServers&) const = default;
};
using HookServers = std::variant<NoHookServers, AllHookServers, std::vector<std::string>>;

enum class ThinkingEffort { None, Minimal, Low, Medium, High, XHigh, Max };
std::string_view effort_word(ThinkingEffort effort);

struct Config {
  std::string model{kDefaultModel};
  std::string system_prompt{kDefaultSystemPrompt};
  std::string api_key;
  std::string base_url{kDefaultBaseUrl};
  std::uint32_t max_rounds = 0;  // 0: no limit
  std::uint32_t max_output_tokens = 32768;
  std::chrono::seconds llm_timeout{240};
  std::chrono::seconds tool_timeout{660};
  std::chrono::seconds mcp_init_timeout{30};
  std::uint32_t mcp_restart_max_attempts = 3;
  std::uint64_t mcp_restart_base_ms = 500;
  std::uint64_t mcp_restart_max_ms = 30000;
  std::uint64_t max_sessions = UINT64_MAX;
  std::uint64_t max_line_bytes = 4 * 1024 * 1024;
  std::uint64_t max_history_bytes = 16 * 1024 * 1024;
  std::uint64_t max_tool_result_text_bytes = 51200;
  std::uint64_t max_context_tokens = 200000;
  std::uint64_t max_handoffs = 10;
  std::uint64_t max_parallel_tools = 8;
  std::chrono::milliseconds hook_timeout{2500};
  std::uint32_t stop_max_rejections = 3;
  HookServers hook_servers = NoHookServers{};
  bool hints = true;
  std::optional<ThinkingEffort> thinking_effort;

  // A variable that is unset or not valid UTF-8 counts as unset.
  static std::expected<Config, std::string> from_env(const platform::Environment& env);
  std::expected<void, std::string> validate() const;
};

// Number syntax of every numeric variable: an optional "+" and decimal digits
// that fit the width; unset takes the default; anything else is
// "config: invalid NAME".
std::expected<std::uint64_t, std::string> parse_env(const platform::Environment& env, std::string_view name,
                                                    std::uint64_t fallback, std::uint64_t max);
HookServers parse_hook_servers(std::optional<std::string_view> value);
std::expected<std::optional<ThinkingEffort>, std::string> parse_thinking_effort(
    std::optional<std::string_view> value);

}  // namespace tessary_pruv_agent::config
