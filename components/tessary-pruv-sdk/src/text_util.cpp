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

namespace {

bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the character starting at text[i]; returns its length (0 when invalid).
std::size_t decode_at(std::string_view text, std::size_t i, std::uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::size_t leading_space_len(std::string_view text) {
  if (text.empty()) return 0;
  std::uint32_t cp = 0;
  std::size_t len = decode_at(text, 0, cp);
  return (len != 0 && is_white_space(cp)) ? len : 0;
}

std::size_t trailing_space_len(std::string_view text) {
  // A character is at most four bytes: find its start.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    auto b = static_cast<unsigned char>(text[text.size() - len]);
    if ((b & 0xC0) == 0x80) continue;
    std::uint32_t cp = 0;
    std::size_t got = decode_at(text, text.size() - len, cp);
    return (got == len && is_white_space(cp)) ? len : 0;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = leading_space_len(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t len = decode_at(text, i, cp);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

}  // namespace tessary_pruv_sdk::detail
