#include "platform/jsonrpc.hpp"

#include <cstring>

#include "platform/utf8.hpp"

namespace platform::jsonrpc {

void LineBuffer::append(std::string_view bytes) {
  if (discarding_) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) return;
    discarding_ = false;
    bytes.remove_prefix(nl + 1);
  }
  buffer_.append(bytes);
}

bool LineBuffer::ready() const {
  if (buffer_.find('\n', scanned_) != std::string::npos) return true;
  return buffer_.size() > max_ || eof_ || error_.has_value();
}

std::optional<std::expected<std::string, LineError>> LineBuffer::take() {
  const auto nl = buffer_.find('\n', scanned_);
  if (nl != std::string::npos) {
    scanned_ = 0;
    if (nl > max_) {
      buffer_.erase(0, nl + 1);
      return std::unexpected(LineError{LineErrorKind::TooLong, {}});
    }
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return std::unexpected(LineError{LineErrorKind::InvalidUtf8, {}});
    return line;
  }
  scanned_ = buffer_.size();
  if (buffer_.size() > max_) {
    buffer_.clear();
    scanned_ = 0;
    discarding_ = !eof_;
    return std::unexpected(LineError{LineErrorKind::TooLong, {}});
  }
  if (error_) return std::unexpected(LineError{LineErrorKind::Io, *error_});
  if (eof_) {
    if (buffer_.empty()) return std::unexpected(LineError{LineErrorKind::Eof, {}});
    std::string line = std::move(buffer_);
    buffer_.clear();
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return std::unexpected(LineError{LineErrorKind::InvalidUtf8, {}});
    return line;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return platform::is_valid_utf8(s); }

MessageKind classify(const json& m) {
  if (!m.is_object()) return MessageKind::Invalid;
  auto method = m.find("method");
  if (method != m.end()) {
    if (!method->is_string()) return MessageKind::Invalid;
    return m.contains("id") ? MessageKind::Request : MessageKind::Notification;
  }
  return m.contains("id") ? MessageKind::Response : MessageKind::Invalid;
}

json make_request(std::uint64_t id, std::string_view method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json make_notification(std::string_view method, json params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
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
