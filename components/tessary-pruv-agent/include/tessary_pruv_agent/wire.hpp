#pragma once
// The ACP wire of the agent: newline-delimited JSON-RPC 2.0 on standard
// streams. Outgoing messages are built here as sorted JSON objects (the
// `json` type keeps members in ascending byte order at every level), queued on
// one bounded channel and written by a single writer task; incoming lines are
// framed with a byte cap and sorted into requests, notifications, responses
// and invalid messages.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/async/channel.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_agent/types.hpp"

namespace tessary_pruv_agent::wire {

using platform::json;
namespace async = platform::async;

// One complete outgoing message (a response or a notification object).
using WireMsg = json;
using Outbox = async::Sender<WireMsg>;
using OutboxReceiver = async::Receiver<WireMsg>;

inline constexpr std::size_t kOutboxCapacity = 64;

// Error codes on the wire.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kServerError = -32000;

WireMsg ok(json id, json result);
WireMsg err(json id, std::int32_t code, std::string message);
WireMsg session_update(std::string session_id, json update);
// Sets update["_meta"] to {"agent": meta}, replacing any "_meta" it had.
WireMsg session_update_with_meta(std::string session_id, json update, json meta);
WireMsg usage_update(std::string session_id, json update);

// The notifications the agent sends, one builder per kind.
WireMsg active_run(std::string session_id, std::string run_id);
WireMsg queued_steer(std::string session_id, std::string message_id, std::string run_id);
WireMsg keepalive(std::string session_id);
WireMsg message_chunk(std::string session_id, std::string text);
WireMsg tool_call_announced(std::string session_id, std::string call_id, std::string title, json raw_input);
WireMsg tool_call_in_progress(std::string session_id, std::string call_id);
// The result's text as the update's content, its error flag as "isError".
WireMsg tool_call_completed(std::string session_id, std::string call_id, const types::ToolResult& result);
WireMsg tool_call_failed(std::string session_id, std::string call_id, std::string error);
WireMsg usage(std::string session_id, std::uint64_t input_tokens, std::uint64_t output_tokens, std::string model);

// Compact text of a message, without the line feed.
std::string serialize(const WireMsg& message);

struct Request {
  json id;
  std::string method;
  json params;
};
struct Notification {
  std::string method;
  json params;
};
struct Response {};
struct Invalid {
  json id;
  std::int32_t code;
  std::string message;
};
using Incoming = std::variant<Request, Notification, Response, Invalid>;

Incoming classify(const json& value);

// Queues a message, waiting while the queue is full; a closed queue (the
// writer has ended) drops it silently.
async::Task<void> send(Outbox& outbox, WireMsg message);

// Takes messages from the queue and writes each one with a line feed to `fd`
// (which it owns and closes) until every sender is gone. Returns false when a write failed (the queue is
// then closed, so later messages are dropped at once), true otherwise.
async::Task<bool> writer_task(OutboxReceiver receiver, int fd);

// Frames of standard input: the bytes up to a line feed, at most `max_bytes`
// with the line feed counted. A final carriage return is removed.
class FrameReader {
 public:
  explicit FrameReader(std::uint64_t max_bytes) : max_(max_bytes) {}

  // Consumes bytes of `input` up to the end of the next frame. nullopt: all
  // of `input` was taken and the frame is not complete yet.
  std::optional<std::expected<std::string, std::string>> take(std::string_view& input);
  // End of input: the number of bytes of an unterminated frame, dropped.
  std::size_t finish();

 private:
  std::uint64_t max_;
  std::string frame_;
};

}  // namespace tessary_pruv_agent::wire
