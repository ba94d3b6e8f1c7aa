/*
 * Starts MCP servers as child processes and speaks JSON-RPC to them over their standard streams.
 * spawn_one picks the program and environment from the spec, spawn_child launches the child in its
 * own process group and wraps it in a StdioConnection, and handshake sends initialize, the
 * initialized notice and paged tools/list requests. A guard kills the group if the start does not
 * finish, and a live connection's destructor closes the child's input and kills the group after a
 * grace period. A global counter tracks children not yet ended, so shutdown can wait for them. The
 * remaining functions check the fields of start requests.
 */
#include "mcp/client.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "platform/async/process.hpp"
#include "platform/async/timeout.hpp"
#include "platform/environment.hpp"
#include "platform/jsonrpc_peer.hpp"
#include "platform/process.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace tessary_pruv_agent::mcp {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tessary_pruv_agent::mcp";
constexpr std::string_view kProtocolVersion = "2025-06-18";
// A server that pages its tool list forever is cut off here.
constexpr int kMaxToolPages = 64;
// Counts the tools of all pages together, not per page.
constexpr std::size_t kMaxListedTools = 1024;

// Children not yet ended: connections alive plus ends in progress.
std::atomic<std::size_t> g_children{0};

// A child on its standard streams, through the platform's JSON-RPC peer.
class StdioConnection final : public Connection {
 public:
  StdioConnection(const async::Executor& ex, async::TimeSource& clock, std::string name,
                  platform::process::Child child)
      : ex_(ex), clock_(clock), name_(std::move(name)), child_(std::move(child)) {
    // Raised here and lowered once per connection. The destructor lowers it at once when there is
    // nothing to end; otherwise the ending coroutine's completion handler lowers it.
    ++g_children;
    // The peer reads the child's output and writes its input. The group id is read before
    // kill_group or the destructor can move the child out.
    const int out = child_.take_stdout();
    const int in = child_.take_stdin();
    pgid_ = child_.group_id();
    platform::jsonrpc::PeerOptions options;
    options.max_line = kMaxServerLine;
    options.name = "mcp " + name_;
    peer_ = std::make_unique<platform::jsonrpc::Peer>(ex, out, in, options);
    // An answer over the bound cannot be matched to its request: every
    // pending request fails rather than waiting for its time-out.
    auto* peer = peer_.get();
    peer_->on_fault([peer](const platform::jsonrpc::Fault& fault) {
      if (fault.kind == platform::jsonrpc::Fault::Kind::TooLong) {
        peer->fail_pending(fmt::format("server answer exceeds {} bytes", kMaxServerLine));
      }
    });
    peer_->start();
  }

  // Ends the server: its input closes first; after a short grace the whole
  // group is killed, so nothing it left behind survives.
  ~StdioConnection() override {
    peer_.reset();
    // With killed_ set, kill_group has already killed the group and handed the child to a reaper.
    // Without a group id there is nothing to kill. Either way the count drops now.
    if (killed_ || !pgid_) {
      --g_children;
      return;
    }
    // The child is moved into the coroutine, so waiting and reaping go on after this object is
    // gone, and clock_ must outlive that wait. The handler runs whether the coroutine returns or
    // throws.
    asio::co_spawn(ex_, end_child(clock_, std::move(child_), *pgid_), [](std::exception_ptr) { --g_children; });
  }

  // Ids come from the peer, which also matches answers to pending requests by them.
  std::uint64_t take_id() override { return peer_->take_id(); }

  async::Task<RpcResult> request(std::uint64_t id, std::string_view method, json params) override {
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // A null params is left out of the message, not sent as null.
    if (!params.is_null()) message["params"] = std::move(params);
    auto answer = co_await peer_->request_line(id, platform::dump(message));
    if (answer) co_return std::move(*answer);
    using Kind = platform::jsonrpc::CallError::Kind;
    const auto& e = answer.error();
    // Only a remote error stays Remote. Every other call error, a closed transport included,
    // becomes Transport, and a closed transport is also marked in the text.
    co_return std::unexpected(RpcFailure{e.kind == Kind::Remote ? RpcFailure::Kind::Remote : RpcFailure::Kind::Transport,
                                         e.kind == Kind::Closed ? "transport closed: " + e.text() : e.text()});
  }

  void notify(std::string_view method, json params) override { peer_->post_notification(method, std::move(params)); }

  std::optional<pid_t> group_id() const override { return pgid_; }

  void kill_group(std::string_view server, std::string_view reason) override {
    // killed_ is set before the signal, so a second call and the destructor both skip the kill.
    if (killed_ || !pgid_) return;
    killed_ = true;
    killpg_logged(*pgid_, server, reason);
    // Reaped in the background; the peer sees its input end.
    asio::co_spawn(ex_, reap_child(std::move(child_)), asio::detached);
  }

 private:
  // Waits up to kEndGrace for the leader to exit, then sends SIGKILL to the group in any case.
  // Descendants still running are killed even when the leader left in time. The leader is reaped
  // only if the wait did not already collect its status.
  static async::Task<void> end_child(async::TimeSource& clock, platform::process::Child child, pid_t pgid) {
    (void)co_await async::wait_exit(clock, child, kEndGrace);
    ::kill(-pgid, SIGKILL);
    if (!child.exit_status()) (void)co_await async::reap(child);
  }
  // Reaps only if the child still has a process id.
  static async::Task<void> reap_child(platform::process::Child child) {
    if (child.id()) (void)co_await async::reap(child);
  }

  async::Executor ex_;
  async::TimeSource& clock_;
  std::string name_;
  platform::process::Child child_;
  std::optional<pid_t> pgid_;
  std::unique_ptr<platform::jsonrpc::Peer> peer_;
  bool killed_ = false;
};

// Kills the group of a start that did not finish, however it ended.
struct PgidGuard {
  std::string server;
  Connection* connection = nullptr;
  // Runs on every exit from spawn_child, including when the coroutine is destroyed while suspended
  // in the handshake. A non-null connection means the start did not succeed.
  ~PgidGuard() {
    if (connection) connection->kill_group(server, "spawn_dropped");
  }
};

// Empty input passes. The first rejected character gives an empty error text, and callers write
// their own message.
std::expected<void, std::string> name_chars(std::string_view v, bool (*ok)(char)) {
  for (char c : v) {
    if (!ok(c)) return std::unexpected(std::string());
  }
  return {};
}
// ASCII letters and digits only, whatever the locale.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

// Initialize and list every tool, each step under its own time-out.
async::Task<std::expected<StartResult, std::string>> handshake(std::shared_ptr<Connection> conn, std::string name,
                                                               std::chrono::milliseconds limit,
                                                               async::TimeSource& clock) {
  json init = {{"protocolVersion", kProtocolVersion},
               {"capabilities", json::object()},
               {"clientInfo", {{"name", "tessary-pruv-agent"}, {"version", "0.1.0"}}}};
  // This limit covers the initialize request alone; the tool listing below gets a fresh limit of
  // its own.
  auto answer = co_await async::timeout(clock, limit, conn->request(conn->take_id(), "initialize", std::move(init)));
  // An empty outer result means the time-out fired. A present but failed inner result carries the
  // server's or the transport's error.
  if (!answer) co_return std::unexpected(timeout_msg("init", name, limit));
  if (!*answer) co_return std::unexpected(fmt::format("init {}: {}", name, answer->error().text));
  // The initialized notice is queued without waiting, before the first tools/list request.
  conn->notify("notifications/initialized", json());

  // The lambda captures by reference. Its task is awaited inside this frame, so conn and the
  // locals it reads outlive it.
  auto list_all = [&]() -> async::Task<std::expected<std::vector<json>, std::string>> {
    std::vector<json> tools;
    std::optional<std::string> cursor;
    // Each pass sends the cursor from the previous answer; the first request carries an empty
    // params object.
    for (int page = 0; page < kMaxToolPages; ++page) {
      json params = json::object();
      if (cursor) params["cursor"] = *cursor;
      auto r = co_await conn->request(conn->take_id(), "tools/list", std::move(params));
      if (!r) co_return std::unexpected(r.error().text);
      const json& result = *r;
      // A malformed answer fails the whole start rather than giving a partial tool list.
      if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) {
        co_return std::unexpected(std::string("tools/list answer has no tools array"));
      }
      for (const auto& t : result["tools"]) {
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) {
          co_return std::unexpected(std::string("tools/list answer has a tool without a name"));
        }
        // Checked before each push: exactly 1024 tools pass, and the 1025th fails the start.
        if (tools.size() >= kMaxListedTools) co_return std::unexpected(fmt::format("more than {} tools", kMaxListedTools));
        tools.push_back(t);
      }
      auto next = result.find("nextCursor");
      // A missing or non-string nextCursor marks the last page, so a server that does not page
      // answers in one request.
      if (next == result.end() || !next->is_string()) co_return tools;
      cursor = next->get<std::string>();
    }
    // Reached only when the 64th page still carried a cursor.
    co_return std::unexpected(fmt::format("tool list has more than {} pages", kMaxToolPages));
  };
  // One time-out covers the whole paging loop, not each page.
  auto listed = co_await async::timeout(clock, limit, list_all());
  if (!listed) co_return std::unexpected(timeout_msg("list_tools", name, limit));
  if (!*listed) co_return std::unexpected(fmt::format("list_tools {}: {}", name, listed->error()));

  StartResult out;
  out.tools = std::move(**listed);
  // own_names follows tools element by element; the registry pairs them by index.
  for (const auto& t : out.tools) out.own_names.push_back(t["name"].get<std::string>());
  out.group_id = conn->group_id();
  out.connection = std::move(conn);
  co_return out;
}

// A bare program name is looked up on the child's own search path, not the
// agent's: an entry that sets PATH chooses what runs.
std::string resolve_program(const std::string& program, const EnvPairs& env) {
  // Any slash, a relative path such as ./srv included, skips the search.
  if (program.find('/') != std::string::npos) return program;
  std::string_view path;
  // If env holds PATH more than once, the last one is used; without PATH nothing is searched.
  for (const auto& [k, v] : env) {
    if (k == "PATH") path = v;
  }
  while (!path.empty()) {
    const auto colon = path.find(':');
    const auto dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // Empty segments, as in /usr/bin::/bin or after a trailing colon, are skipped, not read as the
    // current directory.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + program;
    // Directories are tried in order: for PATH /opt/a:/usr/bin and program srv, /opt/a/srv is
    // checked first.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Not found: the spawn reports it.
  return "/nonexistent-path-entry/" + program;
}

async::Task<std::expected<StartResult, std::string>> spawn_child(std::string name, std::string program,
                                                                 std::vector<std::string> args, EnvPairs env,
                                                                 std::string cwd, std::chrono::milliseconds limit,
                                                                 async::TimeSource& clock) {
  platform::process::SpawnOptions options;
  options.program = resolve_program(program, env);
  options.args = std::move(args);
  options.env = std::move(env);
  options.cwd = std::move(cwd);
  // The server's standard error goes to the agent's own; only its stdout and stdin go to the peer.
  options.stderr_mode = platform::process::Stdio::Inherit;
  // Its own process group lets one group kill end the server and everything it started.
  options.new_process_group = true;
  auto child = platform::process::Child::spawn(options);
  if (!child) co_return std::unexpected(fmt::format("spawn {}: {}", name, child.error().message()));
  const auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<StdioConnection>(ex, clock, name, std::move(*child));
  // Declared after conn, so it is destroyed first. The group is killed while the connection still
  // lives, and the connection's destructor then sees killed_ and only lowers the count.
  PgidGuard guard{name, conn.get()};
  auto started = co_await handshake(conn, name, limit, clock);
  // Only success disarms the guard. A failed or timed-out handshake, or a coroutine destroyed
  // while waiting, leaves it armed.
  if (started) guard.connection = nullptr;
  co_return started;
}

}  // namespace

// Every alternative has a name member, so one generic visitor serves all three.
const std::string& spec_name(const ServerSpec& spec) {
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, spec);
}

// Three of the inherited variables count as keys; TESSARY_PRUV_RELAY_URL is inherited either way.
bool is_key_variable(std::string_view name) {
  return name == "NOSTR_PRIVATE_KEY" || name == "TESSARY_PRUV_PRIVATE_KEY" || name == "TESSARY_PRUV_AUTH_TAG";
}

EnvPairs child_environment(const platform::Environment& agent_env, const EnvPairs& pairs, bool with_keys) {
  EnvPairs out;
  // A name already present gets its value replaced in place and keeps its first position; a new
  // name is appended.
  auto set = [&](const std::string& k, const std::string& v) {
    for (auto& [name, value] : out) {
      if (name == k) {
        value = v;
        return;
      }
    }
    out.emplace_back(k, v);
  };
  // Only variables the agent has set and that are valid UTF-8 are copied; the others are left out,
  // not set empty.
  for (auto name : kInheritedVariables) {
    if (!with_keys && is_key_variable(name)) continue;
    auto value = agent_env.get(name);
    if (value && platform::is_valid_utf8(*value)) set(std::string(name), *value);
  }
  // Spec pairs come last, so a pair named PATH replaces the agent's PATH, and resolve_program then
  // searches that one.
  for (const auto& [k, v] : pairs) set(k, v);
  return out;
}

std::pair<std::string, std::vector<std::string>> package_command(const LocalPackageSpec& spec) {
  if (spec.runtime == "uvx") return {"uvx", {"--from", spec.package + "==" + spec.version, spec.executable}};
  return {"npx", {"--yes", "--package", spec.package + "@" + spec.version, spec.executable}};
}

std::size_t children_running() { return g_children.load(); }

// Polls every 5 ms for at most twice the end grace, one second, and then returns even if children
// remain. It kills nothing itself.
async::Task<void> await_servers_ended() {
  auto& clock = async::system_time();
  const auto deadline = clock.now() + 2 * kEndGrace;
  while (children_running() > 0 && clock.now() < deadline) {
    co_await async::sleep_for(clock, std::chrono::milliseconds(5));
  }
}

bool killpg_logged(pid_t pgid, std::string_view server, std::string_view reason) {
  // A negative pid targets the whole group; the result only says whether the signal was sent.
  const bool ok = ::kill(-pgid, SIGKILL) == 0;
  log::info(kTarget, fmt::format("killpg MCP {} ({}) pgid={} ok={}", server, reason, static_cast<unsigned>(pgid), ok));
  return ok;
}

std::string timeout_msg(std::string_view step, std::string_view server, std::chrono::milliseconds limit) {
  // The cast truncates: a 1500 ms limit reads as 1s, and anything under a second reads as 0s.
  return fmt::format("{} {}: timeout after {}s", step, server,
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

async::Task<std::expected<StartResult, std::string>> spawn_one(ServerSpec spec,
                                                               std::chrono::milliseconds step_timeout,
                                                               async::TimeSource& clock,
                                                               const platform::Environment& agent_env) {
  // Servers configured at session start get the key variables; packages the model asked for do
  // not.
  if (const auto* s = std::get_if<StdioSpec>(&spec)) {
    co_return co_await spawn_child(s->name, s->command, s->args, child_environment(agent_env, s->env, true), s->cwd,
                                   step_timeout, clock);
  }
  if (const auto* s = std::get_if<LocalPackageSpec>(&spec)) {
    auto [program, args] = package_command(*s);
    co_return co_await spawn_child(s->name, std::move(program), std::move(args),
                                   child_environment(agent_env, s->env, false), s->cwd, step_timeout, clock);
  }
  // Only an HttpSpec reaches here.
  co_return std::unexpected(
      fmt::format("init {}: streamable HTTP servers are not supported by this build", spec_name(spec)));
}

std::expected<void, std::string> validate_remote_name(std::string_view name) {
  // Refuses an empty name, one over 128 bytes, a double underscore, or any character outside
  // letters, digits, '_' and '-'. The double underscore separates server and tool in qualified
  // names.
  if (name.empty() || name.size() > 128 || name.find("__") != std::string_view::npos || !name_chars(name, is_name_char)) {
    return std::unexpected(fmt::format("invalid remote MCP server name: {}", name));
  }
  return {};
}

std::expected<void, std::string> validate_remote_url(std::string_view text) {
  auto url = platform::parse_url(text);
  if (!url) return std::unexpected(fmt::format("invalid remote MCP URL: {}", url.error()));
  const bool loopback = url->host && (*url->host == "localhost" || *url->host == "127.0.0.1" || *url->host == "[::1]");
  // https is accepted with any host, and http only with a loopback host.
  if (url->scheme != "https" && !(url->scheme == "http" && loopback)) {
    return std::unexpected(std::string("remote MCP URL must use HTTPS (HTTP is allowed only for localhost tests)"));
  }
  // Checked after the scheme, so an https URL without a host gets its own message.
  if (!url->host || url->host->empty()) return std::unexpected(std::string("remote MCP URL must include a host"));
  return {};
}

std::expected<void, std::string> validate_package_field(std::string_view label, std::string_view value) {
  auto ok = [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '@' || c == '_'; };
  // Besides an empty value or one over 256 bytes, a value starting with '-' is refused, so it
  // cannot begin like a command-line option.
  bool good = !value.empty() && value.size() <= 256 && value.front() != '-';
  for (char c : value) good = good && ok(c);
  if (!good) return std::unexpected(fmt::format("invalid MCP {}: {}", label, value));
  return {};
}

std::expected<void, std::string> validate_exact_version(std::string_view version) {
  // A suffix from the first '-' or '+' on is ignored; only the core is checked.
  const auto core = version.substr(0, version.find_first_of("-+"));
  int parts = 0;
  std::size_t run = 0;
  bool good = true;
  // Counts the dots and the digit run since the last dot; a dot after an empty run fails. For
  // 1.2.3-rc the core 1.2.3 has two dots and a final run of 1, so it is accepted. 1.2 has only one
  // dot and 1..3 has an empty run, so both are refused.
  for (char c : core) {
    if (c == '.') {
      good = good && run > 0;
      ++parts;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      good = false;
    }
  }
  if (!good || run == 0 || parts != 2) {
    return std::unexpected(std::string("MCP version must be an exact semantic version such as 1.2.3"));
  }
  return {};
}

std::expected<void, std::string> validate_executable(std::string_view executable) {
  // Same characters as server names, but here a double underscore is allowed.
  if (executable.empty() || executable.size() > 128 || !name_chars(executable, is_name_char)) {
    return std::unexpected(fmt::format("invalid MCP executable: {}", executable));
  }
  return {};
}

std::expected<void, std::string> validate_env_name(std::string_view name) {
  auto ok = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  // Upper-case letters, digits and '_', not starting with a digit, at most 128 bytes.
  bool good = !name.empty() && name.size() <= 128 && !(name.front() >= '0' && name.front() <= '9');
  for (char c : name) good = good && ok(c);
  if (!good) return std::unexpected(fmt::format("invalid local MCP environment variable name: {}", name));
  return {};
}

}  // namespace tessary_pruv_agent::mcp
