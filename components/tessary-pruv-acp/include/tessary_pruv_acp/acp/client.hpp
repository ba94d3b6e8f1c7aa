#pragma once
// The harness's side of the Agent Client Protocol: one agent child process,
// spoken to with newline-delimited JSON-RPC on its standard streams through
// the platform's JSON-RPC peer.
//
// An AcpClient has one owner at a time, which awaits one operation at a time.
// The peer's reader keeps the client's state current (session updates, usage,
// permission answers) even between operations; what matters to the operation
// that runs (answers, activity, the end of the output) reaches it through one
// inbox, in the order the agent sent it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/acp/error.hpp"
#include "tessary_pruv_acp/acp/observer_sink.hpp"
#include "tessary_pruv_acp/acp/requests.hpp"
#include "tessary_pruv_acp/acp/steer.hpp"
#include "tessary_pruv_acp/acp/usage.hpp"

namespace tessary_pruv_acp::acp {

namespace detail {
struct ClientAccess;
}

using platform::async::Task;
using Clock = std::chrono::steady_clock;

// Writing one message to the agent.
inline constexpr std::chrono::seconds kWriteLimit{30};
// Each half (write, then the wait for the answer) of a request/response exchange.
inline constexpr std::chrono::seconds kRequestLimit{60};
// Waiting for a killed agent to be reaped.
inline constexpr std::chrono::seconds kShutdownWait{5};
// The least time a cancelled turn gets to wind down, and the agent silence
// that ends that wait.
inline constexpr std::chrono::seconds kCancelGrace{30};
inline constexpr std::chrono::seconds kCancelIdle{30};
// The longest line accepted from an agent (ten million bytes).
inline constexpr std::size_t kMaxLine = 10'000'000;

// The limits of one client; tests shorten them.
struct AcpLimits {
  Clock::duration write = kWriteLimit;
  Clock::duration request = kRequestLimit;
  Clock::duration shutdown_wait = kShutdownWait;
  Clock::duration cancel_grace = kCancelGrace;
  Clock::duration cancel_idle = kCancelIdle;
  std::size_t max_line = kMaxLine;
};

template <class T>
using AcpResult = std::expected<T, AcpError>;

class AcpClient {
 public:
  // Starts `command` (searched on the path when it has no slash) with `args`,
  // standard input and output piped, standard error inherited, in a process
  // group of its own. `env` pairs are defaults: a variable already set in the
  // harness's environment (to valid UTF-8) keeps its value. Every limit is
  // measured on `clock`.
  static AcpResult<AcpClient> spawn(const platform::async::Executor& ex, const std::string& command,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    AcpLimits limits = {},
                                    platform::async::TimeSource& clock = platform::async::system_time());

  AcpClient(AcpClient&&) noexcept;
  AcpClient& operator=(AcpClient&&) noexcept;
  // Kills the agent's process group without waiting.
  ~AcpClient();

  // Transport.
  Task<AcpResult<void>> write_ndjson(const platform::json& message);
  Task<AcpResult<platform::json>> send_request(std::string method, platform::json params);
  Task<AcpResult<void>> send_notification(std::string method, platform::json params);
  Task<AcpResult<platform::json>> read_until_response(std::uint64_t id);
  // Kills the process group and waits a bounded time for the process.
  Task<void> shutdown();

  // Requests.
  Task<AcpResult<platform::json>> initialize();
  Task<AcpResult<platform::json>> authenticate(std::string method_id);
  Task<AcpResult<SessionNewResponse>> session_new_full(std::string cwd, std::vector<McpServer> servers,
                                                       std::optional<std::string> system_prompt);
  Task<AcpResult<platform::json>> session_set_config_option(std::string session_id,
                                                            std::string config_id, std::string value);
  Task<AcpResult<platform::json>> session_set_model(std::string session_id, std::string model_id);

  // Turns.
  Task<AcpResult<StopReason>> session_prompt_blocks_with_idle_timeout(std::string session_id,
                                                                      std::vector<std::string> blocks,
                                                                      Clock::duration idle_limit,
                                                                      Clock::duration hard_limit);
  Task<AcpResult<platform::json>> read_until_response_with_idle_timeout(
      std::string session_id, std::uint64_t id, Clock::duration idle_limit,
      Clock::time_point hard_deadline, Clock::duration hard_limit);
  Task<AcpResult<StopReason>> cancel_with_cleanup(std::string session_id);
  Task<AcpResult<StopReason>> cancel_with_cleanup_until(std::string session_id,
                                                        Clock::time_point deadline);

  // Agent messages (used by the read loops).
  bool handle_session_update(const platform::json& message);
  void handle_agent_usage_update(const platform::json& message);
  Task<AcpResult<void>> handle_permission_request(const platform::json& message);

  // State.
  void set_observer(std::shared_ptr<ObserverSink> observer, std::optional<std::uint32_t> agent_index);
  void set_observer_context(ObserverContext context);
  const ObserverContext& observer_context() const;
  const std::shared_ptr<ObserverSink>& observer() const;
  std::optional<std::uint32_t> agent_index() const;
  // Emits through the client's observer with its context; nothing without one.
  void emit_observer(std::string_view kind, platform::json payload);
  void install_steer_rx(SteerReceiver rx);
  bool has_steer_rx() const;
  std::optional<SteerReceiver> take_steer_rx();
  // Takes the turn's steer receiver out and closes it; waiting steers are dropped.
  void remove_steer_rx();
  // Whether a prompt's answer has not been read yet.
  bool prompt_in_flight() const;
  void clear_hard_deadline();
  UsageTracker& usage();
  // The agent's process id while it is not reaped.
  std::optional<int> pid() const;

 private:
  struct Impl;
  friend struct detail::ClientAccess;
  explicit AcpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessary_pruv_acp::acp
