/*
 * Builds the agent's Config from environment variables and then checks it. Every variable is read
 * through read_var, which treats a value that is not valid UTF-8 as absent. Numeric variables go
 * through parse_env, with the field's current value as the fallback, so each default in Config
 * stands wherever its variable is unset. from_env reads the model, system prompt, API key and base
 * URL first. It then reads all numeric limits, the hook servers, hints and thinking effort, and
 * returns the first error it meets. It ends with validate, so any Config it returns has passed the
 * cross-field checks.
 */
#include "tessary_pruv_agent/config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "nostr/util.hpp"
#include "platform/utf8.hpp"

namespace tessary_pruv_agent::config {
namespace {

constexpr std::string_view kSystemPromptVar = "TESSARY_PRUV_AGENT_SYSTEM_PROMPT";
constexpr std::string_view kSystemPromptFileVar = "TESSARY_PRUV_AGENT_SYSTEM_PROMPT_FILE";
constexpr std::string_view kApiKeyVar = "TESSARY_ROUTE_API_KEY";

// An unset variable and one whose bytes are not valid UTF-8 both come back as nullopt. Callers
// cannot tell the two apart, and both fall back to the default.
std::optional<std::string> read_var(const platform::Environment& env, std::string_view name) {
  auto v = env.get(name);
  if (!v || !platform::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Reads the whole file in binary mode, so no newline translation happens. A failure to open, or a
// stream that went bad, yields a message with the path and the strerror text of errno. Content
// that is not valid UTF-8 is rejected rather than used as a prompt.
std::expected<std::string, std::string> read_prompt_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("config: read {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("config: read {}: {}", path, std::strerror(errno)));
  std::string out = std::move(text).str();
  if (!platform::is_valid_utf8(out)) {
    return std::unexpected(fmt::format("config: read {}: stream did not contain valid UTF-8", path));
  }
  return out;
}

template <class T>
std::expected<void, std::string> read_number(const platform::Environment& env, std::string_view name, T& out) {
  // The field's current value is the fallback and the type's maximum is the bound. An unset
  // variable therefore leaves the field untouched, and an out-of-range value is an error. For
  // std::uint8_t, "255" is accepted and "256" is rejected.
  auto n = parse_env(env, name, out, std::numeric_limits<T>::max());
  if (!n) return std::unexpected(std::move(n.error()));
  out = static_cast<T>(*n);
  return {};
}

template <class Rep, class Period>
std::expected<void, std::string> read_duration(const platform::Environment& env, std::string_view name,
                                               std::chrono::duration<Rep, Period>& out) {
  // The count is read in the field's own unit (its Period), with the current count as the
  // fallback. A parsed value above what Rep can hold is clamped to Rep's maximum instead of
  // failing.
  auto n = parse_env(env, name, static_cast<std::uint64_t>(out.count()), UINT64_MAX);
  if (!n) return std::unexpected(std::move(n.error()));
  out = std::chrono::duration<Rep, Period>(static_cast<Rep>(std::min<std::uint64_t>(
      *n, static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()))));
  return {};
}

}  // namespace

// Indexes the word table by the enumerator's value, so the table must list the words in
// ThinkingEffort's declared order up to Max. parse_thinking_effort relies on the same order to map
// words back to enumerators.
std::string_view effort_word(ThinkingEffort effort) {
  static constexpr std::string_view kWords[] = {"none", "minimal", "low", "medium",
                                                "high", "xhigh",   "max"};
  return kWords[static_cast<int>(effort)];
}

// Accepts only ASCII digits with at most one leading '+'. Whitespace, other signs, an empty value
// and a lone '+' are invalid; leading zeros are allowed. An absent variable returns fallback
// without checking it against max.
std::expected<std::uint64_t, std::string> parse_env(const platform::Environment& env, std::string_view name,
                                                    std::uint64_t fallback, std::uint64_t max) {
  auto value = read_var(env, name);
  if (!value) return fallback;
  auto invalid = [&] { return std::unexpected(fmt::format("config: invalid {}", name)); };
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    auto d = static_cast<std::uint64_t>(c - '0');
    // The check runs before the multiply, so n never wraps. With max 255, after "25" the digit 6
    // gives (255 - 6) / 10 = 24, which is below 25, so it is refused. The digit 5 gives 25 and
    // yields 255.
    if (n > (max - d) / 10) return invalid();
    n = n * 10 + d;
  }
  return n;
}

// Splits on commas, trims each piece and drops empty pieces, so " a, ,b " gives {a, b}. An absent
// or all-empty value means no hook servers, and a lone "*" means all of them. A "*" next to other
// names stays in the list as a literal name.
HookServers parse_hook_servers(std::optional<std::string_view> value) {
  std::vector<std::string> names;
  std::string_view rest = value.value_or("");
  for (;;) {
    auto comma = rest.find(',');
    auto piece = platform::trim_unicode(rest.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (names.empty()) return NoHookServers{};
  if (names.size() == 1 && names[0] == "*") return AllHookServers{};
  return names;
}

// Absent or blank input means no effort was chosen; it is not an error. Matching ignores case for
// ASCII letters only, so " HIGH " matches high. Any other word is an error that quotes the trimmed
// text.
std::expected<std::optional<ThinkingEffort>, std::string> parse_thinking_effort(
    std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto trimmed = platform::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (int i = 0; i <= static_cast<int>(ThinkingEffort::Max); ++i) {
    auto effort = static_cast<ThinkingEffort>(i);
    if (lower == effort_word(effort)) return effort;
  }
  return std::unexpected(fmt::format("config: invalid thinking effort {}", nostr::quoted(trimmed)));
}

std::expected<Config, std::string> Config::from_env(const platform::Environment& vars) {
  auto env = [&vars](std::string_view name) { return read_var(vars, name); };
  Config c;

  // The agent-specific variable wins. The route variable is read only when the first is unset or
  // blank, and if both are, the default model stays.
  for (auto name : {"TESSARY_PRUV_AGENT_MODEL", "TESSARY_ROUTE_MODEL"}) {
    if (auto v = env(name); v && !platform::is_blank_unicode(*v)) {
      c.model = *v;
      break;
    }
  }

  auto prompt = env(kSystemPromptVar);
  auto prompt_file = env(kSystemPromptFileVar);
  // Only presence is tested, so setting both variables is an error even when one of them is empty.
  if (prompt && prompt_file) {
    return std::unexpected("config: system prompt and system prompt file are mutually exclusive");
  }
  if (prompt) {
    c.system_prompt = std::move(*prompt);
  } else if (prompt_file) {
    auto text = read_prompt_file(*prompt_file);
    if (!text) return std::unexpected(std::move(text.error()));
    c.system_prompt = std::move(*text);
  }

  auto key = env(kApiKeyVar);
  // The API key is the one required variable. Absent, blank or invalid UTF-8 all fail with the
  // variable's name in the message.
  if (!key || platform::is_blank_unicode(*key)) {
    return std::unexpected(fmt::format("config: {} required", kApiKeyVar));
  }
  c.api_key = std::move(*key);
  if (auto base = env("TESSARY_ROUTE_BASE_URL")) c.base_url = std::move(*base);

  // Every element is initialized, and so every variable is parsed, before any result is checked.
  // The first failure in list order is the one reported.
  std::expected<void, std::string> steps[] = {
      read_number(vars, "TESSARY_PRUV_AGENT_MAX_ROUNDS", c.max_rounds),
      read_number(vars, "TESSARY_PRUV_AGENT_MAX_OUTPUT_TOKENS", c.max_output_tokens),
      read_duration(vars, "TESSARY_PRUV_AGENT_LLM_TIMEOUT_SECS", c.llm_timeout),
      read_duration(vars, "TESSARY_PRUV_AGENT_TOOL_TIMEOUT_SECS", c.tool_timeout),
      read_duration(vars, "TESSARY_PRUV_AGENT_MCP_INIT_TIMEOUT_SECS", c.mcp_init_timeout),
      read_number(vars, "TESSARY_PRUV_AGENT_MCP_RESTART_MAX_ATTEMPTS", c.mcp_restart_max_attempts),
      read_number(vars, "TESSARY_PRUV_AGENT_MCP_RESTART_BASE_MS", c.mcp_restart_base_ms),
      read_number(vars, "TESSARY_PRUV_AGENT_MCP_RESTART_MAX_MS", c.mcp_restart_max_ms),
      read_number(vars, "TESSARY_PRUV_AGENT_MAX_SESSIONS", c.max_sessions),
      read_number(vars, "TESSARY_PRUV_AGENT_MAX_LINE_BYTES", c.max_line_bytes),
      read_number(vars, "TESSARY_PRUV_AGENT_MAX_HISTORY_BYTES", c.max_history_bytes),
      read_number(vars, "TESSARY_PRUV_AGENT_MAX_TOOL_RESULT_TEXT_BYTES", c.max_tool_result_text_bytes),
      read_number(vars, "TESSARY_PRUV_AGENT_MAX_CONTEXT_TOKENS", c.max_context_tokens),
      read_number(vars, "TESSARY_PRUV_AGENT_MAX_HANDOFFS", c.max_handoffs),
      read_number(vars, "TESSARY_PRUV_AGENT_MAX_PARALLEL_TOOLS", c.max_parallel_tools),
      read_duration(vars, "TESSARY_PRUV_AGENT_HOOK_TIMEOUT_MS", c.hook_timeout),
      read_number(vars, "TESSARY_PRUV_AGENT_STOP_MAX_REJECTIONS", c.stop_max_rejections),
  };
  for (auto& step : steps) {
    if (!step) return std::unexpected(std::move(step.error()));
  }

  auto hooks = env("MCP_HOOK_SERVERS");
  c.hook_servers = parse_hook_servers(hooks ? std::optional<std::string_view>(*hooks) : std::nullopt);

  // Any nonzero value up to 255 turns hints off. An unset variable leaves 0, so hints are on by
  // default, and a value above 255 fails the whole configuration.
  std::uint8_t no_hints = 0;
  if (auto r = read_number(vars, "TESSARY_PRUV_AGENT_NO_HINTS", no_hints); !r) {
    return std::unexpected(std::move(r.error()));
  }
  c.hints = no_hints == 0;

  auto effort_text = env("TESSARY_PRUV_AGENT_THINKING_EFFORT");
  auto effort = parse_thinking_effort(effort_text ? std::optional<std::string_view>(*effort_text)
                                                  : std::nullopt);
  if (!effort) return std::unexpected(std::move(effort.error()));
  c.thinking_effort = *effort;

  // validate runs last so that it sees the final values after every override.
  if (auto ok = c.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return c;
}

std::expected<void, std::string> Config::validate() const {
  // The output allowance must be nonzero and strictly below the context size; for example, 4096
  // output tokens with a 4096-token context is refused.
  if (max_output_tokens == 0 || max_output_tokens >= max_context_tokens) {
    return std::unexpected("config: invalid output/context token limits");
  }
  if (max_history_bytes < 1048576) {
    return std::unexpected("config: max history must cover the maximum prompt");
  }
  if (max_line_bytes < 1024) return std::unexpected("config: max line bytes must be at least 1024");
  if (max_tool_result_text_bytes < 1024 || max_tool_result_text_bytes > 8388608) {
    return std::unexpected("config: invalid tool result text limit");
  }
  // Restart backoff needs a nonzero base that is not above its maximum; equal values are accepted.
  if (max_parallel_tools == 0 || mcp_restart_max_attempts == 0 || mcp_restart_base_ms == 0 ||
      mcp_restart_base_ms > mcp_restart_max_ms) {
    return std::unexpected("config: invalid MCP limits");
  }
  return {};
}

}  // namespace tessary_pruv_agent::config
