/*
 * Splits a byte stream into lines and builds and classifies JSON-RPC 2.0 messages. LineBuffer
 * collects appended bytes and remembers how far it has searched for a line feed, so repeated
 * ready() and take() calls do not rescan. It hands out each line without its line feed or a
 * trailing CR. Over-long lines, invalid UTF-8, read errors and end of input come back as LineError
 * values. After an over-long line, input is dropped up to the next line feed, and work_ totals the
 * bytes scanned or moved.
 */
#include "platform/jsonrpc.hpp"

#include <algorithm>
#include <cstring>

#include "platform/utf8.hpp"

namespace platform::jsonrpc {

// While discarding_ is set, bytes up to and including the next line feed still belong to the
// dropped line. Whatever follows in the same chunk is kept.
void LineBuffer::append(std::string_view bytes) {
  if (discarding_) {
    auto nl = bytes.find('\n');
    work_ += nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (nl == std::string_view::npos) return;
    discarding_ = false;
    bytes.remove_prefix(nl + 1);
  }
  // Taken bytes are reclaimed only once they are at least half the buffer, so
  // each byte is moved at most once on average.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    work_ += buffer_.size() - start_;
    buffer_.erase(0, start_);
    // scanned_ is an absolute offset, so it shifts along with the erase.
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::size_t> LineBuffer::find_newline() const {
  // Resumes where the last search stopped. Example: once 10 bytes without a line feed have been
  // searched, scanned_ is 10, and appending 5 more bytes means only those 5 are searched.
  const auto from = std::max(scanned_, start_);
  const auto nl = buffer_.find('\n', from);
  if (nl == std::string::npos) {
    work_ += buffer_.size() - from;
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  work_ += nl + 1 - from;
  // scanned_ stays on the line feed itself, so calling again finds the same one until take_range
  // moves past it.
  scanned_ = nl;
  return nl;
}

bool LineBuffer::ready() const {
  if (find_newline()) return true;
  // A result is due even without a line feed once too many bytes wait, at end of input, or after a
  // read error. In each case take() returns a value instead of nullopt.
  return buffered() > max_ || eof_ || error_.has_value();
}

// Returns bytes [start_, end) and makes `next` the new start. Once everything has been taken, the
// buffer is reset to empty.
std::string LineBuffer::take_range(std::size_t end, std::size_t next) {
  std::string line = buffer_.substr(start_, end - start_);
  start_ = next;
  scanned_ = next;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
  }
  return line;
}

std::optional<std::expected<std::string, LineError>> LineBuffer::take() {
  if (const auto nl = find_newline()) {
    // The length excludes the line feed. With max_ 4, "abcd\n" is taken, while "abcde\n" is
    // dropped and reported as TooLong.
    if (*nl - start_ > max_) {
      take_range(start_, *nl + 1);
      return std::unexpected(LineError{LineErrorKind::TooLong, {}});
    }
    std::string line = take_range(*nl, *nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return std::unexpected(LineError{LineErrorKind::InvalidUtf8, {}});
    return line;
  }
  // No line feed yet and already over the limit: everything buffered is dropped. Unless input has
  // ended, append() keeps dropping until the next line feed.
  if (buffered() > max_) {
    buffer_.clear();
    start_ = scanned_ = 0;
    discarding_ = !eof_;
    return std::unexpected(LineError{LineErrorKind::TooLong, {}});
  }
  // Read errors surface only after every complete line has been taken.
  if (error_) return std::unexpected(LineError{LineErrorKind::Io, *error_});
  if (eof_) {
    // At end of input, a final line without a line feed is still returned once; the call after
    // that reports Eof.
    if (buffered() == 0) return std::unexpected(LineError{LineErrorKind::Eof, {}});
    std::string line = take_range(buffer_.size(), buffer_.size());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return std::unexpected(LineError{LineErrorKind::InvalidUtf8, {}});
    return line;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return platform::is_valid_utf8(s); }

// Only member presence decides. A string method with an id is a Request, a method without an id is
// a Notification, and an id without a method is a Response whatever else it holds.
MessageKind classify(const json& m) {
  if (!m.is_object()) return MessageKind::Invalid;
  auto method = m.find("method");
  if (method != m.end()) {
    if (!method->is_string()) return MessageKind::Invalid;
    return m.contains("id") ? MessageKind::Request : MessageKind::Notification;
  }
  return m.contains("id") ? MessageKind::Response : MessageKind::Invalid;
}

// Params must be structured when present; null leaves them out (peers refuse
// "params":null).
json make_request(std::uint64_t id, std::string_view method, json params) {
  // Built as a notification, then given the id, so requests follow the same params rule.
  json m = make_notification(method, std::move(params));
  m["id"] = id;
  return m;
}

json make_notification(std::string_view method, json params) {
  json m{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

json make_result(json id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

json make_error(json id, std::int64_t code, std::string_view message) {
  return json{{"jsonrpc", "2.0"},
              {"id", std::move(id)},
              {"error", json{{"code", code}, {"message", message}}}};
}

}  // namespace platform::jsonrpc
