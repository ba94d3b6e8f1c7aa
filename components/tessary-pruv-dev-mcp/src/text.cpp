/*
 * Implements the text helpers declared in the header. Decoding never fails, line splitting drops a
 * CR before each LF, and byte cuts back up to the start of a UTF-8 character.
 */
#include "text.hpp"

#include "platform/utf8.hpp"

namespace tessary_pruv_dev_mcp::text {

std::uint32_t next_char(std::string_view s, std::size_t& pos) {
  std::uint32_t cp = 0;
  if (const std::size_t len = platform::decode_utf8_at(s, pos, cp)) {
    pos += len;
    return cp;
  }
  return 0x110000 + static_cast<unsigned char>(s[pos++]);
}

std::vector<std::uint32_t> chars(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(next_char(s, pos));
  return out;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    auto line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The cut steps back over continuation bytes (10xxxxxx). Cutting "é", which is two bytes, at 1
  // gives an empty view.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace tessary_pruv_dev_mcp::text
