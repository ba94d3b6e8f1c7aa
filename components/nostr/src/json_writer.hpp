#pragma once
// Minimal JSON writing for the hot paths (event ids, event and filter
// objects). Strings are escaped the NIP-01 way: \" \\ \n \r \t \b \f, other
// control characters as \u00XX, every other byte as is.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"

namespace nostr::detail {

inline void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(buf, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <class Int>
inline void append_int(std::string& out, Int value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

inline void append_tags(std::string& out, const std::vector<Tag>& tags) {
  out.push_back('[');
  for (std::size_t t = 0; t < tags.size(); ++t) {
    if (t) out.push_back(',');
    out.push_back('[');
    const auto& values = tags[t].values;
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (v) out.push_back(',');
      append_json_string(out, values[v]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

inline void append_string_array(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, items[i]);
  }
  out.push_back(']');
}

inline std::size_t estimate_tags_size(const std::vector<Tag>& tags) {
  std::size_t n = 2;
  for (const auto& t : tags) {
    n += 3;
    for (const auto& v : t.values) n += v.size() + 3;
  }
  return n;
}

}  // namespace nostr::detail
