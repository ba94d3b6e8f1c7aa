#pragma once
// A JSON-RPC 2.0 peer over a pair of newline-delimited byte streams (pipes, a
// child's standard streams, our own standard input and output). Both sides of
// the protocol at once: it sends requests and notifications and serves them.
//
// - One writer task drains a queue, so lines never interleave; callers only
//   queue and, when they care, wait for their line to be written.
// - One reader task frames lines (bounded by the line cap), parses them and
//   dispatches in arrival order: a response completes its pending request, a
//   notification runs its handler inline, a request starts its handler as a
//   task of its own (request handlers may run concurrently).
// - Requests we send get ids 0, 1, 2, ...; only a JSON number equal to the id
//   answers one. Abandoning a request (cancelling the coroutine that awaits
//   it) takes its id out of the table, so a late answer is dropped.
// - Lines are trimmed of Unicode white space; blank ones are skipped.
// - Malformed input never ends the peer: a line that is not JSON, is over the
//   cap or is not UTF-8 is reported through the fault hook and skipped; an
//   invalid message carrying a usable id is answered -32600; a request for a
//   method without a handler is answered -32601.
// - The end of the input (or a read failure) fails every pending request
//   with a Closed error; later requests fail at once.
//
// Messages are written as the platform's JSON conventions say (compact,
// members sorted by name, no ASCII escaping). A caller that needs a fixed
// member order hands over a serialised line instead.
//
// All members are called on the peer's executor (one io thread).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/core.hpp"
#include "platform/json.hpp"
#include "platform/jsonrpc.hpp"

namespace platform::jsonrpc {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// Why a request of ours got no result.
struct CallError {
  enum class Kind {
    Remote,  // the peer answered with an error object (`error`)
    Closed,  // the input ended (or failed) before the answer came
    Write,   // the request could not be written
    Failed,  // the owner failed every pending request (fail_pending)
  };
  Kind kind = Kind::Closed;
  json error;           // Remote: the `error` member exactly as received
  std::string message;  // the other kinds: what happened

  // Remote: `error.code` when it is an integer that fits, else kInternalError.
  std::int64_t code() const;
  // Remote: `error.message` when it is text, else the whole error as JSON;
  // the other kinds: `message`.
  std::string text() const;
};

using CallResult = std::expected<json, CallError>;
using Completion = std::function<void(CallResult)>;
using WriteDone = std::function<void(const std::optional<std::string>& error)>;

// What a request handler answers.
class Reply {
 public:
  Reply() : Reply(Kind::None, nullptr) {}  // the same as none()
  static Reply result(json value);
  static Reply error(std::int64_t code, std::string message, std::optional<json> data = std::nullopt);
  // A whole error object, written as given.
  static Reply error_object(json error);
  // No answer is written: the handler answered itself (respond()) or leaves
  // the request unanswered on purpose.
  static Reply none();

  bool is_none() const { return kind_ == Kind::None; }
  bool is_error() const { return kind_ == Kind::Error; }
  const json& value() const { return value_; }  // the result or the error object

 private:
  enum class Kind { Result, Error, None };
  Reply(Kind kind, json value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  json value_;
};

// The handlers get the whole message: `id`, `method`, `params` (absent when
// the peer sent none).
using RequestHandler = std::function<async::Task<Reply>(json message)>;
using NotificationHandler = std::function<void(const json& message)>;

// Input that was skipped.
struct Fault {
  enum class Kind {
    NotJson,      // `line` (trimmed) did not parse; `detail` is the reader's text
    TooLong,      // a line over the cap; its rest is skipped
    InvalidUtf8,  // a line that is not UTF-8
    Invalid,      // JSON that is no JSON-RPC message; `detail` says why
  };
  Kind kind;
  std::string line;
  std::string detail;
};

// Why the input ended.
struct CloseReason {
  bool eof = true;        // the other side closed its end
  std::string message;    // a read failure, when not eof
};

struct PeerOptions {
  std::size_t max_line = kDefaultMaxLine;
  std::string name = "jsonrpc";  // shown in log lines
  // Lines that cannot be parsed are logged at warning level; quiet peers
  // (an owner that reports them itself) log them at debug level.
  bool log_faults = true;
};

class Peer {
 public:
  // Takes ownership of both descriptors (they may be the same one). Writing
  // to a closed pipe must fail rather than end the program, so this ignores
  // the broken-pipe signal process-wide.
  Peer(const async::Executor& ex, int read_fd, int write_fd, PeerOptions options = {});
  // Closes both ends; pending requests fail with Closed, running handlers are
  // cancelled.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Handlers, by method name. Register them before start().
  void on_request(std::string method, RequestHandler handler);
  void on_notification(std::string method, NotificationHandler handler);
  // Requests for a method without a handler; by default they are answered
  // -32601 "Method not found: <method>".
  void on_unknown_request(RequestHandler handler);
  // Every line that parses as JSON, before it is checked and dispatched (for
  // logs, observers and activity clocks).
  void on_message(std::function<void(const json& message)> tap);
  void on_fault(std::function<void(const Fault&)> hook);
  // Called once when the input ends, before pending requests are failed.
  void on_close(std::function<void(const CloseReason&)> hook);
  // Called with the id of a request whose caller abandoned it (to tell the
  // other side, when its protocol has a way).
  void on_abandon(std::function<void(std::uint64_t id)> hook);

  // Starts the reader and the writer.
  void start();

  // Sends a request and waits for its answer.
  async::Task<CallResult> request(std::string_view method, json params);
  // The same with a line the caller serialised; `id` must come from take_id().
  async::Task<CallResult> request_line(std::uint64_t id, std::string line);

  // Lower level: reserve the next id; register a completion for an id whose
  // request the caller writes itself (the completion runs on the reader, in
  // arrival order with notifications); take an id out of the table (false
  // when it was not there; a request() still waiting for it ends with
  // operation_aborted).
  std::uint64_t take_id();
  std::uint64_t next_id() const;
  void expect(std::uint64_t id, Completion done);
  bool forget(std::uint64_t id);
  std::size_t pending() const;
  // Completes every pending request with a Failed error carrying `message`.
  void fail_pending(std::string message);

  // Writes. send_* wait until the line is written (or the write failed);
  // post_* only queue it. `done` learns the outcome (nullopt, or what went
  // wrong) right after the write, before any later input is read.
  async::Task<std::expected<void, std::string>> send_line(std::string line);
  void post_line(std::string line, WriteDone done = {});
  async::Task<std::expected<void, std::string>> notify(std::string_view method, json params);
  void post_notification(std::string_view method, json params);
  // Answers a request whose handler returned Reply::none().
  void respond(const json& id, Reply reply);

  // Cancels the handler of an incoming request that is still running (for a
  // cancel notification of the protocol on top); it then answers nothing.
  bool abort_incoming(const json& id);

  // Waits until the input has ended.
  async::Task<void> closed();
  bool is_closed() const;
  // Waits until every queued line is written, then closes the write end (the
  // other side sees the end of its input).
  async::Task<void> finish_writes();
  // Closes both ends now.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::jsonrpc
