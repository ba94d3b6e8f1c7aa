#pragma once
// The registry of a session with MCP servers: qualified tool names, the
// servers' health (live, dead with a retry instant, disabled), restarts with
// back-off, one tool call end to end, and hook calls.
//
// Everything runs on the agent's one io thread, so the maps need no locks;
// a server's state is still replaced only against the state a decision was
// made on (compare by identity), because calls interleave at every wait.
#include <map>

#include "mcp/client.hpp"
#include "platform/async/semaphore.hpp"
#include "tessary_pruv_agent/builtin.hpp"
#include "tessary_pruv_agent/mcp.hpp"

namespace tessary_pruv_agent::mcp {

inline constexpr std::size_t kMaxServers = 16;
inline constexpr std::size_t kMaxTools = 128;
inline constexpr std::size_t kMaxQualifiedName = 64;
inline constexpr std::size_t kMaxSchemaBytes = 4096;

using Names = std::shared_ptr<const std::vector<std::string>>;
struct Live {
  std::optional<pid_t> group_id;
  std::shared_ptr<Connection> connection;
  Names names;
};
struct Dead {
  std::string last_error;
  async::Clock::time_point retry_at;
  Names names;
  std::uint32_t attempts = 1;
};
struct Disabled {};
using ClientState = std::variant<Live, Dead, Disabled>;
using StatePtr = std::shared_ptr<const ClientState>;

struct Server {
  std::string name;
  ServerSpec spec;
  async::Semaphore restart_lock{1};
  StatePtr state;
};

struct RegistrySettings {
  std::chrono::milliseconds restart_base{500};
  std::chrono::milliseconds restart_max{30000};
  std::chrono::milliseconds start_timeout{30000};
  std::uint32_t max_attempts = 3;
  static RegistrySettings from(const config::Config& config);
};

// The delay before restart attempt `attempt + 1`, with ±20 % jitter from
// `random_byte`.
std::chrono::milliseconds backoff(std::uint32_t attempt, std::chrono::milliseconds base, std::chrono::milliseconds max,
                                  std::uint8_t random_byte);

// Content items of a tools/call result as the agent's tool result content,
// within the two byte budgets.
std::vector<types::ToolResultContent> tool_result_content(const json& items, std::uint64_t total_budget,
                                                          std::uint64_t text_limit);

class ServerRegistry final : public McpRegistry,
                             public builtin::ServerControl,
                             public std::enable_shared_from_this<ServerRegistry> {
 public:
  ServerRegistry(RegistrySettings settings, async::TimeSource& clock, const platform::Environment& env)
      : settings_(settings), clock_(clock), env_(env) {}

  std::vector<types::ToolDef> tools() const override;
  async::Task<std::vector<types::HookOutput>> call_hooks(std::string hook, json arguments,
                                                         std::chrono::milliseconds timeout,
                                                         const config::HookServers& servers) override;
  bool has(std::string_view name) const override;
  bool is_hook(std::string_view name) const override;
  std::optional<std::string> server_of(std::string_view name) const override;
  async::Task<CallOutcome> call(std::string name, json arguments, std::string call_id, std::uint64_t total_budget,
                                std::uint64_t text_limit, async::WatchReceiver<bool> cancel) override;
  void kill_server(std::string_view server, std::string_view reason) override;

  // Build step of session creation: one started server and its tools.
  std::expected<void, std::string> add_started(ServerSpec spec, StartResult started);
  async::Task<std::expected<std::vector<types::ToolDef>, std::string>> activate_spec(ServerSpec spec);
  builtin::ServerControl* server_control() override { return this; }

  // The management tools' side: each request is checked before anything
  // starts.
  using Defs = std::expected<std::vector<types::ToolDef>, types::AgentError>;
  async::Task<Defs> activate_local(builtin::LocalPackageConfig config) override;
  async::Task<Defs> activate_remote(std::string name, std::string url) override;
  async::Task<Defs> activate_remote_with_bearer(std::string name, std::string url, std::string token) override;
  async::Task<std::expected<void, types::AgentError>> deactivate(std::string name) override;
  std::expected<void, std::string> deactivate_now(std::string_view server);

  void kill_and_mark_dead_if_current(Server& server, const Connection* connection, const std::string& text);

  const std::vector<std::shared_ptr<Server>>& servers() const { return servers_; }
  const RegistrySettings& settings() const { return settings_; }
  async::TimeSource& clock() { return clock_; }

 private:
  struct Entry {
    std::string own;
    std::size_t server;
  };
  // A listed tool checked and turned into its definition.
  std::expected<types::ToolDef, std::string> prepare(const Server& server, const std::string& server_name,
                                                     const json& tool) const;
  async::Task<Defs> activate_remote_bearer(std::string name, std::string url, std::optional<std::string> bearer);
  std::chrono::milliseconds jittered(std::chrono::milliseconds d) const;
  async::Task<CallOutcome> do_call(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection,
                                   std::string own, std::string qualified, json arguments, std::string call_id,
                                   std::uint64_t total_budget, std::uint64_t text_limit,
                                   async::WatchReceiver<bool> cancel);
  // Restarts a dead server when its back-off allows; the failure text
  // otherwise.
  async::Task<std::expected<void, std::string>> ensure_live(std::shared_ptr<Server> server);

  RegistrySettings settings_;
  async::TimeSource& clock_;
  const platform::Environment& env_;
  std::map<std::string, Entry, std::less<>> tool_map_;
  std::vector<types::ToolDef> defs_;
  std::vector<std::shared_ptr<Server>> servers_;
  std::map<std::string, std::uint32_t, std::less<>> hook_timeouts_;
};

}  // namespace tessary_pruv_agent::mcp
