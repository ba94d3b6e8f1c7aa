/*
 * Implements the UTF-8 test and the escaping that makes arbitrary bytes printable inside error
 * messages.
 */
#include "io_util.hpp"

#include "platform/utf8.hpp"

namespace git_sign_nostr::detail {

bool is_utf8(std::string_view s) { return platform::is_valid_utf8(s); }

std::string quoted(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // NUL gets its own short escape before the generic control-character branch is reached.
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace git_sign_nostr::detail
