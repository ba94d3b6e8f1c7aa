/*
 * Runs one relay connection and keeps it alive. open_session connects, waits for the relay's AUTH
 * challenge, answers it and returns the socket plus any text frames that arrived before the OK.
 * RelayTask takes over that socket, replays those frames, then loops over commands from the
 * channel, incoming frames, paced drain work and keep-alive ticks. A lost connection first climbs
 * an autonomous reconnect ladder and then, if that gives up, a persistent one. Each successful
 * reconnect resubscribes and sends the commands that queued up meanwhile. Commands that cannot be
 * sent are recorded into the shared BgState with apply_command_to_state instead of being dropped.
 */
#include "task.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "platform/async/timeout.hpp"
#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/relay/connect.hpp"
#include "tessary_pruv_acp/relay/reconnect.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"

namespace tessary_pruv_acp::relay {

namespace {

namespace async = platform::async;
namespace net = platform::net;
namespace log = tessary_pruv_acp::logging;
using async::Task;

// Per-write timeout in milliseconds, used for every text send, ping and close frame below.
constexpr auto kSendLimit = std::chrono::duration_cast<std::chrono::milliseconds>(kWsSendLimit);

void debug(std::string_view message) { log::log(log::Level::Debug, kRelayLogTarget, message); }

std::int64_t secs_of(WallTime wall) { return unix_secs(wall); }

// Folds a socket error into the relay's failure record. Io and Timeout both become Io.
// certificate_problem is set for four TLS causes and incomplete_or_reset for two protocol causes.
// http_status is filled only for HttpResponse errors and is 0 otherwise.
WebSocketFailure failure_of(const net::WsError& e) {
  using K = net::WsErrorKind;
  using F = WebSocketFailure::Kind;
  WebSocketFailure f;
  switch (e.kind) {
    case K::Closed: f.kind = F::ClosedNormally; break;
    case K::AlreadyClosed: f.kind = F::AlreadyClosed; break;
    case K::WriteBufferFull: f.kind = F::WriteBufferFull; break;
    case K::Io:
    case K::Timeout: f.kind = F::Io; break;
    case K::TlsConfig: f.kind = F::TlsConfig; break;
    case K::Capacity: f.kind = F::Capacity; break;
    case K::Protocol: f.kind = F::Protocol; break;
    case K::Utf8: f.kind = F::Utf8; break;
    case K::Url: f.kind = F::Url; break;
    case K::HttpResponse: f.kind = F::HttpResponse; break;
    case K::HttpFormat: f.kind = F::HttpFormat; break;
  }
  f.certificate_problem = e.tls == net::WsTlsCause::NoCertificates || e.tls == net::WsTlsCause::PeerIncompatible ||
                          e.tls == net::WsTlsCause::InvalidCertificate || e.tls == net::WsTlsCause::InvalidCrl;
  f.incomplete_or_reset = e.protocol == net::WsProtocolCause::HandshakeIncomplete ||
                          e.protocol == net::WsProtocolCause::ResetWithoutClosingHandshake;
  f.http_status = e.kind == K::HttpResponse ? static_cast<unsigned>(e.http_status) : 0;
  return f;
}

}  // namespace

// Each helper uses the injected clock or wall source from the settings when present, and falls
// back to the system's otherwise.
async::TimeSource& clock_of(const RelaySettings& s) { return s.clock ? *s.clock : async::system_time(); }
WallTime wall_of(const RelaySettings& s) { return s.wall ? s.wall() : std::chrono::system_clock::now(); }
std::int64_t unix_secs(WallTime wall) {
  return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

// Url errors become an HTTP-kind error and Timeout becomes a bare Timeout. Every other kind keeps
// its message and detail as a WebSocket error.
RelayError relay_error_from(const net::WsError& error) {
  if (error.kind == net::WsErrorKind::Url) return RelayError::http("invalid relay URL: " + error.message);
  if (error.kind == net::WsErrorKind::Timeout) return {RelayError::Kind::Timeout};
  return RelayError::websocket("WebSocket error: " + error.message, failure_of(error));
}

Task<std::expected<OpenedSession, RelayError>> open_session(const RelaySettings& settings) {
  auto& clock = clock_of(settings);
  net::WsOptions options;
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOpenLimit);
  options.root_certificates_pem = settings.root_certificates_pem;
  options.clock = &clock;
  auto connected = co_await net::WsSession::connect(settings.relay_url, std::move(options));
  if (!connected) {
    // The whole opening ran out of time: the relay may simply be slow.
    if (connected.error().kind == net::WsErrorKind::Timeout) co_return std::unexpected(RelayError::connection_closed());
    co_return std::unexpected(relay_error_from(connected.error()));
  }
  OpenedSession opened{std::move(*connected), {}};
  debug(fmt::format("connected to relay at {}", settings.relay_url));

  // waiting_for_ok selects the timeout error: before the AUTH reply is sent a timeout means
  // NoAuthChallenge, and after it a timeout means Timeout.
  AuthHandshake handshake;
  bool waiting_for_ok = false;
  // The deadline is set once here and only renewed after a challenge is answered. A relay that
  // keeps sending other frames still times out kAuthWait after connecting.
  auto deadline = async::deadline_after(clock.now(), kAuthWait);
  for (;;) {
    auto readable = co_await async::timeout_at(clock, deadline, opened.ws.wait_readable());
    if (!readable) {
      co_return std::unexpected(waiting_for_ok ? RelayError{RelayError::Kind::Timeout}
                                               : RelayError{RelayError::Kind::NoAuthChallenge});
    }
    auto item = co_await opened.ws.next();
    // A failed read ends the attempt; only the error kind decides which RelayError the caller
    // sees.
    if (!item) {
      // A close frame or the end of the stream is "Connection closed"; any
      // other failure of the stream keeps the WebSocket error.
      const auto& e = item.error();
      if (e.kind == net::WsErrorKind::Closed || e.kind == net::WsErrorKind::AlreadyClosed ||
          (e.kind == net::WsErrorKind::Protocol && e.protocol == net::WsProtocolCause::ResetWithoutClosingHandshake))
        co_return std::unexpected(RelayError::connection_closed());
      co_return std::unexpected(relay_error_from(item.error()));
    }
    switch (item->type) {
      case net::WsMessage::Type::Text: {
        auto step = handshake.on_text(item->data);
        switch (step.kind) {
          case AuthHandshake::Step::Kind::Continue: break;
          case AuthHandshake::Step::Kind::Failed: co_return std::unexpected(*step.error);
          case AuthHandshake::Step::Kind::Authenticated:
            // Frames the handshake held back before the OK go to the caller, which replays them in
            // order.
            opened.buffer = handshake.take_buffer();
            co_return opened;
          case AuthHandshake::Step::Kind::Challenge: {
            // The AUTH event is stamped with the current wall-clock seconds. Failing to build it
            // aborts the open with that error.
            auto frame = auth_frame(settings.keys, settings.relay_url, step.challenge, settings.auth_tag,
                                    secs_of(wall_of(settings)));
            if (!frame) co_return std::unexpected(frame.error());
            auto sent = co_await opened.ws.send_text(std::move(*frame), kSendLimit);
            if (!sent) co_return std::unexpected(relay_error_from(sent.error()));
            debug("sent AUTH response for challenge");
            handshake.auth_sent();
            waiting_for_ok = true;
            // The relay gets a fresh kAuthWait to send its OK after the reply has gone out.
            deadline = async::deadline_after(clock.now(), kAuthWait);
            break;
          }
        }
        break;
      }
      case net::WsMessage::Type::Ping: {
        // The session answers pings itself; nothing more to do.
        break;
      }
      case net::WsMessage::Type::Close: co_return std::unexpected(RelayError::connection_closed());
      // Binary and Pong frames carry nothing for the handshake and are ignored.
      case net::WsMessage::Type::Binary:
      case net::WsMessage::Type::Pong: break;
    }
  }
}

namespace {

// Result of a reconnect or drain step: Failure lets the caller try another way, while Stop means
// shutdown was requested or the command channel closed.
enum class Outcome { Success, Failure, Stop };

// Owns the authenticated socket for the rest of the session. All its methods run on one coroutine,
// so state_ and the other members are never touched concurrently from inside this class.
class RelayTask {
 public:
  // The initialisers depend on declaration order: s_ refers to the settings held by p_, and clock_
  // is taken from s_.
  RelayTask(TaskParams params, OpenedSession opened)
      : p_(std::move(params)), s_(*p_.settings), clock_(clock_of(s_)), ws_(std::move(opened.ws)),
        buffer_(std::move(opened.buffer)), agent_hex_(s_.keys.public_key().to_hex()), keep_alive_(clock_.now()) {}

  Task<void> run();

 private:
  // Continue keeps looping, Lost sends run through reconnect_path, and Stop ends run.
  enum class Flow { Continue, Lost, Stop };

  // Snapshots the monotonic time and the wall-clock seconds at the moment of the call.
  CommandContext command_ctx() const { return {agent_hex_, clock_.now(), secs_of(wall_of(s_))}; }
  InboundContext inbound_ctx() const {
    const auto wall = wall_of(s_);
    return {agent_hex_, p_.relay_self, clock_.now(), wall, secs_of(wall)};
  }

  // A failed write is only logged here. Callers turn false into a lost connection or a failed
  // step.
  Task<bool> write(std::string frame) {
    auto sent = co_await ws_.send_text(std::move(frame), kSendLimit);
    if (!sent) log::warn(kRelayLogTarget, fmt::format("failed to write to relay: {}", sent.error().message));
    co_return sent.has_value();
  }

  // Until a frame or a command is there, or the deadline passes.
  Task<void> wait_any(async::Clock::time_point deadline);
  Task<Flow> on_text(std::string_view text);
  Task<bool> replay(std::vector<std::string> buffer);
  Task<bool> execute(RelayCommand command);
  Task<Flow> on_command(RelayCommand command);
  Task<Flow> on_frame(platform::net::WsIncoming item);
  Task<Flow> on_tick();
  Task<void> drain_step();
  void lost() { p_.ports->try_send_connection_lost(); }

  // Sleeps until `deadline` while taking commands: recorded as intent
  // (`queue` null) or queued for later. False: shut down.
  Task<bool> sleep_taking_commands(async::Clock::time_point deadline, std::deque<RelayCommand>* queue);
  Task<Outcome> resubscribe(bool clear_pending);
  Task<Outcome> drain_commands(std::deque<RelayCommand> queue);
  template <class Ladder>
  Task<Outcome> climb(Ladder& ladder, bool persistent);
  Task<Flow> reconnect_path();
  Task<void> close_connection();
  void reset_keep_alive() { keep_alive_.reset(clock_.now()); }

  TaskParams p_;
  // Points into the settings owned by p_.settings, so it stays valid as long as p_ does.
  const RelaySettings& s_;
  async::TimeSource& clock_;
  net::WsSession ws_;
  // Pre-authentication frames; run moves them out before its loop starts.
  std::vector<std::string> buffer_;
  std::string agent_hex_;
  BgState state_;
  KeepAlive keep_alive_;
  // When the next keep-alive check is due. run sets it to now so the first turn checks at once.
  async::Clock::time_point next_tick_{};
  // When set, drain_step is not called again until this time is reached; when empty, drain_step
  // runs on the next turn.
  std::optional<async::Clock::time_point> pacing_;
  // Flipped on every loop turn to alternate which source is polled first.
  bool command_first_ = false;
};

// Races three waits and resumes as soon as the first completes; wait_for_one cancels the other
// two. The results are discarded because the caller polls again with try_recv and try_next.
Task<void> RelayTask::wait_any(async::Clock::time_point deadline) {
  namespace ex = boost::asio::experimental;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto group = ex::make_parallel_group(
      boost::asio::co_spawn(executor, ws_.wait_readable(), boost::asio::deferred),
      boost::asio::co_spawn(executor, p_.commands.wait_readable(), boost::asio::deferred),
      boost::asio::co_spawn(executor, clock_.wait_until(deadline), boost::asio::deferred));
  auto [order, e1, e2, e3, reached] = co_await group.async_wait(ex::wait_for_one(), boost::asio::deferred);
  (void)order;
}

Task<RelayTask::Flow> RelayTask::on_text(std::string_view text) {
  // Parsing and state updates happen in handle_text_message; this method only performs the I/O the
  // returned step asks for.
  auto step = handle_text_message(state_, text, inbound_ctx(), *p_.ports);
  switch (step.kind) {
    case InboundStep::Kind::Keep: co_return Flow::Continue;
    case InboundStep::Kind::Reconnect: co_return Flow::Lost;
    // The relay challenged again mid-session. If the answer cannot be built or sent, the
    // connection is treated as lost.
    case InboundStep::Kind::Authenticate: {
      auto frame = auth_frame(s_.keys, s_.relay_url, step.challenge, s_.auth_tag, secs_of(wall_of(s_)));
      if (!frame) {
        log::warn(kRelayLogTarget, fmt::format("cannot answer the relay's AUTH challenge: {}", frame.error().message()));
        co_return Flow::Lost;
      }
      const bool sent = co_await write(std::move(*frame));
      if (sent) debug("sent AUTH response for challenge");
      co_return sent ? Flow::Continue : Flow::Lost;
    }
    case InboundStep::Kind::Resubscribe: {
      const bool written = co_await write(step.resubscribe.frame);
      // complete_resubscribe receives the write result and decides whether the connection is still
      // usable.
      co_return complete_resubscribe(state_, step.resubscribe, written) ? Flow::Continue : Flow::Lost;
    }
  }
  co_return Flow::Continue;
}

// Feeds buffered frames through on_text in order. The first result other than Continue returns
// false, and the remaining frames are dropped.
Task<bool> RelayTask::replay(std::vector<std::string> buffer) {
  if (buffer.empty()) co_return true;
  debug(fmt::format("processing {} buffered handshake message(s)", buffer.size()));
  for (auto& text : buffer) {
    const Flow flow = co_await on_text(text);
    if (flow != Flow::Continue) co_return false;
  }
  co_return true;
}

Task<bool> RelayTask::execute(RelayCommand command) {
  // Some commands only change state_ and write nothing, and those count as kept.
  auto step = begin_connected_command(state_, command, command_ctx());
  if (!step.write) co_return true;
  const bool written = co_await write(step.frame);
  co_return finish_connected_command(state_, std::move(command), step, written);
}

Task<void> RelayTask::close_connection() {
  debug("background task shutting down — sending close frame");
  // Close code 1000 is a normal closure. The result is ignored because the task ends either way.
  auto closed = co_await ws_.close(1000, "", kSendLimit);
  (void)closed;
}

Task<RelayTask::Flow> RelayTask::on_command(RelayCommand command) {
  if (std::holds_alternative<RelayCommand::Shutdown>(command.value)) {
    co_await close_connection();
    co_return Flow::Stop;
  }
  // An explicit Reconnect drops the socket and goes straight to the persistent ladder, starting
  // from the stored rung. Any result other than Stop resumes the main loop.
  if (std::holds_alternative<RelayCommand::Reconnect>(command.value)) {
    ws_.abort();
    PersistentReconnect ladder(s_.relay_url, state_.ladder_rung);
    const Outcome outcome = co_await climb(ladder, true);
    if (outcome == Outcome::Stop) co_return Flow::Stop;
    reset_keep_alive();
    co_return Flow::Continue;
  }
  const bool kept = co_await execute(std::move(command));
  if (kept) co_return Flow::Continue;
  log::warn(kRelayLogTarget, "command send failed — triggering reconnect");
  co_return Flow::Lost;
}

Task<RelayTask::Flow> RelayTask::on_frame(net::WsIncoming item) {
  // End of stream is logged at debug level and other errors as warnings; both count as a lost
  // connection.
  if (!item) {
    if (item.error().kind == net::WsErrorKind::AlreadyClosed) {
      debug("WebSocket stream ended");
    } else {
      log::warn(kRelayLogTarget, fmt::format("WebSocket error in background task: {}", item.error().message));
    }
    co_return Flow::Lost;
  }
  switch (item->type) {
    // A pong is proof of life and feeds the keep-alive tracker.
    case net::WsMessage::Type::Pong: keep_alive_.on_pong(clock_.now()); co_return Flow::Continue;
    case net::WsMessage::Type::Text: co_return co_await on_text(item->data);
    case net::WsMessage::Type::Close:
      debug("relay closed the connection");
      co_return Flow::Lost;
    case net::WsMessage::Type::Ping:
    case net::WsMessage::Type::Binary: co_return Flow::Continue;
  }
  co_return Flow::Continue;
}

Task<RelayTask::Flow> RelayTask::on_tick() {
  // The next tick is scheduled before acting, so a failed ping does not cause an immediate retick.
  next_tick_ = async::deadline_after(clock_.now(), kKeepAliveInterval);
  switch (keep_alive_.on_tick(clock_.now())) {
    case KeepAlive::Action::Nothing: co_return Flow::Continue;
    case KeepAlive::Action::Dead: co_return Flow::Lost;
    case KeepAlive::Action::SendPing: {
      auto sent = co_await ws_.send_ping("", kSendLimit);
      if (!sent) {
        log::warn(kRelayLogTarget, fmt::format("failed to send ping: {} — triggering reconnect", sent.error().message));
        co_return Flow::Lost;
      }
      // The ping is recorded only after it was actually written.
      keep_alive_.on_ping_sent();
      debug("sent ping to relay");
      co_return Flow::Continue;
    }
  }
  co_return Flow::Continue;
}

Task<void> RelayTask::drain_step() {
  // PacedDrainStep hands out frames that may go now. Each write result is reported back through
  // complete. Its next deadline becomes pacing_, so run does not call here again before that time.
  PacedDrainStep step(state_, command_ctx());
  while (auto item = step.next()) {
    const bool written = co_await write(item->frame);
    step.complete(std::move(*item), written);
  }
  pacing_ = step.next_deadline();
}

// Each pass first empties the channel without waiting. Shutdown or a disconnected channel returns
// false at once. With a queue, commands are kept in arrival order; without one, Reconnect is
// dropped and the rest are applied to state_ as intent. It then returns true once the deadline has
// passed, or waits for a new command or the deadline and repeats.
Task<bool> RelayTask::sleep_taking_commands(async::Clock::time_point deadline, std::deque<RelayCommand>* queue) {
  namespace ex = boost::asio::experimental;
  for (;;) {
    while (true) {
      auto command = p_.commands.try_recv();
      if (!command) {
        if (command.error() == async::TryRecvError::Disconnected) co_return false;
        break;
      }
      if (std::holds_alternative<RelayCommand::Shutdown>(command->value)) co_return false;
      if (queue) {
        queue->push_back(std::move(*command));
      } else if (!std::holds_alternative<RelayCommand::Reconnect>(command->value)) {
        apply_command_to_state(state_, std::move(*command), secs_of(wall_of(s_)));
      }
    }
    if (clock_.now() >= deadline) co_return true;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto group =
        ex::make_parallel_group(boost::asio::co_spawn(executor, p_.commands.wait_readable(), boost::asio::deferred),
                                boost::asio::co_spawn(executor, clock_.wait_until(deadline), boost::asio::deferred));
    auto [order, e1, e2, reached] = co_await group.async_wait(ex::wait_for_one(), boost::asio::deferred);
    (void)order;
  }
}

// Sends queued commands first, then whatever the channel holds, until both are empty. After the
// first failed send, every later command is only recorded as intent and the result is Failure. A
// disconnected channel returns Stop.
Task<Outcome> RelayTask::drain_commands(std::deque<RelayCommand> queue) {
  bool failed = false;
  for (;;) {
    RelayCommand command;
    if (!queue.empty()) {
      command = std::move(queue.front());
      queue.pop_front();
    } else {
      auto next = p_.commands.try_recv();
      if (!next) {
        if (next.error() == async::TryRecvError::Disconnected) co_return Outcome::Stop;
        co_return failed ? Outcome::Failure : Outcome::Success;
      }
      command = std::move(*next);
    }
    // A Reconnect seen here is already satisfied by the reconnect that just finished.
    if (std::holds_alternative<RelayCommand::Reconnect>(command.value)) {
      debug("drained stale Reconnect after reconnect");
      continue;
    }
    if (std::holds_alternative<RelayCommand::Shutdown>(command.value)) {
      debug("shutdown received during post-reconnect drain");
      co_await close_connection();
      co_return Outcome::Stop;
    }
    if (failed) {
      apply_command_to_state(state_, std::move(command), secs_of(wall_of(s_)));
      continue;
    }
    // The gate is read before execute runs. A REQ-sending command that finds check_rate_gate false
    // is followed by a kDrainPacing pause, during which new commands join the same queue.
    const bool req = command.sends_req();
    const bool gate_open = req && !state_.check_rate_gate(clock_.now());
    const bool kept = co_await execute(std::move(command));
    if (!kept) {
      log::warn(kRelayLogTarget, "send failed during post-reconnect drain — recording remaining commands as intent");
      failed = true;
      continue;
    }
    if (gate_open) {
      const bool slept = co_await sleep_taking_commands(clock_.now() + kDrainPacing, &queue);
      if (!slept) co_return Outcome::Stop;
    }
  }
}

Task<Outcome> RelayTask::resubscribe(bool clear_pending) {
  // Builds the REQ plan from state_; clear_pending is true after a reconnect and false for a
  // proactive resubscribe.
  auto plan = plan_resubscription(state_, clear_pending, agent_hex_, clock_.now(), secs_of(wall_of(s_)));
  std::deque<RelayCommand> queue;
  bool pace = false;
  for (const auto& step : plan) {
    // The pause is taken only between steps and only after a frame was actually written. Commands
    // arriving during the pause are queued.
    if (pace) {
      const bool slept = co_await sleep_taking_commands(clock_.now() + kResubscribePacing, &queue);
      if (!slept) co_return Outcome::Stop;
    }
    const bool written = co_await write(step.frame);
    // On failure, queued commands other than Reconnect and Shutdown are recorded as intent so they
    // are not lost.
    if (!complete_reconnect_resubscribe(state_, step, written)) {
      for (auto& command : queue)
        if (!std::holds_alternative<RelayCommand::Reconnect>(command.value) &&
            !std::holds_alternative<RelayCommand::Shutdown>(command.value))
          apply_command_to_state(state_, std::move(command), secs_of(wall_of(s_)));
      co_return Outcome::Failure;
    }
    pace = written;
  }
  // A fully sent plan is followed by the commands that queued during its pauses.
  co_return co_await drain_commands(std::move(queue));
}

// Drives a reconnect ladder. GiveUp returns Failure. Wait sleeps while recording commands as
// intent. Every other step opens a session, replays its buffer and resubscribes. Each failure is
// reported to the ladder, which chooses the next step.
template <class Ladder>
Task<Outcome> RelayTask::climb(Ladder& ladder, bool persistent) {
  // Observer work that was in flight on the old socket is requeued before anything is sent on a
  // new one.
  state_.requeue_observer_in_flight();
  LadderStep step = ladder.begin();
  for (;;) {
    if (step.kind == LadderStep::Kind::GiveUp) co_return Outcome::Failure;
    if (step.kind == LadderStep::Kind::Wait) {
      const bool slept = co_await sleep_taking_commands(async::deadline_after(clock_.now(), step.wait), nullptr);
      if (!slept) co_return Outcome::Stop;
      step = ladder.on_wait_over();
      continue;
    }
    auto opened = co_await open_session(s_);
    if (!opened) {
      step = ladder.on_connect_failed(opened.error().message(), is_dns_error(opened.error()), wall_of(s_));
      continue;
    }
    ladder.on_connected();
    // The new socket replaces the old one before replay, because replay may write AUTH or REQ
    // frames through ws_.
    ws_ = std::move(opened->ws);
    const bool replayed = co_await replay(std::move(opened->buffer));
    if (!replayed) {
      step = ladder.on_handshake_drop(wall_of(s_));
      continue;
    }
    const Outcome outcome = co_await resubscribe(true);
    if (outcome == Outcome::Failure) {
      step = ladder.on_resubscribe_failed(wall_of(s_));
      continue;
    }
    if (outcome == Outcome::Stop) co_return outcome;
    // The autonomous ladder returns here, and reconnect_path runs the drain itself.
    if (!persistent) co_return outcome;
    // The commands that came during the reconnect go out on the new connection.
    std::deque<RelayCommand> none;
    const Outcome drained = co_await drain_commands(std::move(none));
    co_return drained == Outcome::Stop ? Outcome::Stop : Outcome::Success;
  }
}

// Reports the loss to the ports and drops the socket. It then tries the autonomous ladder and, if
// that returns Failure, the persistent ladder from the stored rung. Any outcome other than Stop
// resumes the main loop with a fresh keep-alive window.
Task<RelayTask::Flow> RelayTask::reconnect_path() {
  lost();
  ws_.abort();
  AutonomousReconnect autonomous(s_.relay_url);
  Outcome outcome = co_await climb(autonomous, false);
  if (outcome == Outcome::Success) {
    std::deque<RelayCommand> none;
    outcome = co_await drain_commands(std::move(none));
    if (outcome == Outcome::Stop) co_return Flow::Stop;
  } else if (outcome == Outcome::Failure) {
    PersistentReconnect persistent(s_.relay_url, state_.ladder_rung);
    outcome = co_await climb(persistent, true);
  }
  if (outcome == Outcome::Stop) co_return Flow::Stop;
  reset_keep_alive();
  co_return Flow::Continue;
}

Task<void> RelayTask::run() {
  // A drop signal in the handshake buffer sends the task through a reconnect before the loop
  // starts.
  const bool replayed = co_await replay(std::move(buffer_));
  if (!replayed) {
    log::warn(kRelayLogTarget, "handshake buffer contained a drop signal — attempting autonomous reconnect");
    const Flow flow = co_await reconnect_path();
    if (flow == Flow::Stop) co_return;
  }
  reset_keep_alive();
  next_tick_ = clock_.now();
  for (;;) {
    Flow flow = Flow::Continue;
    // The flag is cleared before resubscribing, so it triggers at most one pass per time it is
    // set.
    if (state_.proactive_resubscribe) {
      state_.proactive_resubscribe = false;
      log::info(kRelayLogTarget, "proactive resubscribe triggered by backpressure event loss");
      const Outcome outcome = co_await resubscribe(false);
      if (outcome == Outcome::Stop) co_return;
      if (outcome == Outcome::Failure) {
        log::warn(kRelayLogTarget, "proactive resubscribe had failures — triggering reconnect");
        flow = Flow::Lost;
      }
    }
    if (flow == Flow::Continue) {
      // Paced drain work runs when no pacing deadline is set or the deadline has been reached.
      if (!pacing_ || *pacing_ <= clock_.now()) co_await drain_step();
      // One command and one frame per turn when both are there, in
      // alternating order, so neither side starves the other.
      bool progressed = false;
      // Example: with command_first_ true, turn 0 takes a command and turn 1 a frame; on the next
      // loop the order is reversed. A result other than Continue skips the second turn.
      command_first_ = !command_first_;
      for (int turn = 0; turn < 2 && flow == Flow::Continue; ++turn) {
        if ((turn == 0) == command_first_) {
          auto command = p_.commands.try_recv();
          if (command) {
            progressed = true;
            flow = co_await on_command(std::move(*command));
          } else if (command.error() == async::TryRecvError::Disconnected) {
            co_await close_connection();
            flow = Flow::Stop;
          }
        } else if (auto frame = ws_.try_next()) {
          progressed = true;
          flow = co_await on_frame(std::move(*frame));
        }
      }
      if (flow == Flow::Continue && clock_.now() >= next_tick_) {
        progressed = true;
        flow = co_await on_tick();
      }
      if (pacing_ && clock_.now() >= *pacing_) pacing_.reset();
      // Once keep_alive_ reports the connection stable, the next reconnect starts again from the
      // first rung.
      if (keep_alive_.became_stable(clock_.now())) state_.ladder_rung = 0;
      // The task sleeps only when nothing was handled this turn. It wakes on a command, a frame,
      // or the earlier of the pacing deadline and the next tick.
      if (flow == Flow::Continue && !progressed)
        co_await wait_any(pacing_ ? std::min(*pacing_, next_tick_) : next_tick_);
    }
    if (flow == Flow::Stop) co_return;
    if (flow == Flow::Lost) {
      const Flow after = co_await reconnect_path();
      if (after == Flow::Stop) co_return;
    }
  }
}

}  // namespace

// The task object lives in this coroutine's frame, so its references into params stay valid until
// run returns.
Task<void> run_background_task(TaskParams params, OpenedSession opened) {
  RelayTask task(std::move(params), std::move(opened));
  co_await task.run();
}

}  // namespace tessary_pruv_acp::relay
