// The program: configuration, the model client, then serving ACP on the
// standard streams until the input ends.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "log.hpp"
#include "platform/async/clock.hpp"
#include "tessary_pruv_agent/app.hpp"

namespace tessary_pruv_agent {

int run_main() {
  constexpr std::string_view kTarget = "tessary_pruv_agent";
  // Info and above on standard error; no variable changes the level.
  log::init({.stream = log::Stream::Stderr, .filter = std::nullopt, .fallback_filter = "info",
             .default_target = kTarget});
  auto config = config::Config::from_env(platform::process_environment());
  if (!config) {
    log::error(kTarget, config.error());
    return 2;
  }
  auto llm = llm::make_http_llm(*config);
  if (!llm) {
    log::error(kTarget, llm.error().display());
    return 2;
  }
  boost::asio::io_context io;
  auto app = std::make_shared<App>(App{std::move(*config), std::move(*llm), &async::system_time(), {}});
  // Whole-program tests shorten the keepalive interval; nothing else does.
  if (auto ms = platform::process_environment().get("TESSARY_PRUV_AGENT_TEST_KEEPALIVE_MS")) {
    app->keepalive_interval = std::chrono::milliseconds(std::max(1L, std::atol(ms->c_str())));
  }
  boost::asio::co_spawn(io, serve(app, STDIN_FILENO, STDOUT_FILENO), [&io, app](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    // The sessions' MCP servers see their input close and get a short grace
    // to exit before their groups are killed; tasks still running (a prompt
    // whose answer can no longer be written) end with the runtime.
    app->sessions.clear();
    boost::asio::co_spawn(io, mcp::await_servers_ended(), [&io](std::exception_ptr) { io.stop(); });
  });
  io.run();
  return 0;
}

}  // namespace tessary_pruv_agent
