/*
 * Validates, trims, counts and truncates UTF-8 text as string_view slices of the input, without
 * allocating. decode is the only strict reader; trim and is_valid_utf8 step through scalars with
 * it, while char_count and first_chars only skip continuation bytes (10xxxxxx) and so rely on
 * valid input.
 */
#include "text.hpp"

#include <cstdint>
#include <optional>

namespace tessary_pruv_persona::text {
namespace {

// Decodes one scalar at `i`; nothing when the bytes there are not UTF-8.
std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A lead byte that promises more bytes than remain, such as a lone 0xE2 at the end, is rejected.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms: 0xC0 0x80 builds cp 0, but a two-byte form needs at least 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (!decode(s, i)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    auto c = decode(s, next);
    if (!c || !is_space(*c)) break;
    begin = next;
  }
  // Walk forward once more, remembering where the last non-space ends.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    auto c = decode(s, i);
    // Undecodable bytes end the scan and are kept whole, so the slice never cuts through them.
    if (!c) {
      end = s.size();
      break;
    }
    // i now points past this scalar, so end marks where the trailing spaces start; for "a b  " it
    // ends just after b.
    if (!is_space(*c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < s.size()) {
    // Stops at the lead byte of scalar n+1, so n = 0 yields an empty view.
    if ((static_cast<std::uint8_t>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return s.substr(0, i);
}

}  // namespace tessary_pruv_persona::text
