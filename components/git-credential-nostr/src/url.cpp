#include "url.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace git_credential_nostr {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

std::string encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// ---- IPv4 ----

std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex_digit(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFULL) v = 0xFFFFFFFFFFULL;  // saturate: large enough to fail
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t addr = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// ---- IPv6 ----

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const auto fail = std::unexpected(std::string("invalid IPv6 address"));
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail;
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return fail;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return fail;
          ++p;
        }
        a[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return fail;
    } else if (p < in.size()) {
      return fail;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)],
                a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = a[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (v >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ----

bool forbidden_domain_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lowered;
  if (ascii) {
    for (char c : domain) lowered += lower(c);
    bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
    if (!punycode) return lowered;
  }
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(ascii ? lowered.c_str() : domain.c_str(), &out,
                            IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    return std::unexpected(std::string("invalid international domain name: ") +
                           idn2_strerror(rc));
  }
  std::string result(out);
  idn2_free(out);
  for (char& c : result) c = lower(c);
  return result;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      auto u = static_cast<unsigned char>(c);
      bool forbidden = u != '%' && u != 0x7F && forbidden_domain_char(u) &&
                       !(u < 0x20 && u != 0 && u != '\t' && u != '\n' && u != '\r');
      if (forbidden) return std::unexpected("invalid host character");
    }
    return encode(input, EncodeSet::C0);
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return std::unexpected("empty host");
  for (char c : *ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) {
      return std::unexpected("invalid domain character");
    }
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::expected<std::string, std::string> normalize_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }

  std::size_t colon = s.find(':');
  if (s.empty() || !is_alpha(s[0]) || colon == std::string::npos) {
    return std::unexpected("relative URL without a base");
  }
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
      return std::unexpected("relative URL without a base");
    }
    scheme += lower(c);
  }
  const bool special = is_special(scheme);
  if (scheme == "file") return std::unexpected("file URLs are not supported here");
  std::string_view rest = std::string_view(s).substr(colon + 1);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (!special && !rest.starts_with("//")) {
    return std::unexpected("URL without an authority is not supported here");
  }
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    rest.remove_prefix(2);
  }

  std::size_t auth_end = 0;
  while (auth_end < rest.size() && !is_slash(rest[auth_end]) && rest[auth_end] != '?' &&
         rest[auth_end] != '#') {
    ++auth_end;
  }
  std::string_view authority = rest.substr(0, auth_end);
  rest.remove_prefix(auth_end);

  std::string userinfo;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::size_t c = cred.find(':');
    std::string user = encode(cred.substr(0, c), EncodeSet::Userinfo);
    std::string pass = c == std::string_view::npos ? "" : encode(cred.substr(c + 1), EncodeSet::Userinfo);
    if (!user.empty() || !pass.empty()) {
      userinfo = user;
      if (!pass.empty()) userinfo += ":" + pass;
      userinfo += "@";
    }
  }

  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  {
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        break;
      }
    }
  }
  if (host_text.empty()) {
    if (special) return std::unexpected("empty host");
    if (!userinfo.empty() || port_text) return std::unexpected("empty host");
  }
  std::string host;
  if (!host_text.empty()) {
    auto parsed = parse_host(host_text, special);
    if (!parsed) return std::unexpected(parsed.error());
    host = std::move(*parsed);
  }
  std::string port;
  if (port_text && !port_text->empty()) {
    std::uint32_t value = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::unexpected("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::unexpected("port out of range");
    }
    if (default_port(scheme) != static_cast<int>(value)) {
      port = ":";
      port += std::to_string(value);
    }
  }

  std::string_view path_text = rest, query, fragment;
  bool has_query = false, has_fragment = false;
  if (std::size_t hash = path_text.find('#'); hash != std::string_view::npos) {
    fragment = path_text.substr(hash + 1);
    has_fragment = true;
    path_text = path_text.substr(0, hash);
  }
  if (std::size_t q = path_text.find('?'); q != std::string_view::npos) {
    query = path_text.substr(q + 1);
    has_query = true;
    path_text = path_text.substr(0, q);
  }

  std::vector<std::string> segments;
  if (!path_text.empty()) {
    path_text.remove_prefix(1);  // the leading slash
    std::size_t start = 0;
    for (;;) {
      std::size_t end = start;
      while (end < path_text.size() && !is_slash(path_text[end])) ++end;
      std::string_view seg = path_text.substr(start, end - start);
      bool last = end >= path_text.size();
      if (double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encode(seg, EncodeSet::Path));
      }
      if (last) break;
      start = end + 1;
    }
  } else if (special) {
    segments.emplace_back();
  }

  std::string out = scheme + "://" + userinfo + host + port;
  for (const auto& seg : segments) {
    out += '/';
    out += seg;
  }
  if (has_query) {
    out += '?';
    out += encode(query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (has_fragment) {
    out += '#';
    out += encode(fragment, EncodeSet::Fragment);
  }
  return out;
}

}  // namespace git_credential_nostr
