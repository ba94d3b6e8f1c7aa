#include "tessary_pruv_dev_mcp/server.hpp"

#include <unistd.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/signals.hpp"
#include "platform/jsonrpc_peer.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/run_sync.hpp"
#include "tessary_pruv_dev_mcp/router.hpp"

namespace tessary_pruv_dev_mcp {
namespace {

namespace asio = boost::asio;
using platform::async::Task;

constexpr std::string_view kLogTarget = "tessary_pruv_dev_mcp";

// Standard output carries MCP, so the log goes to standard error, at
// information level; no variable changes the level.
void setup_logging() {
  platform::log::init({.stream = platform::log::Stream::Stderr, .default_target = kLogTarget});
}

// MCP on standard input and output through the platform's JSON-RPC peer.
// Every request runs as a task of its own; `notifications/cancelled` fires
// the cancel signal of the call it names. The end of the input, or SIGINT or
// SIGTERM, ends the serving; calls still running are abandoned (their
// process groups are killed with them).
std::expected<void, std::string> serve_stdio(asio::io_context& io, platform::async::SignalWatcher& signals,
                                             DevMcp& server, int& signal_out) {
  using platform::jsonrpc::Reply;
  bool initialized = false;
  // Cancel signals of the calls in progress, by request id.
  std::map<std::string, std::shared_ptr<platform::async::WatchSender<bool>>> running;
  platform::jsonrpc::Peer peer(io.get_executor(), ::dup(0), ::dup(1), {.name = "mcp"});

  // Answers keep their members' declared order, so they are written as lines.
  auto answer = [&](const json& id, const Answer& a) {
    if (!a) return Reply::error(a.error().code, a.error().message);
    ordered_json line{{"jsonrpc", "2.0"}, {"id", ordered_json(id)}, {"result", *a}};
    peer.post_line(platform::dump(line));
    return Reply::none();
  };
  auto params_of = [](const json& message) {
    auto it = message.find("params");
    return it == message.end() ? json::object() : *it;
  };

  peer.on_request("initialize", [&](json message) -> Task<Reply> {
    initialized = true;
    co_return answer(message["id"], server.initialize(params_of(message)));
  });
  for (std::string method : {"tools/list", "tools/call", "ping"}) {
    peer.on_request(method, [&, method](json message) -> Task<Reply> {
      const std::string key = platform::dump(message["id"]);
      auto cancel = std::make_shared<platform::async::WatchSender<bool>>(false);
      running[key] = cancel;
      auto a = co_await server.handle(method, params_of(message), cancel->subscribe());
      if (auto it = running.find(key); it != running.end() && it->second == cancel) running.erase(it);
      co_return answer(message["id"], a);
    });
  }
  peer.on_notification("notifications/cancelled", [&](const json& message) {
    const json params = params_of(message);
    if (!params.is_object() || !params.contains("requestId")) return;
    if (auto it = running.find(platform::dump(params["requestId"])); it != running.end()) it->second->send(true);
  });
  peer.on_notification("notifications/initialized", [](const json&) {});
  peer.start();

  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await peer.closed();
        co_await peer.finish_writes();
        io.stop();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        signal_out = co_await signals.next();
        platform::log::info(kLogTarget, "signal received; shutting down",
                            {{"signal", std::to_string(signal_out)}});
        io.stop();
      },
      asio::detached);

  io.run();
  if (!initialized && signal_out == 0) return std::unexpected("connection closed before the MCP initialize request");
  return {};
}

}  // namespace

std::expected<void, std::string> run_server(int& signal_out, platform::Environment& env) {
  signal_out = 0;
  // Signals are caught before anything is made that they would leave behind.
  asio::io_context io(1);
  platform::async::SignalWatcher signals(io.get_executor());
  setup_logging();
  platform::process::ignore_sigpipe();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("cannot read the working directory: " + ec.message());
  auto shim = Shim::install(env);
  if (!shim) return std::unexpected("cannot set up the shim directory: " + shim.error().message());
  auto state = SharedState::create(cwd, std::move(*shim), env);
  if (!state) return std::unexpected("cannot create the session directory: " + state.error().message());
  DevMcp server(std::move(*state));
  auto served = serve_stdio(io, signals, server, signal_out);
  // Removes the shim and session directories whatever ended the serving.
  server.state().remove_directories();
  return served;
}

}  // namespace tessary_pruv_dev_mcp
