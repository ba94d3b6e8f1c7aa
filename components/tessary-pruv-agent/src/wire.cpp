/*
 * Builds the JSON-RPC 2.0 messages the agent sends, sorts incoming JSON values into requests,
 * notifications, responses and invalid messages, and frames both directions as newline-ended
 * lines. Messages to send go into an outbox. writer_task drains the outbox receiver, serializes
 * each message, adds a '\n' and writes the line: with plain blocking writes when the descriptor is
 * a regular file, and with asio async writes otherwise. On input, FrameReader collects bytes until
 * a newline, enforces a maximum line length, strips one trailing CR and checks UTF-8. Most session
 * helpers build on session_update; extra data goes through session_update_with_meta, which nests
 * it under update._meta.agent.
 */
#include "tessary_pruv_agent/wire.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace tessary_pruv_agent::wire {
namespace {

// Every outgoing message is stamped with this value, and classify requires an exact string match
// with it. A numeric 2.0 or "2" is therefore Invalid.
constexpr std::string_view kVersion = "2.0";

// Writes all of `bytes` to a descriptor that epoll cannot watch (a regular
// file); such writes do not block for long.
bool write_blocking(int fd, std::string_view bytes) {
  // ::write may accept only part of the buffer, so the loop drops what was written and retries
  // with the rest. For example, 10 of 25 bytes written leaves 15 for the next call.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or any error other than EINTR ends the attempt. writer_task treats that as
    // a failed line.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// If fstat fails, the descriptor counts as not regular and takes the asio path.
bool is_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

WireMsg ok(json id, json result) {
  return json{{"id", std::move(id)}, {"jsonrpc", kVersion}, {"result", std::move(result)}};
}

// The id may be JSON null, which is what classify supplies when an invalid message carried no id.
WireMsg err(json id, std::int32_t code, std::string message) {
  return json{{"error", {{"code", code}, {"message", std::move(message)}}},
              {"id", std::move(id)},
              {"jsonrpc", kVersion}};
}

WireMsg session_update(std::string session_id, json update) {
  return json{{"jsonrpc", kVersion},
              {"method", "session/update"},
              {"params", {{"sessionId", std::move(session_id)}, {"update", std::move(update)}}}};
}

// Any existing "_meta" in the update is replaced, not merged, and the extra data sits one level
// down under "agent".
WireMsg session_update_with_meta(std::string session_id, json update, json meta) {
  update["_meta"] = json{{"agent", std::move(meta)}};
  return session_update(std::move(session_id), std::move(update));
}

// This has the same shape as session_update but uses the method "session/usage". It carries token
// accounting alongside the session/update stream.
WireMsg usage_update(std::string session_id, json update) {
  return json{{"jsonrpc", kVersion},
              {"method", "session/usage"},
              {"params", {{"sessionId", std::move(session_id)}, {"update", std::move(update)}}}};
}

// This is an info update whose only payload is the run id in _meta.agent.activeRunId.
WireMsg active_run(std::string session_id, std::string run_id) {
  return session_update_with_meta(std::move(session_id), json{{"sessionUpdate", "session_info_update"}},
                                  json{{"activeRunId", std::move(run_id)}});
}

// This reports that a steer message was queued for a run. The message and run ids are nested in
// _meta.agent.queuedSteer.
WireMsg queued_steer(std::string session_id, std::string message_id, std::string run_id) {
  return session_update_with_meta(
      std::move(session_id), json{{"sessionUpdate", "session_info_update"}},
      json{{"queuedSteer", {{"messageId", std::move(message_id)}, {"runId", std::move(run_id)}}}});
}

WireMsg keepalive(std::string session_id) {
  return session_update(std::move(session_id), json{{"sessionUpdate", "keepalive"}});
}

WireMsg message_chunk(std::string session_id, std::string text) {
  return session_update(std::move(session_id),
                        json{{"content", {{"text", std::move(text)}, {"type", "text"}}},
                             {"sessionUpdate", "agent_message_chunk"}});
}

WireMsg tool_call_announced(std::string session_id, std::string call_id, std::string title, json raw_input) {
  return session_update(std::move(session_id), json{{"kind", "other"},
                                                    {"rawInput", std::move(raw_input)},
                                                    {"sessionUpdate", "tool_call"},
                                                    {"status", "pending"},
                                                    {"title", std::move(title)},
                                                    {"toolCallId", std::move(call_id)}});
}

WireMsg tool_call_in_progress(std::string session_id, std::string call_id) {
  return session_update(std::move(session_id), json{{"sessionUpdate", "tool_call_update"},
                                                    {"status", "in_progress"},
                                                    {"toolCallId", std::move(call_id)}});
}

// The result text is wrapped twice: a "content" entry holding a text block, inside a one-element
// array. The status is "completed" even when the tool reported an error; the error flag travels
// separately in rawOutput.isError.
WireMsg tool_call_completed(std::string session_id, std::string call_id, const types::ToolResult& result) {
  json content = json::array({json{{"content", {{"text", result.text()}, {"type", "text"}}}, {"type", "content"}}});
  return session_update(std::move(session_id), json{{"content", std::move(content)},
                                                    {"rawOutput", {{"isError", result.is_error}}},
                                                    {"sessionUpdate", "tool_call_update"},
                                                    {"status", "completed"},
                                                    {"toolCallId", std::move(call_id)}});
}

// A failure carries only its error text in rawOutput and no content array.
WireMsg tool_call_failed(std::string session_id, std::string call_id, std::string error) {
  return session_update(std::move(session_id), json{{"rawOutput", {{"error", std::move(error)}}},
                                                    {"sessionUpdate", "tool_call_update"},
                                                    {"status", "failed"},
                                                    {"toolCallId", std::move(call_id)}});
}

WireMsg usage(std::string session_id, std::uint64_t input_tokens, std::uint64_t output_tokens, std::string model) {
  // The sum saturates instead of wrapping. With 30 input and 5 output tokens, used is 35. With
  // input UINT64_MAX-1 and output 5, input exceeds UINT64_MAX-5, so used becomes UINT64_MAX.
  // contextLimit is always sent as 0.
  const std::uint64_t used = input_tokens > UINT64_MAX - output_tokens ? UINT64_MAX : input_tokens + output_tokens;
  return usage_update(std::move(session_id), json{{"accumulatedInputTokens", input_tokens},
                                                  {"accumulatedOutputTokens", output_tokens},
                                                  {"contextLimit", 0},
                                                  {"model", std::move(model)},
                                                  {"sessionUpdate", "usage_update"},
                                                  {"used", used}});
}

// This is the text of one output line. writer_task adds the newline.
std::string serialize(const WireMsg& message) { return platform::dump(message); }

// Version is checked before anything else, and any id present is echoed in the Invalid result. A
// non-object value has no members, so an array becomes Invalid with a null id. With a valid
// version: method and id give a Request, method alone gives a Notification, id alone gives a
// Response, and neither gives Invalid. A missing params becomes JSON null. A Response keeps none
// of its content.
Incoming classify(const json& value) {
  const bool is_object = value.is_object();
  // The returned pointer refers into `value` and is only used while `value` is alive.
  auto member = [&](const char* name) -> const json* {
    if (!is_object) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  const json* version = member("jsonrpc");
  const json* id = member("id");
  if (version == nullptr || !version->is_string() || version->get_ref<const std::string&>() != kVersion) {
    return Invalid{id ? *id : json(nullptr), kInvalidRequest, "jsonrpc: missing or invalid version"};
  }
  const json* method = member("method");
  // A method that is not a string is treated as absent, so the message falls through to the
  // id-only or neither case.
  if (method != nullptr && !method->is_string()) method = nullptr;
  const json* params = member("params");
  json p = params ? *params : json(nullptr);
  if (method && id) return Request{*id, method->get<std::string>(), std::move(p)};
  if (method) return Notification{method->get<std::string>(), std::move(p)};
  if (id) return Response{};
  return Invalid{nullptr, kInvalidRequest, "jsonrpc: missing method and id"};
}

async::Task<void> send(Outbox& outbox, WireMsg message) {
  (void)co_await outbox.send(std::move(message));
}

// Returns true once the receiver yields no more messages. Returns false after the first line that
// could not be written in full. A regular file is written directly; any other descriptor is
// wrapped in an asio stream_descriptor, which closes it when destroyed. CloseFile closes the fd
// only in the regular-file case, so the descriptor is closed once on either path.
async::Task<bool> writer_task(OutboxReceiver receiver, int fd) {
  namespace asio = boost::asio;
  const bool regular = is_regular_file(fd);
  std::optional<asio::posix::stream_descriptor> stream;
  if (!regular) stream.emplace(co_await asio::this_coro::executor, fd);
  // The destructor runs on every exit from the coroutine, including the early co_return false.
  struct CloseFile {
    int fd;
    ~CloseFile() {
      if (fd >= 0) ::close(fd);
    }
  } close_file{regular ? fd : -1};
  // Each message becomes one line. The loop ends when recv yields an empty optional.
  while (auto message = co_await receiver.recv()) {
    std::string line = serialize(*message);
    line.push_back('\n');
    bool written;
    if (regular) {
      written = write_blocking(fd, line);
    } else {
      auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(line),
                                                asio::as_tuple(asio::use_awaitable));
      // The write succeeds only if asio reports no error and the whole line, newline included,
      // went out.
      written = !ec && n == line.size();
    }
    if (!written) {
      // The receiver is closed before giving up, so the outbox no longer has a live reader.
      receiver.close();
      co_return false;
    }
  }
  co_return true;
}

// Consumes `input` up to and including the first '\n', or all of it if there is none, and advances
// the view past what it took. The caller keeps calling with the remainder. It returns nullopt when
// the line is still incomplete, the line without its ending when complete, or an error. Example:
// frame_ holds "abc" and input is "de\nfg". Then n=3, "abc" plus "de\n" forms the frame, input
// becomes "fg", and the result is "abcde". The limit includes the newline: with max_ 5, "abcd\n"
// fits and "abcde\n" fails. On that error, neither input nor frame_ is changed.
std::optional<std::expected<std::string, std::string>> FrameReader::take(std::string_view& input) {
  auto lf = input.find('\n');
  std::size_t n = lf == std::string_view::npos ? input.size() : lf + 1;
  // The sum cannot overflow: the buffer never holds more than the limit.
  if (frame_.size() + n > max_) {
    return std::unexpected(fmt::format("io: line exceeds max ({} bytes)", max_));
  }
  frame_.append(input.substr(0, n));
  input.remove_prefix(n);
  if (lf == std::string_view::npos) return std::nullopt;

  // The moved-from string is cleared so the next frame starts empty.
  std::string line = std::move(frame_);
  frame_.clear();
  // This removes the '\n' that ended the frame.
  line.pop_back();
  // Only one CR is removed, so "a\r\r\n" yields "a\r".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The check runs on the finished line after the frame was consumed. A bad line is reported once,
  // and the next call starts on the following line.
  if (!platform::is_valid_utf8(line)) return std::unexpected("io: frame contains invalid UTF-8");
  return line;
}

// Used at end of input. It discards an unterminated tail and reports its size; for example, a
// trailing "abc" without '\n' returns 3.
std::size_t FrameReader::finish() {
  std::size_t dropped = frame_.size();
  frame_.clear();
  return dropped;
}

}  // namespace tessary_pruv_agent::wire
