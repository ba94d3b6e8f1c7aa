#pragma once
// The agent's process state and its ACP server: the sessions table, the
// dispatch of incoming messages, and the session control requests.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/watch.hpp"
#include "platform/json.hpp"
#include "platform/environment.hpp"
#include "tessary_pruv_agent/config.hpp"
#include "tessary_pruv_agent/glama.hpp"
#include "tessary_pruv_agent/hints.hpp"
#include "tessary_pruv_agent/llm.hpp"
#include "tessary_pruv_agent/mcp.hpp"
#include "tessary_pruv_agent/records.hpp"
#include "tessary_pruv_agent/types.hpp"
#include "tessary_pruv_agent/wire.hpp"

namespace platform::async {
class TimeSource;
}

namespace tessary_pruv_agent {

namespace async = platform::async;
using platform::json;

using SteerItem = std::vector<wire::ContentBlock>;

struct Session {
  std::string id;
  std::shared_ptr<mcp::McpRegistry> registry;
  types::History history;
  // Replaced by a fresh signal at the start of every run, so a cancel aimed
  // at an earlier run never reaches a later one.
  std::shared_ptr<async::WatchSender<bool>> cancel_tx;
  std::optional<std::string> active_run_id;
  std::optional<async::Sender<SteerItem>> steer_tx;
  std::optional<std::string> task_text;
  std::shared_ptr<const std::string> system_prompt;
  // Found when the session was created; fixed for its life.
  std::vector<hints::SkillEntry> skills;
  std::optional<std::string> model_override;
  std::optional<std::uint64_t> last_prompt_tokens;
  std::optional<std::uint64_t> last_prompt_history_bytes;
  std::uint64_t handoffs = 0;
  std::uint64_t accumulated_input_tokens = 0;
  std::uint64_t accumulated_output_tokens = 0;
  bool busy = false;
};

// Shared by the read loop and every session and prompt task. All of them run
// on one thread, and no section that reads or changes the sessions table
// waits in between, so the table needs no lock.
struct App {
  config::Config config;
  std::shared_ptr<llm::Llm> llm;
  async::TimeSource* clock = nullptr;
  std::unordered_map<std::string, Session> sessions;
  // How often a pending model call is reported alive (shortened only by
  // tests of the whole program).
  std::chrono::milliseconds keepalive_interval{30000};
  // Where HOME and the operator variables of the MCP tools are read.
  const platform::Environment* env = &platform::process_environment();
  // One directory client shared by every session.
  std::shared_ptr<glama::GlamaClient> directory = std::make_shared<glama::GlamaClient>();
};

// 16 lowercase hex digits from 8 bytes of the system's random source, or
// "rng: getrandom failed: …".
std::expected<std::string, std::string> session_token();

// Routes one parsed incoming message; returns once the answer of an inline
// request is queued (session/new and session/prompt run in tasks of their
// own).
async::Task<void> handle_message(std::shared_ptr<App> app, wire::Outbox& out, json message);
// One input line: blank lines are skipped, JSON that does not parse is
// answered with -32700.
async::Task<void> dispatch(std::shared_ptr<App> app, wire::Outbox& out, std::string_view line);

// Session control, answered inline by the read loop.
async::Task<void> steer_session(App& app, wire::Outbox& out, json id, const json& params);
async::Task<void> set_model_session(App& app, wire::Outbox& out, json id, const json& params);
void cancel_session(App& app, const json& params);
// End of input: every session's cancel signal is set.
void cancel_all_sessions(App& app);

// session/new and session/prompt, each run to its end in a task of its own.
async::Task<void> session_new(std::shared_ptr<App> app, json id, json params, wire::Outbox out);
async::Task<void> run_prompt(std::shared_ptr<App> app, json id, json params, wire::Outbox out);

// Serves ACP (owning both descriptors): reads frames from `in_fd` until the input ends (or standard
// output can no longer be written), then cancels every session and returns
// once every queued message has been written.
async::Task<void> serve(std::shared_ptr<App> app, int in_fd, int out_fd);

// The program: configuration, runtime, serving; the exit status.
int run_main();

}  // namespace tessary_pruv_agent
