/*
 * Byte-level ASCII helpers and a UTF-8 scalar counter. Bytes of 0x80 and above are never hex
 * digits, and ascii_lower leaves them unchanged.
 */
#include "text_util.hpp"

#include <cstdint>

namespace tessary_pruv_sdk::detail {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t len = platform::decode_utf8_at(text, i, cp);
    // A zero length means an invalid byte. Stepping one byte counts it as one value and keeps the
    // loop moving.
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

}  // namespace tessary_pruv_sdk::detail
