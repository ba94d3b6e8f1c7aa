#pragma once
// Newline-delimited JSON-RPC 2.0: the line framing (independent of any I/O)
// and the message shapes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/json.hpp"

namespace platform::jsonrpc {

// Ten million bytes: the largest line accepted from a peer.
inline constexpr std::size_t kDefaultMaxLine = 10'000'000;

enum class LineErrorKind {
  Eof,          // the stream ended and every line was taken
  TooLong,      // a line exceeded the limit; the rest of it is skipped
  InvalidUtf8,  // the line is not valid UTF-8 (it is consumed)
  Io,           // the read failed (see `io`)
};

struct LineError {
  LineErrorKind kind;
  std::error_code io;
};

// Collects bytes and yields lines. A line ends at a line feed; a carriage
// return right before it is removed; bytes after the last line feed at the end
// of the stream form a final line. Every byte before the line feed counts
// towards the limit, the carriage return included.
//
// Taking a line only advances an offset, and every byte is searched for a line
// feed once: the work is linear in the input however short its lines are.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line = kDefaultMaxLine) : max_(max_line) {}

  void append(std::string_view bytes);
  void mark_eof() { eof_ = true; }
  void set_error(std::error_code ec) { error_ = ec; }

  // True when take() has something to report (a line, an error or the end).
  bool ready() const;
  // The next line or error; nullopt when more input is needed.
  std::optional<std::expected<std::string, LineError>> take();

  std::size_t buffered() const { return buffer_.size() - start_; }
  std::size_t max_line() const { return max_; }
  // Bytes searched for a line feed plus bytes moved to reclaim taken ones: the
  // buffer's work so far, which tests hold to a multiple of the input.
  std::size_t work() const { return work_; }

 private:
  std::optional<std::size_t> find_newline() const;
  std::string take_range(std::size_t end, std::size_t next);

  std::size_t max_;
  std::string buffer_;
  std::size_t start_ = 0;            // first byte not taken yet
  mutable std::size_t scanned_ = 0;  // [start_, scanned_) holds no line feed
  mutable std::size_t work_ = 0;
  bool discarding_ = false;  // skipping the rest of an over-long line
  bool eof_ = false;
  std::optional<std::error_code> error_;
};

bool is_valid_utf8(std::string_view text);

// Message shapes. `json` keeps members in ascending name order, so a request is
// written as id, jsonrpc, method, params.
enum class MessageKind { Request, Notification, Response, Invalid };

// A message with a text `method` is a request (with `id`) or a notification; a
// message with `id` and without `method` is a response. Anything else is
// invalid (a `method` that is not text included).
MessageKind classify(const json& message);

// A null `params` is left out.
json make_request(std::uint64_t id, std::string_view method, json params);
json make_notification(std::string_view method, json params);
json make_result(json id, json result);
json make_error(json id, std::int64_t code, std::string_view message);

inline constexpr std::int64_t kMethodNotFound = -32601;

}  // namespace platform::jsonrpc
