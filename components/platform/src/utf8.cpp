/*
 * Checks, repairs and trims UTF-8 text. decode_utf8_at reads one character at an offset and
 * returns its byte length, or 0 when the bytes there are not a well-formed character. lossy_utf8
 * and the space-trimming helpers are built on it. is_valid_utf8 walks the whole buffer on its own
 * with the same rules. The trim functions return views into the caller's buffer, so the text must
 * outlive the result.
 */
#include "platform/utf8.hpp"

#include <cstdint>

namespace platform {

// Rejects stray continuation bytes, lead bytes 0xF8 and above, truncated sequences, overlong
// forms, surrogates and values past U+10FFFF; an empty view is valid.
bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A lead byte whose sequence would run past the end fails, e.g. a lone 0xE2 as the last byte.
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Example: C0 80 decodes to 0 with len 2, below 0x80, so it is an overlong form and is
    // rejected.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  // Valid input is copied unchanged, skipping the per-character walk.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    if (const std::size_t len = decode_utf8_at(text, i, cp)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Each undecodable byte becomes one U+FFFD and the scan moves on by a single byte, so E2 82
      // followed by 'A' gives two replacements and then 'A'.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool is_unicode_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Precondition: i < text.size(), since text[i] is read unchecked. On failure cp may hold a partial
// value.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, std::uint32_t& cp) {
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

std::size_t leading_space_len(std::string_view text) {
  if (text.empty()) return 0;
  std::uint32_t cp = 0;
  std::size_t len = decode_utf8_at(text, 0, cp);
  return (len != 0 && is_unicode_space(cp)) ? len : 0;
}

// Steps back over continuation bytes to the last lead byte; that character counts only if it
// decodes to exactly the bytes up to the end. For "a\x80", 'a' decodes to 1 byte, not 2, so
// nothing is trimmed.
std::size_t trailing_space_len(std::string_view text) {
  // A character is at most four bytes: find its start.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    auto b = static_cast<unsigned char>(text[text.size() - len]);
    if ((b & 0xC0) == 0x80) continue;
    std::uint32_t cp = 0;
    std::size_t got = decode_utf8_at(text, text.size() - len, cp);
    return (got == len && is_unicode_space(cp)) ? len : 0;
  }
  return 0;
}

std::string_view trim_end_unicode(std::string_view text) {
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = leading_space_len(text)) text.remove_prefix(n);
  return trim_end_unicode(text);
}

}  // namespace platform
