#pragma once
// One run of the tool loop: the prompt joins the history, then rounds of
// model call and tool calls until the model ends its turn or a limit, a
// cancel or an error stops the run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/watch.hpp"
#include "tessary_pruv_agent/app.hpp"

namespace tessary_pruv_agent::agent {

enum class StopReason { EndTurn, Cancelled, MaxTokens, MaxTurnRequests, Refusal };
std::string_view stop_reason_text(StopReason reason);

// The largest prompt text of a run, and the most tool calls taken from one
// answer.
inline constexpr std::size_t kMaxPromptBytes = 1024 * 1024;
inline constexpr std::size_t kMaxToolCallsPerAnswer = 64;
// How often a pending model call is reported alive.
inline constexpr std::chrono::seconds kKeepaliveInterval{30};

// A prompt's or steer's text: text blocks as they are, resource links as
// "[resource: URI]", joined with "\n"; any other block refuses the whole.
std::expected<std::string, types::AgentError> prompt_to_text(const std::vector<wire::ContentBlock>& blocks);

struct RunCtx {
  const config::Config& config;
  std::string model;
  std::string session_id;
  std::string system_prompt;
  llm::Llm& llm;
  std::shared_ptr<mcp::McpRegistry> registry;
  wire::Outbox tx;
  async::WatchReceiver<bool> cancel_rx;
  async::Receiver<SteerItem> steer_rx;
  async::TimeSource& clock;

  // The session's state, owned by the run while it lasts.
  types::History history;
  std::optional<std::string> task_text;
  std::uint64_t handoffs = 0;
  std::optional<std::uint64_t> last_prompt_tokens;
  std::optional<std::uint64_t> last_prompt_history_bytes;
  std::optional<std::uint64_t> run_input_tokens;
  std::optional<std::uint64_t> run_output_tokens;

  async::Task<std::expected<StopReason, types::AgentError>> run(std::vector<wire::ContentBlock> prompt);

 private:
  bool cancelled() const { return cancel_rx.borrow(); }
  void drain_steers();
  // The model call raced against the cancel signal, with keepalives while it
  // is pending; nothing when the cancel won.
  async::Task<std::optional<llm::LlmResult>> guarded_complete(const std::vector<types::ToolDef>& tools);
  // Runs the round's calls and appends one result per call; false when the
  // run was cancelled.
  async::Task<bool> execute_calls(const std::vector<types::ToolCall>& calls);
};

}  // namespace tessary_pruv_agent::agent
