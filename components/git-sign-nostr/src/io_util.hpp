#pragma once
// Small helpers shared by the signing program's sources.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "nostr/crypto.hpp"
#include "platform/fd_io.hpp"

namespace git_sign_nostr::detail {

using platform::write_all;

inline void write_err(int fd, std::string_view line) {
  std::string s(line);
  s += '\n';
  (void)write_all(fd, s);
}

inline std::string errno_text(int err) { return std::strerror(err); }

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

inline bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_utf8(std::string_view s);

// The quoted form of a value inside a message: between double quotes, with
// quotes, backslashes and control characters escaped.
std::string quoted(std::string_view value);

// A text that holds key material: wiped when dropped.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept {
    wipe();
    s_ = std::move(o.s_);
    o.wipe();
    return *this;
  }
  ~SecretText() { wipe(); }
  void wipe() {
    if (!s_.empty()) nostr::secure_wipe(s_.data(), s_.size());
    s_.clear();
  }
  std::string& str() { return s_; }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

}  // namespace git_sign_nostr::detail
