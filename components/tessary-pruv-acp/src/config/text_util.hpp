/*
 * Keeps the byte-level checks free of locale effects: whitespace and case are handled for ASCII
 * bytes only, and UTF-8 is validated strictly, as from_env does before JSON parsing.
 */
#pragma once
// Small text helpers of the configuration code.
#include <string>
#include <string_view>

namespace tessary_pruv_acp::config::detail {

// Matches exactly the six ASCII whitespace bytes; unlike std::isspace, the result depends neither
// on the locale nor on the signedness of char.
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only A–Z change; bytes of multi-byte UTF-8 sequences stay as they are.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Rejects overlong forms, surrogates, values above 0x10FFFF and stray continuation or 0xF8+ lead
// bytes. For example C0 80 decodes to 0, which is below 0x80 and so overlong, and ED A0 80 decodes
// to the surrogate 0xD800.
inline bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char c = p[i];
    std::size_t n;
    unsigned int cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so it must be below s.size().
    if (i + n >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace tessary_pruv_acp::config::detail
