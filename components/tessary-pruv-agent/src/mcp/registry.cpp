/*
 * Keeps the session's MCP servers and their tools, routes tool calls to them and restarts failed
 * ones. Each Server holds its spec and a replaceable state pointer that is Live, Dead or Disabled.
 * tool_map_ maps each qualified name server__tool to the tool's own name and the server's index in
 * servers_, and defs_ keeps the prepared definitions in order; servers are never erased, so those
 * indices stay valid. A call on a Dead server goes through ensure_live, which restarts it under a
 * per-server lock with growing, jittered delays up to an attempt limit, while transport failures
 * turn a Live server Dead. Hook tools, whose own names start with '_', are left out of the tool
 * list and called together by call_hooks.
 */
#include "mcp/registry.hpp"

#include <sys/random.h>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"
#include "platform/environment.hpp"
#include "platform/utf8.hpp"

namespace tessary_pruv_agent::mcp {
namespace {

namespace asio = boost::asio;
using types::AgentError;
constexpr std::string_view kTarget = "tessary_pruv_agent::mcp";

// Same rules as validate_remote_name: 1 to 128 bytes of ASCII letters, digits, '_' and '-', with
// no double underscore.
bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 128 || n.find("__") != std::string_view::npos) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A null names list contains nothing.
bool contains(const Names& names, std::string_view own) {
  return names && std::find(names->begin(), names->end(), own) != names->end();
}

std::uint8_t random_byte() {
  std::uint8_t r = 0;
  // A failed read gives 0, the lowest jitter, rather than an error.
  if (::getrandom(&r, 1, 0) != 1) r = 0;
  return r;
}

// Ends on any change of the watched value.
async::Task<void> cancel_signalled(async::WatchReceiver<bool> cancel) { (void)co_await cancel.changed(); }

}  // namespace

RegistrySettings RegistrySettings::from(const config::Config& c) {
  RegistrySettings s;
  // A zero from the configuration becomes 1 ms, and zero attempts becomes one.
  s.restart_base = std::chrono::milliseconds(std::max<std::uint64_t>(c.mcp_restart_base_ms, 1));
  s.restart_max = std::chrono::milliseconds(std::max<std::uint64_t>(c.mcp_restart_max_ms, 1));
  s.start_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.mcp_init_timeout);
  s.max_attempts = std::max<std::uint32_t>(c.mcp_restart_max_attempts, 1);
  return s;
}

// Doubles base for each attempt after the first, caps the result at max, then adds up to ±20%
// jitter from r. The exponent stops at 20, and the product saturates instead of overflowing.
// Example: attempt 3, base 100 ms and max 10 s give 400 ms; r = 0 gives j = -20 and 320 ms, while
// r = 40 gives j = +20 and 480 ms.
std::chrono::milliseconds backoff(std::uint32_t attempt, std::chrono::milliseconds base, std::chrono::milliseconds max,
                                  std::uint8_t r) {
  const std::uint32_t k = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
  const auto factor = std::int64_t{1} << k;
  std::int64_t ms = base.count() > std::numeric_limits<std::int64_t>::max() / factor ? std::numeric_limits<std::int64_t>::max()
                                                                                      : base.count() * factor;
  ms = std::min<std::int64_t>(ms, max.count());
  const std::int64_t j = static_cast<std::int64_t>(r % 41) - 20;
  // Computes ms * j / 100 in two parts so the product cannot overflow; for ms = 150 and j = 10
  // this is 150 + 1*10 + (50*10)/100 = 165.
  ms = ms + (ms / 100) * j + ((ms % 100) * j) / 100;
  // The result is never negative.
  return std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
}

// The argument is ignored: the delay is always attempt 1, that is restart_base capped by
// restart_max, with jitter.
std::chrono::milliseconds ServerRegistry::jittered(std::chrono::milliseconds) const {
  return backoff(1, settings_.restart_base, settings_.restart_max, random_byte());
}

std::expected<types::ToolDef, std::string> ServerRegistry::prepare(const Server&, const std::string& server_name,
                                                                   const json& tool) const {
  // handshake has already checked that every listed tool has a string name.
  const std::string own = tool["name"].get<std::string>();
  if (!valid_name(own)) return std::unexpected("invalid tool name: " + own);
  // Neither part contains a double underscore, so the first one in the qualified name marks the
  // split.
  const std::string qualified = server_name + "__" + own;
  if (qualified.size() > kMaxQualifiedName) {
    return std::unexpected(
        fmt::format("qualified tool name too long: {} ({} > {})", qualified, qualified.size(), kMaxQualifiedName));
  }
  // Duplicates are found only among tools already in tool_map_.
  if (tool_map_.contains(qualified)) return std::unexpected("duplicate tool: " + qualified);
  std::string description;
  // A missing or non-string description becomes empty; a missing or non-object schema becomes an
  // empty object.
  if (auto d = tool.find("description"); d != tool.end() && d->is_string()) description = d->get<std::string>();
  json schema = json::object();
  if (auto s = tool.find("inputSchema"); s != tool.end() && s->is_object()) schema = *s;
  const auto text = platform::dump(schema);
  // Measured as serialized text. An oversized schema is logged and emptied; the tool itself is
  // kept.
  if (text.size() > kMaxSchemaBytes) {
    log::warn(kTarget, fmt::format("tool {} schema is {} bytes (>{}); replacing with empty object", qualified,
                                   text.size(), kMaxSchemaBytes));
    schema = json::object();
  }
  // The description is clamped to 1024.
  return types::ToolDef{qualified, types::clamp(std::move(description), 1024), std::move(schema)};
}

std::expected<void, std::string> ServerRegistry::add_started(ServerSpec spec, StartResult started) {
  auto server = std::make_shared<Server>();
  server->name = spec_name(spec);
  server->spec = std::move(spec);
  // The names list is shared, so a later Dead state can carry it across restarts.
  server->state = std::make_shared<const ClientState>(
      Live{started.group_id, started.connection, std::make_shared<const std::vector<std::string>>(started.own_names)});
  // The server's position in servers_, stored in the Entry of each of its tools.
  const std::size_t index = servers_.size();
  servers_.push_back(server);
  for (const auto& tool : started.tools) {
    // Each tool is prepared and registered in turn, so a duplicate within one listing is found
    // against the earlier copy.
    if (defs_.size() >= kMaxTools) return std::unexpected(fmt::format("too many tools (>{})", kMaxTools));
    auto def = prepare(*server, server->name, tool);
    if (!def) return std::unexpected(def.error());
    tool_map_.emplace(def->name, Entry{tool["name"].get<std::string>(), index});
    defs_.push_back(std::move(*def));
  }
  return {};
}

async::Task<std::expected<std::vector<types::ToolDef>, std::string>> ServerRegistry::activate_spec(ServerSpec spec) {
  const std::string name = spec_name(spec);
  // The name and count checks come first, so a refused request starts no child.
  if (servers_.size() >= kMaxServers) {
    co_return std::unexpected(fmt::format("too many MCP servers: {} >= {}", servers_.size(), kMaxServers));
  }
  for (const auto& s : servers_) {
    if (s->name == name) co_return std::unexpected("MCP server already exists: " + name);
  }
  // Keeps the registry alive while this coroutine is suspended in the start.
  auto self = shared_from_this();
  // spawn_one answers an HttpSpec with its unsupported-build error, so remote specs stop here.
  auto started = co_await spawn_one(spec, settings_.start_timeout, clock_, env_);
  if (!started) co_return std::unexpected(started.error());
  // The registry may have changed while the server started.
  for (const auto& s : servers_) {
    if (s->name == name) co_return std::unexpected("MCP server already exists: " + name);
  }
  // From here on any failure drops started, the only holder of the new connection, and the
  // connection's destructor ends the child.
  if (defs_.size() + started->tools.size() > kMaxTools) {
    co_return std::unexpected(fmt::format("too many tools (>{})", kMaxTools));
  }
  auto server = std::make_shared<Server>();
  server->name = name;
  // All tools are prepared before anything is registered, so one bad tool leaves the registry
  // unchanged.
  std::vector<types::ToolDef> prepared;
  for (const auto& tool : started->tools) {
    auto def = prepare(*server, name, tool);
    if (!def) co_return std::unexpected(def.error());
    prepared.push_back(std::move(*def));
  }
  server->spec = std::move(spec);
  server->state = std::make_shared<const ClientState>(
      Live{started->group_id, started->connection,
           std::make_shared<const std::vector<std::string>>(started->own_names)});
  const std::size_t index = servers_.size();
  servers_.push_back(server);
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    // own_names was built from the same tool list, in the same order as prepared, so index i
    // matches.
    tool_map_.emplace(prepared[i].name, Entry{started->own_names[i], index});
    defs_.push_back(prepared[i]);
  }
  co_return prepared;
}

async::Task<ServerRegistry::Defs> ServerRegistry::activate_local(builtin::LocalPackageConfig config) {
  LocalPackageSpec spec{std::move(config.name), std::move(config.package), std::move(config.version),
                        std::move(config.executable), std::move(config.env), std::move(config.cwd),
                        std::move(config.runtime)};
  // Each check runs only while all before it passed, so the first failure's text is the one
  // reported.
  auto checks = validate_remote_name(spec.name);
  if (checks) checks = validate_package_field("package", spec.package);
  if (checks) checks = validate_package_field("version", spec.version);
  // The version has already passed the package character check; here its core must be exactly
  // x.y.z in digits.
  if (checks) checks = validate_exact_version(spec.version);
  if (checks) checks = validate_executable(spec.executable);
  if (checks && spec.runtime != "npx" && spec.runtime != "uvx") {
    checks = std::unexpected(std::string("runtime must be either 'npx' or 'uvx'"));
  }
  for (const auto& [k, v] : spec.env) {
    if (!checks) break;
    checks = validate_env_name(k);
  }
  // Only the leading '/' is checked; the directory is not looked up here.
  if (checks && (spec.cwd.empty() || spec.cwd.front() != '/')) {
    checks = std::unexpected(std::string("local MCP cwd must be an absolute path"));
  }
  if (!checks) co_return std::unexpected(AgentError::mcp(checks.error()));
  auto self = shared_from_this();
  auto defs = co_await activate_spec(std::move(spec));
  if (!defs) co_return std::unexpected(AgentError::mcp(defs.error()));
  co_return std::move(*defs);
}

async::Task<ServerRegistry::Defs> ServerRegistry::activate_remote(std::string name, std::string url) {
  // Both remote entry points share one path; only the bearer differs.
  co_return co_await activate_remote_bearer(std::move(name), std::move(url), std::nullopt);
}

async::Task<ServerRegistry::Defs> ServerRegistry::activate_remote_with_bearer(std::string name, std::string url,
                                                                              std::string token) {
  co_return co_await activate_remote_bearer(std::move(name), std::move(url), std::move(token));
}

async::Task<std::expected<void, AgentError>> ServerRegistry::deactivate(std::string name) {
  // Deactivation finishes at once; the coroutine only converts the error type.
  auto done = deactivate_now(name);
  if (!done) co_return std::unexpected(AgentError::mcp(done.error()));
  co_return std::expected<void, AgentError>{};
}

async::Task<ServerRegistry::Defs> ServerRegistry::activate_remote_bearer(std::string name, std::string url,
                                                                         std::optional<std::string> bearer) {
  auto checks = validate_remote_name(name);
  if (checks) checks = validate_remote_url(url);
  if (!checks) co_return std::unexpected(AgentError::mcp(checks.error()));
  auto self = shared_from_this();
  auto defs = co_await activate_spec(HttpSpec{std::move(name), std::move(url), std::move(bearer)});
  if (!defs) co_return std::unexpected(AgentError::mcp(defs.error()));
  co_return std::move(*defs);
}

std::expected<void, std::string> ServerRegistry::deactivate_now(std::string_view name) {
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->name == name; });
  if (it == servers_.end()) return std::unexpected(fmt::format("unknown MCP server: {}", name));
  auto& server = **it;
  // Servers from session start cannot be removed; only activated specs can.
  if (std::holds_alternative<StdioSpec>(server.spec)) {
    return std::unexpected(fmt::format("MCP server '{}' was configured at session start and cannot be deactivated", name));
  }
  // Tools are found by the server's index. Each match is dropped from tool_map_, and its
  // definition from defs_.
  const auto index = static_cast<std::size_t>(it - servers_.begin());
  for (auto e = tool_map_.begin(); e != tool_map_.end();) {
    if (e->second.server == index) {
      const auto qualified = e->first;
      std::erase_if(defs_, [&](const types::ToolDef& d) { return d.name == qualified; });
      e = tool_map_.erase(e);
    } else {
      ++e;
    }
  }
  // Dropping the connection ends the server (input closed, then its group
  // killed).
  server.state = std::make_shared<const ClientState>(Disabled{});
  // The Server record stays in servers_, so other servers keep their indices. Its name also stays
  // taken, so a later activation under that name is refused as existing.
  return {};
}

std::vector<types::ToolDef> ServerRegistry::tools() const {
  std::vector<types::ToolDef> out;
  for (const auto& def : defs_) {
    auto e = tool_map_.find(def.name);
    // Hook tools, whose own names start with '_', are never listed; call_hooks reaches them.
    if (e == tool_map_.end() || e->second.own.starts_with('_')) continue;
    const auto& state = *servers_[e->second.server]->state;
    bool visible = false;
    // A Live server shows only tools still in its current names list, so tools a restart dropped
    // disappear.
    if (const auto* live = std::get_if<Live>(&state)) visible = contains(live->names, e->second.own);
    if (const auto* dead = std::get_if<Dead>(&state)) {
      // A Dead server keeps showing its last names while attempts remain, since a call may still
      // restart it. A Disabled server shows nothing.
      visible = dead->attempts < settings_.max_attempts && contains(dead->names, e->second.own);
    }
    if (visible) out.push_back(def);
  }
  return out;
}

// Hook tools count as well as listed ones.
bool ServerRegistry::has(std::string_view name) const { return tool_map_.contains(name); }

bool ServerRegistry::is_hook(std::string_view name) const {
  auto e = tool_map_.find(name);
  return e != tool_map_.end() && e->second.own.starts_with('_');
}

std::optional<std::string> ServerRegistry::server_of(std::string_view name) const {
  auto e = tool_map_.find(name);
  if (e == tool_map_.end()) return std::nullopt;
  return servers_[e->second.server]->name;
}

void ServerRegistry::kill_server(std::string_view name, std::string_view reason) {
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->name == name; });
  if (it == servers_.end()) return;
  auto& server = **it;
  // The state is read once, and the Dead replacement is stored only if the pointer is still the
  // one read.
  const StatePtr loaded = server.state;
  const auto* live = std::get_if<Live>(loaded.get());
  if (!live) return;
  auto dead = std::make_shared<const ClientState>(
      Dead{std::string(reason), async::deadline_after(clock_.now(), jittered(settings_.restart_base)), live->names, 1});
  if (server.state != loaded) return;
  server.state = dead;
  // Without a group id there is no group to kill, but the state still becomes Dead.
  if (live->group_id) live->connection->kill_group(server.name, "kill_server");
  log::error(kTarget, fmt::format("MCP server '{}' killed and marked dead (reason={})", server.name, reason));
}

void ServerRegistry::kill_and_mark_dead_if_current(Server& server, const Connection* connection,
                                                   const std::string& text) {
  const StatePtr loaded = server.state;
  const auto* live = std::get_if<Live>(loaded.get());
  // A failure on an older connection after a restart is ignored, so it cannot kill the
  // replacement.
  if (!live || live->connection.get() != connection) return;
  if (live->group_id) live->connection->kill_group(server.name, "call_failed");
  server.state = std::make_shared<const ClientState>(
      Dead{text, async::deadline_after(clock_.now(), jittered(settings_.restart_base)), live->names, 1});
  log::error(kTarget, fmt::format("MCP server '{}' killed and marked dead (reason={})", server.name, text));
}

async::Task<std::expected<void, std::string>> ServerRegistry::ensure_live(std::shared_ptr<Server> server) {
  // The state check; nullopt means "restart as attempt n".
  auto check = [&](std::uint32_t& n) -> std::optional<std::expected<void, std::string>> {
    const auto& state = *server->state;
    if (std::holds_alternative<Live>(state)) return std::expected<void, std::string>{};
    if (std::holds_alternative<Disabled>(state)) {
      return std::unexpected(fmt::format("MCP server '{}' is disabled", server->name));
    }
    const auto& dead = std::get<Dead>(state);
    if (dead.attempts >= settings_.max_attempts) {
      return std::unexpected(fmt::format(
          "The MCP server '{}' is unavailable (exhausted). Its tools have been removed for this session.", server->name));
    }
    // Until retry_at the call is refused with the last error; no early restart is tried.
    if (clock_.now() < dead.retry_at) {
      return std::unexpected(fmt::format(
          "server '{}' is recovering (last error: {}). Try again later or use a different tool.", server->name,
          dead.last_error));
    }
    // The next attempt is one more than the attempts recorded in Dead.
    n = dead.attempts + 1;
    return std::nullopt;
  };
  std::uint32_t n = 0;
  // Decided without the lock when possible. Otherwise the state is checked again under the lock,
  // because another caller may have restarted the server, or recorded a new failure, while this
  // one waited.
  if (auto decided = check(n)) co_return *decided;
  auto permit = co_await server->restart_lock.acquire();
  // A failed acquire is reported as a disabled server.
  if (!permit) co_return std::unexpected(fmt::format("MCP server '{}' is disabled", server->name));
  if (auto decided = check(n)) co_return *decided;

  log::info(kTarget, fmt::format("MCP server '{}' restarting (attempt {}/{})", server->name, n, settings_.max_attempts));
  // The names from before the failure go into the next Dead state, so the tools stay listed while
  // attempts remain.
  const auto carried = std::get<Dead>(*server->state).names;
  const auto start = clock_.now();
  auto started = co_await spawn_one(server->spec, settings_.start_timeout, clock_, env_);
  if (started) {
    server->state = std::make_shared<const ClientState>(
        Live{started->group_id, started->connection,
             std::make_shared<const std::vector<std::string>>(started->own_names)});
    log::info(kTarget, fmt::format("MCP server '{}' restarted in {}ms (attempt {})", server->name,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count(), n));
    co_return std::expected<void, std::string>{};
  }
  const std::string text = "restart failed: " + started.error();
  const bool permanent = n >= settings_.max_attempts;
  // With base 100 ms, a failed attempt 2 waits about 200 ms ±20%. Once n reaches max_attempts,
  // check reports exhaustion before retry_at matters.
  const auto delay = permanent ? std::chrono::milliseconds(86'400'000)
                               : backoff(n, settings_.restart_base, settings_.restart_max, random_byte());
  server->state = std::make_shared<const ClientState>(Dead{text, async::deadline_after(clock_.now(), delay), carried, n});
  log::error(kTarget, fmt::format("MCP server '{}' restart failed (attempt {}/{}, permanent={}): {}", server->name, n,
                                  settings_.max_attempts, permanent, text));
  co_return std::unexpected(text);
}

async::Task<CallOutcome> ServerRegistry::call(std::string name, json arguments, std::string call_id,
                                              std::uint64_t total_budget, std::uint64_t text_limit,
                                              async::WatchReceiver<bool> cancel) {
  // Keeps the registry alive across a restart and the call.
  auto self = shared_from_this();
  auto e = tool_map_.find(name);
  if (e == tool_map_.end()) co_return std::unexpected(AgentError::mcp("unknown tool " + name));
  const std::string own = e->second.own;
  // The shared pointer keeps the server's record for the length of the call.
  auto server = servers_[e->second.server];
  auto live_call = [&]() -> std::optional<std::shared_ptr<Connection>> {
    if (const auto* live = std::get_if<Live>(server->state.get()); live && contains(live->names, own)) {
      return live->connection;
    }
    return std::nullopt;
  };
  const auto gone = fmt::format(
      "tool '{}': no longer available; the MCP server restarted with a different tool set.", name);
  // A Dead or Disabled server goes through ensure_live, which either makes it Live or returns the
  // reason.
  if (!std::holds_alternative<Live>(*server->state)) {
    auto ready = co_await ensure_live(server);
    if (!ready) co_return std::unexpected(AgentError::mcp(ready.error()));
    if (std::holds_alternative<Disabled>(*server->state)) {
      co_return std::unexpected(AgentError::mcp(fmt::format("tool '{}': server '{}' is disabled", name, server->name)));
    }
    if (const auto* dead = std::get_if<Dead>(server->state.get())) {
      co_return std::unexpected(AgentError::mcp(
          fmt::format("tool '{}': server '{}' restart failed: {}", name, server->name, dead->last_error)));
    }
  }
  auto connection = live_call();
  // A restarted server may no longer list the tool; the Live names decide.
  if (!connection) co_return std::unexpected(AgentError::mcp(gone));
  co_return co_await do_call(server, std::move(*connection), own, name, std::move(arguments), std::move(call_id),
                             total_budget, text_limit, std::move(cancel));
}

async::Task<CallOutcome> ServerRegistry::do_call(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection,
                                                 std::string own, std::string qualified, json arguments,
                                                 std::string call_id, std::uint64_t total_budget,
                                                 std::uint64_t text_limit, async::WatchReceiver<bool> cancel) {
  using namespace asio::experimental::awaitable_operators;
  // Null arguments are sent with no arguments field; any other non-object is refused before a
  // request id is taken.
  if (!arguments.is_null() && !arguments.is_object()) {
    co_return std::unexpected(AgentError::mcp(fmt::format("tool {} arguments must be a JSON object", qualified)));
  }
  json params = {{"name", own}};
  if (arguments.is_object()) params["arguments"] = std::move(arguments);
  // Taken before sending, so a cancellation notice can name the request.
  const auto id = connection->take_id();
  auto cancel_request = [&] {
    connection->notify("notifications/cancelled", {{"requestId", id}, {"reason", "session cancelled"}});
  };
  // An already raised cancel sends the notice and no request.
  if (cancel.borrow()) {
    cancel_request();
    co_return std::unexpected(AgentError::cancelled());
  }
  // Races the request against the cancel watch. The || operator abandons whichever loses, so a
  // cancel stops waiting for the answer and the server is told by notice.
  auto raced = co_await (connection->request(id, "tools/call", std::move(params)) || cancel_signalled(cancel));
  if (raced.index() == 1) {
    cancel_request();
    co_return std::unexpected(AgentError::cancelled());
  }
  auto answer = std::move(std::get<0>(raced));
  if (!answer) {
    // An error the server answers becomes a tool result flagged as error, not an agent error, and
    // the server stays live.
    if (answer.error().kind == RpcFailure::Kind::Remote) {
      co_return types::ToolResult{
          call_id, {types::TextPart{types::clamp("Tool call rejected: " + answer.error().text, text_limit)}}, true};
    }
    // Any transport failure, a closed stream or an over-long answer included, kills this
    // connection's group and marks the server Dead, unless the connection was already replaced.
    kill_and_mark_dead_if_current(*server, connection.get(), "call failed: " + answer.error().text);
    co_return std::unexpected(AgentError::mcp(fmt::format("call {}: {}", qualified, answer.error().text)));
  }
  const json& result = *answer;
  // A result without a content array fails this call only; the server stays live.
  if (!result.is_object() || !result.contains("content") || !result["content"].is_array()) {
    co_return std::unexpected(AgentError::mcp(fmt::format("call {}: unexpected response type", qualified)));
  }
  const auto is_error = result.find("isError");
  // isError counts only when it is the boolean true.
  co_return types::ToolResult{call_id, tool_result_content(result["content"], total_budget, text_limit),
                              is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()};
}

async::Task<std::vector<types::HookOutput>> ServerRegistry::call_hooks(std::string hook, json arguments,
                                                                       std::chrono::milliseconds timeout,
                                                                       const config::HookServers& selection) {
  if (std::holds_alternative<config::NoHookServers>(selection)) co_return std::vector<types::HookOutput>{};
  auto self = shared_from_this();
  struct Noted {
    std::size_t k;
    std::string server;
    std::string qualified;
  };
  std::vector<Noted> noted;
  // A list selection limits the servers by name; any other selection besides NoHookServers takes
  // them all.
  for (std::size_t k = 0; k < servers_.size(); ++k) {
    const auto& name = servers_[k]->name;
    if (const auto* list = std::get_if<std::vector<std::string>>(&selection)) {
      if (std::find(list->begin(), list->end(), name) == list->end()) continue;
    }
    // The hook is the tool named server__hook; servers without it are skipped.
    auto qualified = name + "__" + hook;
    if (tool_map_.contains(qualified)) noted.push_back({k, name, std::move(qualified)});
  }
  if (noted.empty()) co_return std::vector<types::HookOutput>{};

  struct Outcome {
    std::size_t k;
    std::string server;
    std::optional<CallOutcome> outcome;  // nullopt: timed out
  };
  const auto ex = co_await asio::this_coro::executor;
  async::TaskSet<Outcome> tasks(ex);
  for (const auto& n : noted) {
    // The coroutine takes its inputs as parameters, which are copied into its frame; captures of
    // this temporary lambda would not outlive it.
    tasks.spawn([](std::shared_ptr<ServerRegistry> self, Noted n, json arguments,
                   std::chrono::milliseconds timeout) -> async::Task<Outcome> {
      // A watch that never changes, so only the time-out ends a hook call.
      async::WatchSender<bool> never(false);
      auto r = co_await async::timeout(self->clock_, timeout,
                                       self->call(n.qualified, std::move(arguments), "hook", kHookResultBytes,
                                                  kHookResultBytes, never.subscribe()));
      if (!r) co_return Outcome{n.k, n.server, std::nullopt};
      co_return Outcome{n.k, n.server, std::move(*r)};
    }(self, n, arguments, timeout));
  }
  std::vector<std::pair<std::size_t, types::HookOutput>> kept;
  // Outcomes arrive in completion order.
  while (auto done = co_await tasks.join_next()) {
    if (!done->done()) continue;
    auto& o = *done->value;
    // The first time-out from a server only warns; a second in a row kills the server and resets
    // its count.
    if (!o.outcome) {
      const auto count = ++hook_timeouts_[o.server];
      if (count <= 1) {
        log::warn(kTarget, fmt::format("hook: server '{}' timed out ({}/2)", o.server, count));
      } else {
        log::warn(kTarget, fmt::format("hook: killing server '{}' after {} consecutive timeouts", o.server, count));
        kill_server(o.server, "hook timeout (consecutive)");
        hook_timeouts_.erase(o.server);
      }
      continue;
    }
    // A failed call keeps no output and does not reset the time-out count.
    if (!*o.outcome) continue;
    hook_timeouts_.erase(o.server);
    const auto& result = **o.outcome;
    auto text = result.text();
    // Error results and blank text are dropped.
    if (!result.is_error && !platform::is_blank_unicode(text)) kept.push_back({o.k, {o.server, std::move(text)}});
  }
  // Sorting by server index restores the order of servers_: if b finishes before a but a comes
  // first in servers_, a's output comes first.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<types::HookOutput> out;
  for (auto& [k, output] : kept) out.push_back(std::move(output));
  co_return out;
}

async::Task<std::expected<std::shared_ptr<McpRegistry>, AgentError>> spawn_all(
    std::vector<wire::McpServerStdio> entries, std::string cwd, const config::Config& config,
    async::TimeSource& clock, const platform::Environment& env) {
  if (entries.size() > kMaxServers) {
    co_return std::unexpected(
        AgentError::mcp(fmt::format("too many MCP servers: {} > {}", entries.size(), kMaxServers)));
  }
  auto registry = std::make_shared<ServerRegistry>(RegistrySettings::from(config), clock, env);
  std::vector<std::string> seen;
  for (const auto& entry : entries) {
    // Each entry's name must be valid and unique within this list.
    if (!valid_name(entry.name)) co_return std::unexpected(AgentError::mcp("invalid server name: " + entry.name));
    if (std::find(seen.begin(), seen.end(), entry.name) != seen.end()) {
      co_return std::unexpected(AgentError::mcp("duplicate server name: " + entry.name));
    }
    seen.push_back(entry.name);
    // All entries share the session's cwd, and each entry's variables become env pairs in order.
    StdioSpec spec{entry.name, entry.command, entry.args, {}, cwd};
    for (const auto& v : entry.env) spec.env.emplace_back(v.name, v.value);
    // Servers start one at a time. The first failure returns and drops the registry, and with it
    // the connections of the servers already started.
    auto started = co_await spawn_one(spec, registry->settings().start_timeout, clock, env);
    if (!started) co_return std::unexpected(AgentError::mcp(started.error()));
    if (auto added = registry->add_started(std::move(spec), std::move(*started)); !added) {
      co_return std::unexpected(AgentError::mcp(added.error()));
    }
  }
  co_return registry;
}

}  // namespace tessary_pruv_agent::mcp
