#pragma once
// The chat-completions client: one non-streaming POST of the whole
// conversation per call, the answer reduced to text, tool calls, a finish
// reason and token usage. Calls are never retried.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/core.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_agent/config.hpp"
#include "tessary_pruv_agent/types.hpp"

namespace tessary_pruv_agent::llm {

using platform::json;
using types::AgentError;

// The largest answer body read; one byte more ends the call.
inline constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;
// Error bodies are quoted up to this many bytes.
inline constexpr std::size_t kErrorBodyLimit = 4096;

enum class FinishReason { EndTurn, ToolUse, MaxTokens, Refusal, Other };

struct LlmResponse {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::string content;
  std::vector<types::ToolCall> tool_calls;
  FinishReason finish = FinishReason::Other;
};

using LlmResult = std::expected<LlmResponse, AgentError>;

json request_body(const config::Config& config, std::string_view system,
                  const types::History& history, const std::vector<types::ToolDef>& tools,
                  std::string_view model);

// The base URL without its trailing slashes, then "/chat/completions".
std::string chat_url(std::string_view base_url);

LlmResult parse_response(const json& answer);

// The outcome of a finished exchange: the status and the body as read (at
// most kMaxResponseBytes + 1 bytes, so a longer body shows as too long).
LlmResult interpret_answer(int status, std::string_view body);

// The chat-completions endpoint as the tool loop uses it. One client serves
// every session of the process.
class Llm {
 public:
  virtual ~Llm() = default;
  // One exchange; the caller keeps every argument alive until it returns.
  virtual platform::async::Task<LlmResult> complete(const config::Config& config, std::string_view system,
                                                    const types::History& history,
                                                    const std::vector<types::ToolDef>& tools,
                                                    std::string_view model) = 0;

  // One user item and no tools, answered within `max_output_tokens`; the
  // reply text only (its tool calls and usage are dropped).
  platform::async::Task<std::expected<std::string, AgentError>> summarize(const config::Config& config,
                                                                         std::string system, std::string prompt,
                                                                         std::string model,
                                                                         std::uint32_t max_output_tokens);
};

// The client of the configured endpoint: connect time-out 10 s, the whole
// exchange within `llm_timeout`, the answer read with the 16 MiB cap.
std::expected<std::shared_ptr<Llm>, AgentError> make_http_llm(const config::Config& config);

// "Service Unavailable" for 503; "<unknown status code>" for a number
// without a standard phrase.
std::string_view reason_phrase(int status);

}  // namespace tessary_pruv_agent::llm
