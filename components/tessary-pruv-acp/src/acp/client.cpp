/*
 * Runs an agent as a child process in its own process group and speaks JSON-RPC with it over the
 * child's stdin and stdout through an rpc::Peer. Impl owns the peer, limits, clock, observer and
 * shared turn state; connect turns the peer's messages, faults, closes, notifications and requests
 * into replies or inputs in one unbounded inbox. Each request registers its id with await_answer
 * before it is written, then a reader drains the inbox until that id's answer or a failure
 * arrives. A prompt turn keeps its request id and hard deadline in the state, so
 * cancel_with_cleanup can answer a pending permission, send session/cancel and keep reading for
 * the prompt's answer until a cleanup deadline. Clients come from spawn, which calls connect only
 * once Impl is owned by a shared_ptr, since every callback holds a weak_ptr to it.
 */
#include "tessary_pruv_acp/acp/client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "acp/client_state.hpp"
#include "acp/turn_loop.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/process.hpp"
#include "platform/async/timeout.hpp"
#include "platform/jsonrpc.hpp"
#include "platform/jsonrpc_peer.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace tessary_pruv_acp::acp {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace rpc = platform::jsonrpc;
using platform::json;

namespace {

// The member's string value, or the fallback when obj is not an object, lacks the member or holds
// a non-string there; a numeric "title" therefore logs as "unknown".
std::string text_or(const json& obj, const char* member, const char* fallback) {
  if (obj.is_object()) {
    auto it = obj.find(member);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Free text of the agent as it may be logged: a secret key the agent prints
// (it has one in its environment) is taken out, as from every logged line.
std::string loggable(std::string text) {
  // Text that cannot hold a key is returned untouched; otherwise it is wrapped as a JSON string so
  // redact_secrets can process it, then read back as text.
  if (!may_hold_secret_key(text)) return text;
  return redact_secrets(json(std::move(text))).get<std::string>();
}

// AcpError::timed and format_duration take nanoseconds, while the limits are in the client clock's
// duration type.
std::chrono::nanoseconds to_ns(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

// Shared-owned state of one client; every peer callback captures a weak_ptr, so a callback that
// fires after the client is destroyed returns at once.
struct AcpClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(const pa::Executor& ex, platform::process::Child c, int in_fd, int out_fd, AcpLimits l,
       pa::TimeSource& time)
      : clock(time),
        child(std::move(c)),
        peer(ex, out_fd, in_fd, rpc::PeerOptions{.max_line = l.max_line, .name = "agent", .log_faults = false}),
        limits(l) {
    // Unbounded, so push never finds the inbox full; both ends stay in Impl, and readers take from
    // the receiver while the peer callbacks feed the sender.
    auto [tx, rx] = pa::make_unbounded_channel<turn::Input>();
    inbox_tx = std::move(tx);
    inbox_rx = std::move(rx);
  }

  pa::TimeSource& clock;
  // Declared before the peer, so the peer's pipes close before the group is
  // killed.
  platform::process::Child child;
  // Built with the child's stdout end first and its stdin end second; faults are not logged by the
  // peer but come to the on_fault handler set in connect.
  rpc::Peer peer;
  AcpLimits limits;
  UsageTracker usage;
  ObserverContext observer_context;
  // Sent with every observer event, alongside observer_context.
  std::optional<std::uint32_t> agent_index;
  std::shared_ptr<ObserverSink> observer;
  detail::ClientState state;

  // What the running operation waits for, in the order the agent sent it.
  // Activity is only recorded while an operation reads; answers and failures
  // always (a failure at most once while nobody reads).
  pa::Sender<turn::Input> inbox_tx;
  pa::Receiver<turn::Input> inbox_rx;
  // Together with failure_waiting, limits failures queued while idle: after one Failure is queued,
  // later ones are dropped until a new Reading clears the flag.
  bool reading = false;
  bool failure_waiting = false;
  std::optional<AcpError> closed;  // the output ended: every later read ends with this
  std::set<std::uint64_t> awaited;  // ids whose answers go to the inbox

  void emit(std::string_view kind, json payload) {
    if (observer) observer->emit(kind, agent_index, observer_context, std::move(payload));
  }

  // The try_send result is not checked.
  void push(turn::Input input) { inbox_tx.try_send(std::move(input)); }

  // Example: two UTF-8 faults while no operation reads queue one Failure; the same two faults
  // during a read queue two.
  void fail(AcpError error) {
    if (!reading) {
      if (failure_waiting) return;
      failure_waiting = true;
    }
    push(turn::Failure{std::move(error)});
  }

  // Answers to `id` go to the inbox.
  void await_answer(std::uint64_t id) {
    // send_request and read_until_response both call this for the same id; the set makes the
    // second call return early, so peer.expect is registered once.
    if (!awaited.insert(id).second) return;
    // The id is erased before the answer is pushed, so awaited.contains tells whether an answer is
    // still outstanding, as the steer clean-up relies on.
    peer.expect(id, [weak = weak_from_this(), id](rpc::CallResult r) {
      auto self = weak.lock();
      if (!self) return;
      self->awaited.erase(id);
      self->push(turn::Answer{id, std::move(r)});
    });
  }
  // Drops our record and also tells the peer to stop expecting the id, used when a write or wait
  // for that request has failed or timed out.
  void forget(std::uint64_t id) {
    awaited.erase(id);
    peer.forget(id);
  }

  // Wires the peer's hooks and handlers to this client and starts it.
  void connect();

  // Writes one message under the write limit. The observer hears of it as
  // soon as it is written, before anything the agent sends afterwards.
  Task<AcpResult<void>> write_message(const json& message) {
    // Keeps Impl alive while the coroutine is suspended waiting for the write to complete.
    auto self = shared_from_this();
    auto [tx, rx] = pa::make_oneshot<std::optional<std::string>>();
    auto sender = std::make_shared<pa::OneshotSender<std::optional<std::string>>>(std::move(tx));
    // The redacted copy is made only when an observer is set, and before writing, so the
    // completion callback emits what was actually sent.
    json observed = observer ? redact_secrets(message) : json();
    peer.post_line(platform::dump(message), [weak = weak_from_this(), sender, observed = std::move(observed)](
                                                const std::optional<std::string>& error) mutable {
      auto s = weak.lock();
      if (s && !error) s->emit("acp_write", std::move(observed));
      sender->send(error);
    });
    // Three layers: no value means the write limit passed; an empty inner value means the oneshot
    // closed without a result, reported as closed input; text in the innermost value is the
    // write's own error.
    auto written = co_await pa::timeout(clock, limits.write, rx.recv());
    if (!written) co_return std::unexpected(AcpError::timed(AcpErrorKind::WriteTimeout, to_ns(limits.write)));
    if (!*written) co_return std::unexpected(AcpError::io("the agent's input is closed"));
    if (**written) co_return std::unexpected(AcpError::io(***written));
    co_return AcpResult<void>{};
  }

  // Marks the client as reading for the life of one operation.
  struct Reading {
    // Starts an operation: reading makes Activity and ToolCallStarted inputs flow into the inbox,
    // and clearing failure_waiting lets one new idle failure be queued after it ends.
    explicit Reading(Impl& s) : s(s) {
      s.reading = true;
      s.failure_waiting = false;
    }
    ~Reading() { s.reading = false; }
    Impl& s;
  };

  Task<AcpResult<void>> answer_permission(const json& message);
  bool on_session_update(const json& message);
  void on_usage(const json& message);
};

// Every handler is registered before peer.start, so no message can arrive before its hook exists.
void AcpClient::Impl::connect() {
  std::weak_ptr<Impl> weak = weak_from_this();
  // Each parsed message reaches the observer; only while an operation reads does it also queue an
  // Activity input.
  peer.on_message([weak](const json& message) {
    auto s = weak.lock();
    if (!s) return;
    // Logged after parsing so that secrets can be taken out first.
    if (spdlog::should_log(spdlog::level::debug))
      spdlog::debug("\xE2\x86\x90 {}", platform::dump(redact_secrets(message)));
    s->emit("acp_read", redact_secrets(message));
    if (s->reading) s->push(turn::Activity{});
  });
  peer.on_fault([weak](const rpc::Fault& fault) {
    auto s = weak.lock();
    if (!s) return;
    // NotJson lines are logged and skipped, TooLong and InvalidUtf8 become failures through fail,
    // and Invalid ones are dropped.
    switch (fault.kind) {
      case rpc::Fault::Kind::NotJson: {
        spdlog::debug("\xE2\x86\x90 <{} bytes that are not JSON>", fault.line.size());
        // The reader's text quotes the token it stopped in, which may be the
        // start of a secret key: it is redacted like the line itself.
        const json reader_error = redact_secrets(json(fault.detail));
        if (s->observer) {
          json payload = json::object();
          payload["line"] = redact_secrets(json(fault.line));
          payload["error"] = reader_error;
          s->emit("acp_parse_error", std::move(payload));
        }
        spdlog::warn("failed to parse line as JSON: {} \xE2\x80\x94 skipping",
                     reader_error.get_ref<const std::string&>());
        break;
      }
      case rpc::Fault::Kind::TooLong: s->fail(AcpError::protocol("agent stdout line exceeded 10MB limit")); break;
      case rpc::Fault::Kind::InvalidUtf8: s->fail(AcpError::io("stream did not contain valid UTF-8")); break;
      case rpc::Fault::Kind::Invalid: break;  // JSON that is no message: ignored like a stale answer
    }
  });
  // Stored as well as pushed: once the queued inputs are used up, readers return this error
  // instead of waiting on a pipe that has ended.
  peer.on_close([weak](const rpc::CloseReason& why) {
    auto s = weak.lock();
    if (!s) return;
    // An end of file means the agent exited; any other close carries the peer's message as an I/O
    // error.
    s->closed = why.eof ? AcpError::agent_exited() : AcpError::io(why.message);
    s->push(turn::Failure{*s->closed});
  });
  peer.on_notification("session/update", [weak](const json& message) {
    auto s = weak.lock();
    // on_session_update returns true only for a tool_call update, which becomes a ToolCallStarted
    // input when someone is reading.
    if (s && s->on_session_update(message) && s->reading) s->push(turn::ToolCallStarted{});
  });
  peer.on_notification("session/usage", [weak](const json& message) {
    if (auto s = weak.lock()) s->on_usage(message);
  });
  peer.on_request("session/request_permission", [weak](json message) -> Task<rpc::Reply> {
    auto s = weak.lock();
    if (!s) co_return rpc::Reply::none();
    // answer_permission writes its own reply; a failure there is queued as a client failure rather
    // than answered by the peer.
    auto r = co_await s->answer_permission(message);
    if (!r) s->fail(r.error());
    co_return rpc::Reply::none();  // answered (or deliberately not) above
  });
  // A request the harness does not serve gets -32601, so the agent never
  // waits for an answer that will not come.
  peer.on_unknown_request([weak](json message) -> Task<rpc::Reply> {
    auto s = weak.lock();
    if (!s) co_return rpc::Reply::none();
    const std::string name = message["method"].get<std::string>();
    // The error reply is written before the debug log, and a failed write is queued as a failure.
    auto w = co_await s->write_message(rpc::make_error(message["id"], rpc::kMethodNotFound, "Method not found: " + name));
    if (!w) s->fail(w.error());
    spdlog::debug("ignoring unknown method: {}", name);
    co_return rpc::Reply::none();
  });
  // Starts the peer's reading only after all hooks are wired.
  peer.start();
}

AcpClient::AcpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
AcpClient::AcpClient(AcpClient&&) noexcept = default;
AcpClient& AcpClient::operator=(AcpClient&&) noexcept = default;
AcpClient::~AcpClient() = default;  // the child's owner kills the group

AcpResult<AcpClient> AcpClient::spawn(const pa::Executor& ex, const std::string& command,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& env,
                                      AcpLimits limits, pa::TimeSource& clock) {
  // Done before the child exists, so a write to a pipe the agent has closed does not end the
  // harness.
  platform::process::ignore_sigpipe();
  platform::process::SpawnOptions opts;
  opts.program = command;
  opts.args = args;
  auto environment = platform::process::current_environment();
  // Caller entries are appended when the name is not inherited; an inherited value is replaced
  // only when it is not valid UTF-8. Example: an inherited valid HOME stays and the caller's HOME
  // is ignored.
  for (const auto& [name, value] : env) {
    auto it = std::find_if(environment.begin(), environment.end(),
                           [&](const auto& kv) { return kv.first == name; });
    if (it == environment.end()) {
      environment.emplace_back(name, value);
    } else if (!platform::is_valid_utf8(it->second)) {
      it->second = value;
    }
  }
  opts.env = std::move(environment);
  opts.stdin_mode = platform::process::Stdio::Pipe;
  opts.stdout_mode = platform::process::Stdio::Pipe;
  // The agent's stderr is not read by the client; it goes to the harness's own stderr.
  opts.stderr_mode = platform::process::Stdio::Inherit;
  // The agent and anything it starts share a group, which shutdown kills as a whole.
  opts.new_process_group = true;

  auto child = platform::process::Child::spawn(opts);
  if (!child) return std::unexpected(AcpError::io(child.error().message()));
  const int in_fd = child->take_stdin();
  if (in_fd < 0) return std::unexpected(AcpError::protocol("failed to open agent stdin"));
  const int out_fd = child->take_stdout();
  // The stdin end already taken is closed here, since no Impl will own it.
  if (out_fd < 0) {
    ::close(in_fd);
    return std::unexpected(AcpError::protocol("failed to open agent stdout"));
  }
  // connect runs only after make_shared, because its callbacks use weak_from_this.
  AcpClient client(std::make_shared<Impl>(ex, std::move(*child), in_fd, out_fd, limits, clock));
  client.impl_->connect();
  return client;
}

// A caller-built request with an unsigned numeric id is awaited like our own, so
// read_until_response can find its answer; other ids are written without that.
Task<AcpResult<void>> AcpClient::write_ndjson(const json& message) {
  auto s = impl_;
  // A request written whole by the caller is answered like one of ours.
  if (rpc::classify(message) == rpc::MessageKind::Request && message["id"].is_number_unsigned())
    s->await_answer(message["id"].get<std::uint64_t>());
  co_return co_await s->write_message(message);
}

// The id is registered before the write so an answer that arrives at once is still delivered to
// the inbox.
Task<AcpResult<json>> AcpClient::send_request(std::string method, json params) {
  auto s = impl_;
  const std::uint64_t id = s->peer.take_id();
  json request = rpc::make_request(id, method, std::move(params));
  spdlog::debug("\xE2\x86\x92 {}", platform::dump(redact_secrets(request)));
  s->await_answer(id);
  // This timeout wraps write_message's own write limit, so whichever is shorter ends the write.
  auto written = co_await pa::timeout(s->clock, s->limits.request, s->write_message(request));
  // A failed or timed-out write leaves no answer to wait for, so the id is dropped from both
  // records.
  if (!written || !*written) s->forget(id);
  if (!written) co_return std::unexpected(AcpError::timed(AcpErrorKind::RequestTimeout, to_ns(s->limits.request)));
  if (!*written) co_return std::unexpected(written->error());
  // A second request limit covers the wait for the answer, so one request can take up to twice
  // limits.request in all.
  auto answer = co_await pa::timeout(s->clock, s->limits.request, read_until_response(id));
  if (!answer) {
    s->forget(id);
    co_return std::unexpected(AcpError::timed(AcpErrorKind::RequestTimeout, to_ns(s->limits.request)));
  }
  co_return std::move(*answer);
}

Task<AcpResult<void>> AcpClient::send_notification(std::string method, json params) {
  json note = rpc::make_notification(method, std::move(params));
  spdlog::debug("\xE2\x86\x92 (notification) {}", platform::dump(redact_secrets(note)));
  co_return co_await impl_->write_message(note);
}

// Drains the inbox until the answer to id or a Failure; activity, tool-call markers and other ids'
// answers are taken and discarded.
Task<AcpResult<json>> AcpClient::read_until_response(std::uint64_t id) {
  auto s = impl_;
  Impl::Reading reading(*s);
  s->await_answer(id);
  for (;;) {
    auto item = s->inbox_rx.try_recv();
    if (!item) {
      // closed is checked only when the inbox is empty, so answers queued before the pipe ended
      // are still returned.
      if (s->closed) co_return std::unexpected(*s->closed);
      co_await s->inbox_rx.wait_readable();
      continue;
    }
    if (auto* answer = std::get_if<turn::Answer>(&*item); answer && answer->id == id) {
      // An error answer from the agent becomes an AcpError through call_error.
      if (!answer->result) co_return std::unexpected(turn::call_error(answer->result.error()));
      co_return std::move(*answer->result);
    }
    if (auto* failure = std::get_if<turn::Failure>(&*item)) co_return std::unexpected(failure->error);
  }
}

Task<void> AcpClient::shutdown() {
  auto s = impl_;
  // Without a process id there is nothing left to kill.
  if (!s->child.id()) co_return;
  if (s->child.kill_group(SIGKILL)) s->child.kill(SIGKILL);
  // The wait is bounded by shutdown_wait; when it passes, the child is left behind with only a
  // warning.
  auto status = co_await pa::wait_exit(s->clock, s->child, s->limits.shutdown_wait);
  if (!status) {
    spdlog::warn("child did not exit within {} after SIGKILL \xE2\x80\x94 abandoning",
                 format_duration(to_ns(s->limits.shutdown_wait)));
  }
}

Task<AcpResult<json>> AcpClient::initialize() {
  auto result = co_await send_request("initialize", build_initialize_params());
  if (result) spdlog::debug("initialize response: {}", platform::dump(*result));
  co_return result;
}

Task<AcpResult<json>> AcpClient::authenticate(std::string method_id) {
  json params = json::object();
  params["methodId"] = method_id;
  co_return co_await send_request("authenticate", std::move(params));
}

Task<AcpResult<SessionNewResponse>> AcpClient::session_new_full(std::string cwd, std::vector<McpServer> servers,
                                                                std::optional<std::string> system_prompt) {
  auto result = co_await send_request("session/new", build_session_new_params(cwd, servers, system_prompt));
  if (!result) co_return std::unexpected(result.error());
  // The answer must be an object whose sessionId is a string; the whole answer is kept beside the
  // id.
  if (!result->is_object() || !result->contains("sessionId") || !(*result)["sessionId"].is_string())
    co_return std::unexpected(AcpError::protocol("session/new response missing sessionId"));
  SessionNewResponse out{(*result)["sessionId"].get<std::string>(), std::move(*result)};
  spdlog::info("session created: {}", out.session_id);
  co_return out;
}

Task<AcpResult<json>> AcpClient::session_set_config_option(std::string session_id, std::string config_id,
                                                           std::string value) {
  co_return co_await send_request("session/set_config_option",
                                  build_set_config_option_params(session_id, config_id, value));
}

Task<AcpResult<json>> AcpClient::session_set_model(std::string session_id, std::string model_id) {
  co_return co_await send_request("session/set_model", build_set_model_params(session_id, model_id));
}

// Logs each update by kind and returns true only for tool_call; a message without params.update is
// read as null, so its kind is "unknown".
bool AcpClient::Impl::on_session_update(const json& message) {
  static const json kNull;
  const json& update = message.is_object() && message.contains("params") && message["params"].is_object() &&
                               message["params"].contains("update")
                           ? message["params"]["update"]
                           : kNull;
  const std::string kind = text_or(update, "sessionUpdate", "unknown");
  if (kind == "plan") {
    spdlog::info("plan update received");
  } else if (kind == "tool_call") {
    spdlog::info("tool_call: {} ({})", loggable(text_or(update, "title", "unknown")),
                 text_or(update, "kind", "unknown"));
    return true;
  } else if (kind == "tool_call_update") {
    spdlog::info("tool_call_update: {} \xE2\x86\x92 {}", text_or(update, "toolCallId", "?"),
                 text_or(update, "status", "?"));
  } else if (kind == "keepalive") {
  } else if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    if (update.is_object() && update.contains("content") && update["content"].is_object() &&
        update["content"].contains("text") && update["content"]["text"].is_string()) {
      const auto& text = update["content"]["text"].get_ref<const std::string&>();
      if (kind == "agent_message_chunk") {
        // Message chunks go to info and thought chunks to debug, both through loggable.
        spdlog::info("{}", loggable(text));
      } else {
        spdlog::debug("{}", loggable(text));
      }
    }
  } else if (kind == "session_info_update") {
    const json* meta = update.is_object() && update.contains("_meta") ? &update["_meta"] : nullptr;
    const json* agent = meta && meta->is_object() && meta->contains("agent") ? &(*meta)["agent"] : nullptr;
    // A string activeRunId is stored and a null one clears it; any other value leaves the stored
    // id as it was. The stored id feeds the steer request's parameters.
    if (agent && agent->is_object() && agent->contains("activeRunId")) {
      const json& run = (*agent)["activeRunId"];
      if (run.is_string()) {
        state.active_run_id = run.get<std::string>();
        spdlog::debug("session_info_update: activeRunId={}", *state.active_run_id);
      } else if (run.is_null()) {
        state.active_run_id.reset();
        spdlog::debug("session_info_update: activeRunId cleared");
      }
    }
  } else if (kind == "available_commands_update") {
    std::vector<std::string> names;
    if (update.contains("availableCommands") && update["availableCommands"].is_array()) {
      for (const auto& c : update["availableCommands"])
        if (c.is_object() && c.contains("name") && c["name"].is_string()) names.push_back(c["name"].get<std::string>());
    }
    std::string joined;
    // Example: commands "a" and "b" log as "2 commands [a, b]".
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    spdlog::info("available_commands_update: {} commands [{}]", names.size(), joined);
  } else {
    spdlog::debug("session/update: {}", kind);
  }
  return false;
}

// Usage is recorded only when params parse and carry a usage block; the logged counts are the
// accumulated totals for the session.
void AcpClient::Impl::on_usage(const json& message) {
  if (!message.is_object() || !message.contains("params")) {
    spdlog::debug("session/usage: missing params");
    return;
  }
  auto note = parse_agent_session_update(message["params"]);
  if (!note) {
    spdlog::debug("session/usage: deserialization error: {}", note.error());
    return;
  }
  if (!note->usage) return;
  spdlog::debug("agent usage update session_id={} input={} output={}", note->session_id,
                note->usage->accumulated_input_tokens, note->usage->accumulated_output_tokens);
  usage.record(note->session_id, *note->usage);
}

Task<AcpResult<StopReason>> AcpClient::cancel_with_cleanup(std::string session_id) {
  auto s = impl_;
  // The deadline is taken out of the state, so a later call without a new prompt gets the
  // fallback.
  auto deadline = std::exchange(s->state.current_hard_deadline, std::nullopt);
  const auto fallback = pa::deadline_after(s->clock.now(), s->limits.cancel_grace);
  Clock::time_point cleanup;
  // The later of the hard deadline and now plus cancel_grace wins. Example: with a 5 s grace, a
  // deadline 20 s away is kept, while one 2 s away gives way to 5 s.
  if (!deadline) {
    spdlog::warn("cancel_with_cleanup called without current_hard_deadline \xE2\x80\x94 using {} fallback",
                 format_duration(to_ns(s->limits.cancel_grace)));
    cleanup = fallback;
  } else if (*deadline > fallback) {
    cleanup = *deadline;
  } else {
    spdlog::debug("original hard deadline expired or near-expired \xE2\x80\x94 using {} cleanup grace",
                  format_duration(to_ns(s->limits.cancel_grace)));
    cleanup = fallback;
  }
  co_return co_await cancel_with_cleanup_until(std::move(session_id), cleanup);
}

Task<AcpResult<void>> AcpClient::handle_permission_request(const json& message) {
  co_return co_await impl_->answer_permission(message);
}

Task<AcpResult<void>> AcpClient::Impl::answer_permission(const json& message) {
  auto self = shared_from_this();
  if (!message.is_object() || !message.contains("id"))
    co_return std::unexpected(AcpError::protocol("permission request missing id"));
  const json id = message["id"];
  // Recorded before an option is chosen: when choose_permission_option fails, the request stays
  // pending and unanswered, so cancel_with_cleanup_until answers it as cancelled.
  state.pending_permission_id = id;
  state.permission_answered = false;
  const json params = message.contains("params") ? message["params"] : json(nullptr);
  bool allow = false;
  if (params.is_object() && params.contains("options") && params["options"].is_array()) {
    spdlog::debug("session/request_permission id={}, {} options", platform::dump(id), params["options"].size());
    for (const auto& o : params["options"]) {
      // Only an option of kind allow_once counts as an approval; choose_permission_option picks
      // the option actually sent.
      if (o.is_object() && o.contains("kind") && o["kind"] == "allow_once") {
        allow = true;
        break;
      }
    }
    // Said before the fall-back is tried, so a request with neither kind of
    // option is reported too.
    if (!allow)
      spdlog::warn("no allow_once option found in permission request id={}, falling back to reject_once",
                   platform::dump(id));
  }
  auto option = choose_permission_option(params);
  if (!option) co_return std::unexpected(option.error());
  // Every approval is on record with what it approved.
  if (allow) {
    const json tool = params.is_object() && params.contains("toolCall") ? params["toolCall"] : json(nullptr);
    spdlog::info("auto-approving permission id={} for tool call \"{}\" with allow_once optionId={}", platform::dump(id),
                 loggable(text_or(tool, "title", "unknown")), *option);
  }
  // Counted as answered once queued: lines leave in order, so the agent sees
  // it before anything written later, and a cancel must not answer twice.
  // Should the write fail, the request is pending again.
  state.permission_answered = true;
  state.pending_permission_id.reset();
  // The reply carries the request's original id, copied above so it is still valid after the
  // message is gone.
  auto w = co_await write_message(permission_response_selected(id, *option));
  if (!w) {
    state.pending_permission_id = id;
    state.permission_answered = false;
    co_return std::unexpected(w.error());
  }
  co_return AcpResult<void>{};
}

bool AcpClient::handle_session_update(const json& message) { return impl_->on_session_update(message); }

void AcpClient::handle_agent_usage_update(const json& message) { impl_->on_usage(message); }

Task<AcpResult<StopReason>> AcpClient::session_prompt_blocks_with_idle_timeout(std::string session_id,
                                                                               std::vector<std::string> blocks,
                                                                               Clock::duration idle_limit,
                                                                               Clock::duration hard_limit) {
  auto s = impl_;
  json params = build_prompt_params(session_id, blocks);
  // The hard deadline and the request id are stored before the write so a cancel during the turn
  // can find them.
  const auto hard_deadline = pa::deadline_after(s->clock.now(), hard_limit);
  s->state.current_hard_deadline = hard_deadline;
  // Starts this session's usage accounting for the new turn.
  s->usage.begin_turn(session_id);
  const std::uint64_t id = s->peer.take_id();
  s->state.in_flight_prompt_id = id;
  json request = rpc::make_request(id, "session/prompt", std::move(params));
  spdlog::debug("\xE2\x86\x92 {}", platform::dump(redact_secrets(request)));
  s->await_answer(id);
  auto w = co_await s->write_message(request);
  // A failed write clears everything set up for the turn, so prompt_in_flight reports false.
  if (!w) {
    s->forget(id);
    s->state.in_flight_prompt_id.reset();
    s->state.current_hard_deadline.reset();
    co_return std::unexpected(w.error());
  }
  auto result = co_await read_until_response_with_idle_timeout(session_id, id, idle_limit, hard_deadline, hard_limit);
  if (result) {
    s->state.in_flight_prompt_id.reset();
    s->state.current_hard_deadline.reset();
    co_return parse_stop_reason(*result);
  }
  const auto kind = result.error().kind;
  // After an idle or hard timeout the prompt id and deadline are kept, because cancel_with_cleanup
  // needs the in-flight prompt id and uses that deadline for its cleanup.
  if (kind != AcpErrorKind::IdleTimeout && kind != AcpErrorKind::HardTimeout) {
    s->state.in_flight_prompt_id.reset();
    s->state.current_hard_deadline.reset();
  }
  co_return std::unexpected(result.error());
}

Task<AcpResult<json>> AcpClient::read_until_response_with_idle_timeout(std::string session_id, std::uint64_t id,
                                                                       Clock::duration idle_limit,
                                                                       Clock::time_point hard_deadline,
                                                                       Clock::duration hard_limit) {
  using namespace asio::experimental::awaitable_operators;
  auto s = impl_;
  // Taken for this loop only: dropping it on the way out discards queued
  // requests, whose reply channels then close without an answer.
  std::optional<SteerReceiver> steer_rx = std::exchange(s->state.steer_rx, std::nullopt);
  // The steer request in hand or pending: its texts and where its answer goes.
  std::vector<std::string> steer_texts;
  std::optional<pa::OneshotSender<SteerAck>> steer_ack;
  std::optional<std::uint64_t> last_steer;  // the id of the last steer written

  Impl::Reading reading(*s);
  s->await_answer(id);
  // The turn loop holds the timing and steer decisions; this coroutine feeds it inputs and carries
  // out the actions it returns.
  turn::Loop loop(id, s->clock.now(), idle_limit, hard_deadline, hard_limit);
  std::optional<AcpResult<json>> outcome;

  // Performs the loop's actions; a steer write feeds its outcome back in.
  std::vector<turn::Action> actions;
  // Runs actions in batches: a steer write feeds SteerWritten or SteerWriteFailed back into the
  // loop, whose new actions are appended and run in turn.
  auto perform = [&]() -> Task<void> {
    while (!actions.empty()) {
      auto batch = std::exchange(actions, {});
      for (auto& action : batch) {
        if (auto* ack = std::get_if<turn::AckSteer>(&action)) {
          // The steer requester is answered once; later AckSteer actions find no sender.
          if (steer_ack) steer_ack->send(ack->ack);
          steer_ack.reset();
        } else if (auto* renew = std::get_if<turn::RenewHardDeadline>(&action)) {
          s->state.current_hard_deadline = renew->deadline;
        } else if (auto* finish = std::get_if<turn::Finish>(&action)) {
          outcome = std::move(finish->result);
        } else if (std::holds_alternative<turn::WriteSteer>(action)) {
          const std::uint64_t steer_id = s->peer.take_id();
          // The steer carries the active run id, or an empty string when none was reported.
          json request = rpc::make_request(steer_id, "session/steer",
                                           build_steer_params(session_id, s->state.active_run_id.value_or(""),
                                                              steer_texts));
          spdlog::debug("\xE2\x86\x92 {}", platform::dump(redact_secrets(request)));
          s->await_answer(steer_id);
          auto w = co_await s->write_message(request);
          turn::Input fed = turn::SteerWritten{steer_id};
          // Recorded even when the write fails, though the failed id is then forgotten and no
          // longer in awaited.
          last_steer = steer_id;
          if (!w) {
            s->forget(steer_id);
            fed = turn::SteerWriteFailed{w.error().message()};
          }
          for (auto& a : loop.step(fed, s->clock.now())) actions.push_back(std::move(a));
        }
      }
    }
  };

  while (!outcome) {
    // The deadline first, so a steady stream of messages cannot outrun it.
    actions = loop.step(turn::Tick{}, s->clock.now());
    co_await perform();
    if (outcome) break;

    // (a) what the agent sent, (b) a steer request, (c) the end of output.
    std::optional<turn::Input> input;
    // Queued agent input comes first; a steer request is taken only when the inbox is empty and
    // the loop accepts steering.
    if (auto item = s->inbox_rx.try_recv()) {
      input = std::move(*item);
    } else if (steer_rx && loop.takes_steer()) {
      auto request = steer_rx->try_recv();
      if (request) {
        steer_texts = std::move(request->texts);
        steer_ack = std::move(request->ack);
        input = turn::SteerAsked{s->state.active_run_id.has_value()};
      } else if (request.error() == pa::TryRecvError::Disconnected) {
        steer_rx.reset();  // a closed receiver disables this branch for the rest of the loop
        continue;
      }
    }
    // The closed pipe is reported only when nothing is queued, so earlier answers are handled
    // first.
    if (!input && s->closed) input = turn::Failure{*s->closed};
    if (input) {
      actions = loop.step(*input, s->clock.now());
      co_await perform();
      continue;
    }

    // Wait for input, a steer request or the deadline; nothing is taken by
    // the wait itself, so whichever wins, no input is lost.
    if (steer_rx && loop.takes_steer()) {
      co_await (s->inbox_rx.wait_readable() || steer_rx->wait_readable() || s->clock.wait_until(loop.wake_at()));
    } else {
      co_await (s->inbox_rx.wait_readable() || s->clock.wait_until(loop.wake_at()));
    }
  }
  // A steer left without an answer goes with the loop.
  if (last_steer && s->awaited.contains(*last_steer)) s->forget(*last_steer);
  co_return std::move(*outcome);
}

Task<AcpResult<StopReason>> AcpClient::cancel_with_cleanup_until(std::string session_id, Clock::time_point deadline) {
  auto s = impl_;
  // The prompt id is taken out first, so a second cancel for the same turn returns the protocol
  // error.
  auto prompt_id = std::exchange(s->state.in_flight_prompt_id, std::nullopt);
  if (!prompt_id) co_return std::unexpected(AcpError::protocol("cancel_with_cleanup called with no in-flight prompt"));
  if (s->state.pending_permission_id) {
    // A permission already answered is not answered again, but its pending record is cleared
    // either way.
    if (!s->state.permission_answered) {
      auto w = co_await s->write_message(permission_response_cancelled(*s->state.pending_permission_id));
      if (!w) co_return std::unexpected(w.error());
      spdlog::debug("responded cancelled to pending permission id={}", platform::dump(*s->state.pending_permission_id));
    }
    s->state.pending_permission_id.reset();
  }
  // The cancel notification follows any permission reply, so the agent sees them in that order.
  auto n = co_await send_notification("session/cancel", build_cancel_params(session_id));
  if (!n) co_return std::unexpected(n.error());
  spdlog::info("sent session/cancel for {}", session_id);
  const auto now = s->clock.now();
  // Example: a deadline 3 s ahead gives a 3 s hard limit; one already passed gives zero.
  const auto remaining = deadline > now ? deadline - now : Clock::duration::zero();
  // Reads for the original prompt's answer, with cancel_idle as the idle limit in place of the
  // turn's own.
  auto result = co_await read_until_response_with_idle_timeout(session_id, *prompt_id, s->limits.cancel_idle,
                                                               deadline, remaining);
  if (!result) co_return std::unexpected(result.error());
  co_return parse_stop_reason(*result);
}

void AcpClient::set_observer(std::shared_ptr<ObserverSink> observer, std::optional<std::uint32_t> agent_index) {
  impl_->observer = std::move(observer);
  impl_->agent_index = agent_index;
}
void AcpClient::set_observer_context(ObserverContext context) { impl_->observer_context = std::move(context); }
const ObserverContext& AcpClient::observer_context() const { return impl_->observer_context; }
const std::shared_ptr<ObserverSink>& AcpClient::observer() const { return impl_->observer; }
std::optional<std::uint32_t> AcpClient::agent_index() const { return impl_->agent_index; }
void AcpClient::emit_observer(std::string_view kind, json payload) { impl_->emit(kind, std::move(payload)); }
void AcpClient::install_steer_rx(SteerReceiver rx) { impl_->state.steer_rx = std::move(rx); }
bool AcpClient::has_steer_rx() const { return impl_->state.steer_rx.has_value(); }
std::optional<SteerReceiver> AcpClient::take_steer_rx() { return std::exchange(impl_->state.steer_rx, std::nullopt); }
// Unlike take_steer_rx, which hands the receiver over open, this closes it.
void AcpClient::remove_steer_rx() {
  if (auto rx = std::exchange(impl_->state.steer_rx, std::nullopt)) rx->close();
}
bool AcpClient::prompt_in_flight() const { return impl_->state.in_flight_prompt_id.has_value(); }
void AcpClient::clear_hard_deadline() { impl_->state.current_hard_deadline.reset(); }
UsageTracker& AcpClient::usage() { return impl_->usage; }
std::optional<int> AcpClient::pid() const {
  auto id = impl_->child.id();
  if (!id) return std::nullopt;
  return static_cast<int>(*id);
}

namespace detail {
// Direct access to the client's state and peer for code in the detail namespace.
ClientState& ClientAccess::state(AcpClient& client) { return client.impl_->state; }
std::uint64_t ClientAccess::next_id(const AcpClient& client) { return client.impl_->peer.next_id(); }
}  // namespace detail

}  // namespace tessary_pruv_acp::acp
