#include "tessary_pruv_acp/acp/client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <set>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/ndjson.hpp"
#include "platform/async/process.hpp"
#include "platform/async/timeout.hpp"
#include "platform/jsonrpc.hpp"
#include "platform/process.hpp"

namespace tessary_pruv_acp::acp {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace rpc = platform::jsonrpc;
using platform::json;

namespace {

bool id_equals(const json& id, std::uint64_t want) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() == want;
  if (id.is_number_integer()) {
    auto v = id.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == want;
  }
  return false;
}

bool is_response(const json& m) { return m.is_object() && m.contains("id") && !m.contains("method"); }

std::string text_or(const json& obj, const char* member, const char* fallback) {
  if (obj.is_object()) {
    auto it = obj.find(member);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Unicode white space, as the trimming of agent lines needs it (ASCII plus the
// multi-byte spaces a peer might send).
constexpr std::string_view kMultiByteSpaces[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

std::string_view trim_unicode(std::string_view s) {
  auto strip_front = [](std::string_view& v) {
    for (;;) {
      if (v.empty()) return;
      unsigned char c = v[0];
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        v.remove_prefix(1);
        continue;
      }
      bool hit = false;
      for (auto m : kMultiByteSpaces) {
        if (v.starts_with(m)) {
          v.remove_prefix(m.size());
          hit = true;
          break;
        }
      }
      if (!hit) return;
    }
  };
  auto strip_back = [](std::string_view& v) {
    for (;;) {
      if (v.empty()) return;
      unsigned char c = v.back();
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        v.remove_suffix(1);
        continue;
      }
      bool hit = false;
      for (auto m : kMultiByteSpaces) {
        if (v.ends_with(m)) {
          v.remove_suffix(m.size());
          hit = true;
          break;
        }
      }
      if (!hit) return;
    }
  };
  strip_front(s);
  strip_back(s);
  return s;
}

// Free text of the agent as it may be logged: a secret key the agent prints
// (it has one in its environment) is taken out, as from every logged line.
std::string loggable(std::string text) {
  if (!may_hold_secret_key(text)) return text;
  return redact_secrets(json(std::move(text))).get<std::string>();
}

std::chrono::nanoseconds to_ns(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

struct AcpClient::Impl {
  Impl(const pa::Executor& ex, platform::process::Child c, int in_fd, int out_fd, AcpLimits l)
      : child(std::move(c)), writer(ex, in_fd), reader(ex, out_fd, l.max_line), limits(l) {}

  platform::process::Child child;
  pa::LineWriter writer;
  pa::LineReader reader;
  AcpLimits limits;
  UsageTracker usage;
  ObserverContext observer_context;
  std::optional<std::uint32_t> agent_index;
  std::shared_ptr<ObserverSink> observer;
  std::uint64_t next_id = 0;
  std::optional<std::uint64_t> in_flight_prompt_id;
  std::optional<Clock::time_point> current_hard_deadline;
  std::optional<std::string> active_run_id;
  std::optional<json> pending_permission_id;
  bool permission_answered = false;
  std::optional<SteerReceiver> steer_rx;

  void emit(std::string_view kind, json payload) {
    if (observer) observer->emit(kind, agent_index, observer_context, std::move(payload));
  }

  // The next agent message that is ready, without waiting: blank lines are
  // skipped, lines that are not JSON are reported and skipped. nullopt when
  // more input is needed.
  std::optional<AcpResult<json>> take_message() {
    for (;;) {
      auto item = reader.try_next();
      if (!item) return std::nullopt;
      if (!*item) {
        switch (item->error().kind) {
          case rpc::LineErrorKind::Eof: return std::unexpected(AcpError::agent_exited());
          case rpc::LineErrorKind::TooLong:
            return std::unexpected(AcpError::protocol("agent stdout line exceeded 10MB limit"));
          case rpc::LineErrorKind::InvalidUtf8:
            return std::unexpected(AcpError::io("stream did not contain valid UTF-8"));
          case rpc::LineErrorKind::Io: return std::unexpected(AcpError::io(item->error().io.message()));
        }
      }
      const std::string_view line = trim_unicode(**item);
      if (line.empty()) continue;
      auto parsed = platform::parse(line);
      if (!parsed) {
        spdlog::debug("\xE2\x86\x90 <{} bytes that are not JSON>", line.size());
        // The reader's text quotes the token it stopped in, which may be the
        // start of a secret key: it is redacted like the line itself.
        const json reader_error = redact_secrets(json(parsed.error()));
        if (observer) {
          json payload = json::object();
          payload["line"] = redact_secrets(json(std::string(line)));
          payload["error"] = reader_error;
          emit("acp_parse_error", std::move(payload));
        }
        spdlog::warn("failed to parse line as JSON: {} \xE2\x80\x94 skipping",
                     reader_error.get_ref<const std::string&>());
        continue;
      }
      // Logged after parsing so that secrets can be taken out first.
      if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("\xE2\x86\x90 {}", platform::dump(redact_secrets(*parsed)));
      emit("acp_read", redact_secrets(*parsed));
      return std::move(*parsed);
    }
  }
};

AcpClient::AcpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AcpClient::AcpClient(AcpClient&&) noexcept = default;
AcpClient& AcpClient::operator=(AcpClient&&) noexcept = default;
AcpClient::~AcpClient() = default;  // the child's owner kills the group

AcpResult<AcpClient> AcpClient::spawn(const pa::Executor& ex, const std::string& command,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& env,
                                      AcpLimits limits) {
  platform::process::ignore_sigpipe();
  platform::process::SpawnOptions opts;
  opts.program = command;
  opts.args = args;
  auto environment = platform::process::current_environment();
  for (const auto& [name, value] : env) {
    auto it = std::find_if(environment.begin(), environment.end(),
                           [&](const auto& kv) { return kv.first == name; });
    if (it == environment.end()) {
      environment.emplace_back(name, value);
    } else if (!rpc::is_valid_utf8(it->second)) {
      it->second = value;
    }
  }
  opts.env = std::move(environment);
  opts.stdin_mode = platform::process::Stdio::Pipe;
  opts.stdout_mode = platform::process::Stdio::Pipe;
  opts.stderr_mode = platform::process::Stdio::Inherit;
  opts.new_process_group = true;

  auto child = platform::process::Child::spawn(opts);
  if (!child) return std::unexpected(AcpError::io(child.error().message()));
  const int in_fd = child->take_stdin();
  if (in_fd < 0) return std::unexpected(AcpError::protocol("failed to open agent stdin"));
  const int out_fd = child->take_stdout();
  if (out_fd < 0) {
    ::close(in_fd);
    return std::unexpected(AcpError::protocol("failed to open agent stdout"));
  }
  return AcpClient(std::make_unique<Impl>(ex, std::move(*child), in_fd, out_fd, limits));
}

Task<AcpResult<void>> AcpClient::write_ndjson(const json& message) {
  auto& s = *impl_;
  std::string text = platform::dump(message);
  auto written = co_await pa::timeout(s.limits.write, s.writer.write_line(std::move(text)));
  if (!written) co_return std::unexpected(AcpError::timed(AcpErrorKind::WriteTimeout, to_ns(s.limits.write)));
  if (*written) co_return std::unexpected(AcpError::io(written->message()));
  s.emit("acp_write", redact_secrets(message));
  co_return AcpResult<void>{};
}

Task<AcpResult<json>> AcpClient::send_request(std::string method, json params) {
  auto& s = *impl_;
  const std::uint64_t id = s.next_id++;
  json request = rpc::make_request(id, method, std::move(params));
  spdlog::debug("\xE2\x86\x92 {}", platform::dump(redact_secrets(request)));
  auto written = co_await pa::timeout(s.limits.request, write_ndjson(request));
  if (!written) co_return std::unexpected(AcpError::timed(AcpErrorKind::RequestTimeout, to_ns(s.limits.request)));
  if (!*written) co_return std::unexpected(written->error());
  auto answer = co_await pa::timeout(s.limits.request, read_until_response(id));
  if (!answer) co_return std::unexpected(AcpError::timed(AcpErrorKind::RequestTimeout, to_ns(s.limits.request)));
  co_return std::move(*answer);
}

Task<AcpResult<void>> AcpClient::send_notification(std::string method, json params) {
  json note = rpc::make_notification(method, std::move(params));
  spdlog::debug("\xE2\x86\x92 (notification) {}", platform::dump(redact_secrets(note)));
  co_return co_await write_ndjson(note);
}

Task<AcpResult<json>> AcpClient::read_until_response(std::uint64_t id) {
  auto& s = *impl_;
  for (;;) {
    while (auto next = s.take_message()) {
      if (!*next) co_return std::unexpected(next->error());
      json& m = **next;
      if (is_response(m) && id_equals(m["id"], id)) {
        if (m.contains("error")) co_return std::unexpected(agent_error_from_json(m["error"]));
        co_return m.contains("result") ? m["result"] : json(nullptr);
      }
      auto method = m.is_object() ? m.find("method") : m.end();
      if (!m.is_object() || method == m.end() || !method->is_string()) continue;
      const std::string name = method->get<std::string>();
      if (name == "session/request_permission") {
        auto r = co_await handle_permission_request(m);
        if (!r) co_return std::unexpected(r.error());
      } else if (name == "session/update") {
        handle_session_update(m);
      } else if (name == "session/usage") {
        handle_agent_usage_update(m);
      } else {
        if (m.contains("id")) {
          auto w = co_await write_ndjson(rpc::make_error(m["id"], rpc::kMethodNotFound, "Method not found: " + name));
          if (!w) co_return std::unexpected(w.error());
        }
        spdlog::debug("ignoring unknown method: {}", name);
      }
    }
    co_await s.reader.fill();
  }
}

Task<void> AcpClient::shutdown() {
  auto& s = *impl_;
  if (!s.child.id()) co_return;
  if (s.child.kill_group(SIGKILL)) s.child.kill(SIGKILL);
  auto status = co_await pa::wait_exit(s.child, s.limits.shutdown_wait);
  if (!status) {
    spdlog::warn("child did not exit within {} after SIGKILL \xE2\x80\x94 abandoning",
                 format_duration(to_ns(s.limits.shutdown_wait)));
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

Task<AcpResult<void>> AcpClient::handle_permission_request(const json& message) {
  auto& s = *impl_;
  if (!message.is_object() || !message.contains("id"))
    co_return std::unexpected(AcpError::protocol("permission request missing id"));
  const json id = message["id"];
  s.pending_permission_id = id;
  s.permission_answered = false;
  const json params = message.contains("params") ? message["params"] : json(nullptr);
  bool allow = false;
  if (params.is_object() && params.contains("options") && params["options"].is_array()) {
    spdlog::debug("session/request_permission id={}, {} options", platform::dump(id), params["options"].size());
    for (const auto& o : params["options"]) {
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
  if (allow)
    spdlog::info("auto-approving permission id={} with allow_once optionId={}", platform::dump(id), *option);
  auto w = co_await write_ndjson(permission_response_selected(id, *option));
  if (!w) co_return std::unexpected(w.error());
  s.permission_answered = true;
  s.pending_permission_id.reset();
  co_return AcpResult<void>{};
}

bool AcpClient::handle_session_update(const json& message) {
  auto& s = *impl_;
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
        spdlog::info("{}", loggable(text));
      } else {
        spdlog::debug("{}", loggable(text));
      }
    }
  } else if (kind == "session_info_update") {
    const json* meta = update.is_object() && update.contains("_meta") ? &update["_meta"] : nullptr;
    const json* agent = meta && meta->is_object() && meta->contains("agent") ? &(*meta)["agent"] : nullptr;
    if (agent && agent->is_object() && agent->contains("activeRunId")) {
      const json& run = (*agent)["activeRunId"];
      if (run.is_string()) {
        s.active_run_id = run.get<std::string>();
        spdlog::debug("session_info_update: activeRunId={}", *s.active_run_id);
      } else if (run.is_null()) {
        s.active_run_id.reset();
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
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    spdlog::info("available_commands_update: {} commands [{}]", names.size(), joined);
  } else {
    spdlog::debug("session/update: {}", kind);
  }
  return false;
}

void AcpClient::handle_agent_usage_update(const json& message) {
  auto& s = *impl_;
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
  s.usage.record(note->session_id, *note->usage);
}

Task<AcpResult<StopReason>> AcpClient::session_prompt_blocks_with_idle_timeout(std::string session_id,
                                                                               std::vector<std::string> blocks,
                                                                               Clock::duration idle_limit,
                                                                               Clock::duration hard_limit) {
  auto& s = *impl_;
  json params = build_prompt_params(session_id, blocks);
  const auto hard_deadline = Clock::now() + hard_limit;
  s.current_hard_deadline = hard_deadline;
  s.usage.begin_turn(session_id);
  const std::uint64_t id = s.next_id++;
  s.in_flight_prompt_id = id;
  json request = rpc::make_request(id, "session/prompt", std::move(params));
  spdlog::debug("\xE2\x86\x92 {}", platform::dump(redact_secrets(request)));
  auto w = co_await write_ndjson(request);
  if (!w) {
    s.in_flight_prompt_id.reset();
    s.current_hard_deadline.reset();
    co_return std::unexpected(w.error());
  }
  auto result = co_await read_until_response_with_idle_timeout(session_id, id, idle_limit, hard_deadline, hard_limit);
  if (result) {
    s.in_flight_prompt_id.reset();
    s.current_hard_deadline.reset();
    co_return parse_stop_reason(*result);
  }
  const auto kind = result.error().kind;
  if (kind != AcpErrorKind::IdleTimeout && kind != AcpErrorKind::HardTimeout) {
    s.in_flight_prompt_id.reset();
    s.current_hard_deadline.reset();
  }
  co_return std::unexpected(result.error());
}

Task<AcpResult<json>> AcpClient::read_until_response_with_idle_timeout(std::string session_id, std::uint64_t id,
                                                                       Clock::duration idle_limit,
                                                                       Clock::time_point hard_deadline,
                                                                       Clock::duration hard_limit) {
  using namespace asio::experimental::awaitable_operators;
  auto& s = *impl_;
  // Taken for this loop only: dropping it on the way out discards queued
  // requests, whose reply channels then close without an answer.
  std::optional<SteerReceiver> steer_rx = std::move(s.steer_rx);
  s.steer_rx.reset();
  struct Pending {
    std::uint64_t id;
    pa::OneshotSender<SteerAck> ack;
  };
  std::optional<Pending> pending;
  auto answer_pending_neutral = [&] {
    if (pending) {
      pending->ack.send(SteerAck::neutral());
      pending.reset();
    }
  };

  auto now = Clock::now();
  auto idle_deadline = now + idle_limit;
  auto last_activity = now;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    const bool hard_first = hard_deadline <= idle_deadline;
    const auto current = hard_first ? hard_deadline : idle_deadline;
    now = Clock::now();
    if (now >= current) {
      answer_pending_neutral();
      if (hard_first) {
        const auto silence = now > last_activity ? now - last_activity : Clock::duration::zero();
        spdlog::warn("hard turn timeout exceeded (silence {})", format_duration(to_ns(silence)));
        co_return std::unexpected(AcpError::timed(AcpErrorKind::HardTimeout, to_ns(silence)));
      }
      spdlog::warn("idle timeout ({}) \xE2\x80\x94 no agent activity", format_duration(to_ns(idle_limit)));
      co_return std::unexpected(AcpError::timed(AcpErrorKind::IdleTimeout, to_ns(idle_limit)));
    }

    // (a) a line that is ready always wins.
    if (auto next = s.take_message()) {
      if (!*next) {
        answer_pending_neutral();
        co_return std::unexpected(next->error());
      }
      json& m = **next;
      now = Clock::now();
      idle_deadline = now + idle_limit;
      last_activity = now;

      if (is_response(m) && pending && id_equals(m["id"], pending->id)) {
        auto p = std::move(*pending);
        pending.reset();
        if (!m.contains("error")) {
          const auto renewed = now + hard_limit;
          if (renewed > hard_deadline) {
            hard_deadline = renewed;
            s.current_hard_deadline = renewed;
            spdlog::info("steer success: renewed hard deadline ({} from now)", format_duration(to_ns(hard_limit)));
          }
          p.ack.send(SteerAck::success());
        } else {
          const json& err = m["error"];
          std::int64_t code = -1;
          if (err.is_object() && err.contains("code")) {
            const json& c = err["code"];
            if (c.is_number_integer() && !c.is_number_unsigned()) {
              code = c.get<std::int64_t>();
            } else if (c.is_number_unsigned() &&
                       c.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              code = static_cast<std::int64_t>(c.get<std::uint64_t>());
            }
          }
          p.ack.send(SteerAck::err(SteerError{SteerError::Kind::AgentError, code, platform::dump(err)}));
        }
        continue;
      }
      if (is_response(m) && id_equals(m["id"], id)) {
        answer_pending_neutral();
        if (m.contains("error")) co_return std::unexpected(agent_error_from_json(m["error"]));
        co_return m.contains("result") ? m["result"] : json(nullptr);
      }
      auto method = m.is_object() ? m.find("method") : m.end();
      if (!m.is_object() || method == m.end() || !method->is_string()) continue;
      const std::string name = method->get<std::string>();
      if (name == "session/request_permission") {
        auto r = co_await handle_permission_request(m);
        if (!r) {
          answer_pending_neutral();
          co_return std::unexpected(r.error());
        }
      } else if (name == "session/update") {
        if (handle_session_update(m)) {
          idle_deadline = Clock::now() + idle_limit;
          spdlog::debug("idle clock reset: tool call started");
        }
      } else if (name == "session/usage") {
        handle_agent_usage_update(m);
      } else {
        if (m.contains("id")) {
          auto w = co_await write_ndjson(rpc::make_error(m["id"], rpc::kMethodNotFound, "Method not found: " + name));
          if (!w) {
            answer_pending_neutral();
            co_return std::unexpected(w.error());
          }
        }
        spdlog::debug("ignoring unknown method: {}", name);
      }
      continue;
    }

    // (b) a steer request, one at a time.
    const bool steer_enabled = steer_rx && !pending;
    if (steer_enabled) {
      auto req = steer_rx->try_recv();
      if (req) {
        if (!s.active_run_id) {
          spdlog::warn(
              "agent-native steer: no active_run_id at write time (no session/update seen yet) \xE2\x80\x94 "
              "falling back to cancel+merge");
          req->ack.send(SteerAck::err(SteerError{SteerError::Kind::ExpectedRunIdMissing, 0, {}}));
          continue;
        }
        const std::uint64_t steer_id = s.next_id++;
        json request = rpc::make_request(steer_id, "session/steer",
                                         build_steer_params(session_id, *s.active_run_id, req->texts));
        spdlog::debug("\xE2\x86\x92 {}", platform::dump(redact_secrets(request)));
        auto w = co_await write_ndjson(request);
        if (w) {
          pending = Pending{steer_id, std::move(req->ack)};
        } else {
          spdlog::warn("agent-native steer write failed: {} \xE2\x80\x94 releasing withheld event", w.error().message());
          req->ack.send(SteerAck::err(SteerError{SteerError::Kind::Transport, 0, w.error().message()}));
        }
        continue;
      }
      if (req.error() == pa::TryRecvError::Disconnected) {
        steer_rx.reset();  // a closed receiver disables this branch for the rest of the loop
        continue;
      }
    }

    // (c) wait for input, a steer request or the deadline; nothing is taken
    // by the wait itself, so whichever wins, no input is lost.
    timer.expires_at(current);
    if (steer_enabled && steer_rx) {
      co_await (s.reader.fill() || steer_rx->wait_readable() || timer.async_wait(asio::use_awaitable));
    } else {
      co_await (s.reader.fill() || timer.async_wait(asio::use_awaitable));
    }
  }
}

Task<AcpResult<StopReason>> AcpClient::cancel_with_cleanup(std::string session_id) {
  auto& s = *impl_;
  auto deadline = std::exchange(s.current_hard_deadline, std::nullopt);
  const auto fallback = Clock::now() + s.limits.cancel_grace;
  Clock::time_point cleanup;
  if (!deadline) {
    spdlog::warn("cancel_with_cleanup called without current_hard_deadline \xE2\x80\x94 using {} fallback",
                 format_duration(to_ns(s.limits.cancel_grace)));
    cleanup = fallback;
  } else if (*deadline > fallback) {
    cleanup = *deadline;
  } else {
    spdlog::debug("original hard deadline expired or near-expired \xE2\x80\x94 using {} cleanup grace",
                  format_duration(to_ns(s.limits.cancel_grace)));
    cleanup = fallback;
  }
  co_return co_await cancel_with_cleanup_until(std::move(session_id), cleanup);
}

Task<AcpResult<StopReason>> AcpClient::cancel_with_cleanup_until(std::string session_id, Clock::time_point deadline) {
  auto& s = *impl_;
  auto prompt_id = std::exchange(s.in_flight_prompt_id, std::nullopt);
  if (!prompt_id) co_return std::unexpected(AcpError::protocol("cancel_with_cleanup called with no in-flight prompt"));
  if (s.pending_permission_id) {
    if (!s.permission_answered) {
      auto w = co_await write_ndjson(permission_response_cancelled(*s.pending_permission_id));
      if (!w) co_return std::unexpected(w.error());
      spdlog::debug("responded cancelled to pending permission id={}", platform::dump(*s.pending_permission_id));
    }
    s.pending_permission_id.reset();
  }
  auto n = co_await send_notification("session/cancel", build_cancel_params(session_id));
  if (!n) co_return std::unexpected(n.error());
  spdlog::info("sent session/cancel for {}", session_id);
  const auto now = Clock::now();
  const auto remaining = deadline > now ? deadline - now : Clock::duration::zero();
  auto result = co_await read_until_response_with_idle_timeout(session_id, *prompt_id, s.limits.cancel_idle,
                                                               deadline, remaining);
  if (!result) co_return std::unexpected(result.error());
  co_return parse_stop_reason(*result);
}

void AcpClient::set_observer(std::shared_ptr<ObserverSink> observer, std::optional<std::uint32_t> agent_index) {
  impl_->observer = std::move(observer);
  impl_->agent_index = agent_index;
}
void AcpClient::set_observer_context(ObserverContext context) { impl_->observer_context = std::move(context); }
void AcpClient::install_steer_rx(SteerReceiver rx) { impl_->steer_rx = std::move(rx); }
bool AcpClient::has_steer_rx() const { return impl_->steer_rx.has_value(); }
UsageTracker& AcpClient::usage() { return impl_->usage; }
std::uint64_t AcpClient::next_id() const { return impl_->next_id; }
std::optional<std::uint64_t> AcpClient::in_flight_prompt_id() const { return impl_->in_flight_prompt_id; }
std::optional<Clock::time_point> AcpClient::current_hard_deadline() const { return impl_->current_hard_deadline; }
const std::optional<std::string>& AcpClient::active_run_id() const { return impl_->active_run_id; }
const std::optional<json>& AcpClient::pending_permission_id() const { return impl_->pending_permission_id; }
bool AcpClient::permission_answered() const { return impl_->permission_answered; }
std::optional<int> AcpClient::pid() const {
  auto id = impl_->child.id();
  if (!id) return std::nullopt;
  return static_cast<int>(*id);
}
const AcpLimits& AcpClient::limits() const { return impl_->limits; }

}  // namespace tessary_pruv_acp::acp
