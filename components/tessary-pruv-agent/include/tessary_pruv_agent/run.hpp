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
#include "tessary_pruv_agent/builtin.hpp"
#include "tessary_pruv_agent/handoff.hpp"
#include "tessary_pruv_agent/hints.hpp"

namespace tessary_pruv_agent::agent {

enum class StopReason { EndTurn, Cancelled, MaxTokens, MaxTurnRequests, Refusal };
std::string_view stop_reason_text(StopReason reason);

// The largest prompt text of a run, and the most tool calls taken from one
// answer.
inline constexpr std::size_t kMaxPromptBytes = 1024 * 1024;
inline constexpr std::size_t kMaxToolCallsPerAnswer = 64;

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
  std::chrono::milliseconds keepalive_interval{30000};
  // What the agent's own tools work with: the session's skills, the
  // environment that holds the operator variables, the directory client and
  // the session's server control (none until servers can be managed).
  std::vector<hints::SkillEntry> skills;
  const platform::Environment* env = nullptr;
  glama::GlamaClient* directory = nullptr;
  builtin::ServerControl* servers = nullptr;

  // The session's state, owned by the run while it lasts.
  types::History history;
  std::optional<std::string> task_text;
  std::uint64_t handoffs = 0;
  std::optional<std::uint64_t> last_prompt_tokens;
  std::optional<std::uint64_t> last_prompt_history_bytes;
  std::optional<std::uint64_t> run_input_tokens;
  std::optional<std::uint64_t> run_output_tokens;

  async::Task<std::expected<StopReason, types::AgentError>> run(std::vector<wire::ContentBlock> prompt);

  // The context step: whether a handoff is due, the summary request's
  // prompt, and the handoff itself (history untouched unless handed off).
  bool should_handoff() const;
  std::string build_handoff_prompt() const;
  async::Task<handoff::Outcome> maybe_handoff();
  // The tools the model is offered this round: the registry's, then the
  // agent's own.
  std::vector<types::ToolDef> round_tools() const;
  // Runs one of the agent's own tools to its end.
  async::Task<types::ToolResult> call_builtin(const types::ToolCall& call);

 private:
  bool cancelled() const { return cancel_rx.borrow(); }
  // The context size the next request is estimated at: the last reported
  // prompt tokens plus what the history grew since, or the history's size.
  std::uint64_t context_estimate() const;
  void drain_steers();
  // The model call raced against the cancel signal, with keepalives while it
  // is pending; nothing when the cancel won.
  async::Task<std::optional<llm::LlmResult>> guarded_complete(const std::vector<types::ToolDef>& tools);
  // Runs the round's calls and appends one result per call; false when the
  // run was cancelled.
  async::Task<bool> execute_calls(const std::vector<types::ToolCall>& calls);
};

}  // namespace tessary_pruv_agent::agent
