// The ACP server's spine: reading frames, classifying and routing messages,
// the initialize answer, and the drain at the end of input.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_agent/app.hpp"

namespace tessary_pruv_agent {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tessary_pruv_agent";
constexpr std::string_view kWireTarget = "tessary_pruv_agent::wire";
constexpr std::uint32_t kProtocolVersion = 2;
constexpr std::size_t kReadChunk = 8192;

// A detached task's escaping exception is a bug; it is logged, never lost.
void spawn(const asio::any_io_executor& ex, async::Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(kTarget, fmt::format("task failed: {}", ex.what()));
    } catch (...) {
      log::error(kTarget, "task failed");
    }
  });
}

async::Task<void> initialize(wire::Outbox& out, json id, const json& params) {
  auto p = wire::decode<wire::InitializeParams>(params, "initialize");
  if (!p) {
    co_await wire::send(out, wire::err(std::move(id), wire::kInvalidParams, p.error()));
    co_return;
  }
  json result{{"agentCapabilities",
               {{"loadSession", false},
                {"mcpCapabilities", {{"http", false}, {"sse", false}}},
                {"promptCapabilities", {{"audio", false}, {"embeddedContext", false}, {"image", false}}}}},
              {"agentInfo", {{"name", "tessary-pruv-agent"}, {"version", "0.1.0"}}},
              {"protocolVersion", std::min(p->protocol_version, kProtocolVersion)}};
  co_await wire::send(out, wire::ok(std::move(id), std::move(result)));
}

// The requests the agent serves. session/new and session/prompt start a task
// of their own and answer from it; the others answer before the next line is
// read.
async::Task<void> handle_request(std::shared_ptr<App> app, wire::Outbox& out, wire::Request r) {
  const auto ex = co_await asio::this_coro::executor;
  if (r.method == "initialize") {
    co_await initialize(out, std::move(r.id), r.params);
  } else if (r.method == "session/new") {
    spawn(ex, session_new(app, std::move(r.id), std::move(r.params), out));
  } else if (r.method == "session/prompt") {
    spawn(ex, run_prompt(app, std::move(r.id), std::move(r.params), out));
  } else if (r.method == "session/cancel") {
    cancel_session(*app, r.params);
    co_await wire::send(out, wire::ok(std::move(r.id), nullptr));
  } else if (r.method == "session/steer") {
    co_await steer_session(*app, out, std::move(r.id), r.params);
  } else if (r.method == "session/set_model") {
    co_await set_model_session(*app, out, std::move(r.id), r.params);
  } else {
    co_await wire::send(out, wire::err(std::move(r.id), wire::kMethodNotFound,
                                       "jsonrpc: method not found: " + r.method));
  }
}

// Reads standard input in chunks. Pipes and terminals are read through the
// reactor; a regular file (which epoll refuses) is read directly, as such
// reads do not block for long.
class Input {
 public:
  Input(const asio::any_io_executor& ex, int fd) : fd_(fd) {
    struct stat st {};
    regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular_) stream_.emplace(ex, fd);
  }
  ~Input() {
    if (regular_) ::close(fd_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  // The bytes read; empty at the end of input.
  async::Task<std::expected<std::string_view, std::string>> read() {
    if (regular_) {
      for (;;) {
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) co_return std::unexpected(std::string(std::strerror(errno)));
        co_return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
      }
    }
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::string_view{};
    if (ec == asio::error::operation_aborted) async::detail::throw_aborted();
    if (ec) co_return std::unexpected(ec.message());
    co_return std::string_view(buffer_.data(), n);
  }

 private:
  int fd_;
  bool regular_ = false;
  std::optional<asio::posix::stream_descriptor> stream_;
  std::array<char, kReadChunk> buffer_{};
};

// Reads and dispatches frames until the input ends; the error that ended
// reading, if any.
async::Task<std::optional<std::string>> read_loop(std::shared_ptr<App> app, wire::Outbox& out, int in_fd) {
  Input input(co_await asio::this_coro::executor, in_fd);
  wire::FrameReader frames(app->config.max_line_bytes);
  for (;;) {
    auto chunk = co_await input.read();
    if (!chunk) co_return std::move(chunk.error());
    std::string_view bytes = *chunk;
    if (bytes.empty()) {
      if (std::size_t dropped = frames.finish()) {
        log::error(kWireTarget, fmt::format("io: unterminated frame at EOF ({} bytes dropped)", dropped));
      }
      co_return std::nullopt;
    }
    while (!bytes.empty()) {
      auto frame = frames.take(bytes);
      if (!frame) continue;
      if (!*frame) co_return std::move(frame->error());
      co_await dispatch(app, out, **frame);
    }
  }
}

}  // namespace

async::Task<void> handle_message(std::shared_ptr<App> app, wire::Outbox& out, json message) {
  auto incoming = wire::classify(message);
  if (auto* r = std::get_if<wire::Request>(&incoming)) {
    co_await handle_request(std::move(app), out, std::move(*r));
  } else if (auto* n = std::get_if<wire::Notification>(&incoming)) {
    if (n->method == "session/cancel") cancel_session(*app, n->params);
  } else if (auto* bad = std::get_if<wire::Invalid>(&incoming)) {
    co_await wire::send(out, wire::err(std::move(bad->id), bad->code, std::move(bad->message)));
  }
}

async::Task<void> dispatch(std::shared_ptr<App> app, wire::Outbox& out, std::string_view line) {
  if (platform::is_blank_unicode(line)) co_return;
  auto value = platform::parse(line, {.max_bytes = line.size()});
  if (!value) {
    co_await wire::send(out, wire::err(nullptr, wire::kParseError, "jsonrpc: parse: " + value.error()));
    co_return;
  }
  co_await handle_message(std::move(app), out, std::move(*value));
}

async::Task<void> serve(std::shared_ptr<App> app, int in_fd, int out_fd) {
  using namespace asio::experimental::awaitable_operators;
  // A reader that closed our output must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  const auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = async::make_bounded_channel<wire::WireMsg>(wire::kOutboxCapacity);

  // 0: writing, 1: every sender gone and everything written, 2: output broken.
  async::WatchSender<int> writer_state(0);
  auto writer_rx = writer_state.subscribe();
  asio::co_spawn(ex, wire::writer_task(std::move(rx), out_fd),
                 [&writer_state](std::exception_ptr e, bool written) {
                   writer_state.send(!e && written ? 1 : 2);
                 });

  // Reading also stops when standard output breaks: answers would vanish
  // while prompts kept spending model tokens.
  auto broken = [](async::WatchReceiver<int> state) -> async::Task<void> {
    while (state.borrow_and_update() != 2) {
      if (!co_await state.changed()) co_return;
    }
  };
  auto outcome = co_await (read_loop(app, tx, in_fd) || broken(writer_rx));
  if (outcome.index() == 0) {
    if (auto& error = std::get<0>(outcome)) log::error(kTarget, "io: reader: " + *error);
  }
  tx = wire::Outbox{};
  cancel_all_sessions(*app);
  while (writer_rx.borrow_and_update() == 0) {
    if (!co_await writer_rx.changed()) break;
  }
}

}  // namespace tessary_pruv_agent
