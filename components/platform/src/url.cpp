/*
 * Parses URL strings into Url values and checks relay base URLs. parse_url trims the input and
 * takes the scheme. For file URLs, special schemes (http, https, ws, wss, ftp, file) and "//"
 * forms it then splits off user name, password, host and port, leaving path, query and fragment as
 * raw text split on '?' and '#'. parse_host gives the host its stored form: bracketed text becomes
 * a compressed IPv6 address; special hosts are percent-decoded, mapped label by label to lowercase
 * ASCII through libidn2, checked for forbidden code points and, when they end in a number,
 * rewritten as dotted-decimal IPv4; other hosts are only checked and percent-encoded. A port equal
 * to the scheme's default is not stored.
 */
#include "platform/url.hpp"

#include <idn2.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a hex digit; every caller checks with is_ascii_hex first.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_forbidden_host_cp(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_cp(unsigned char c) {
  // Domains also forbid all C0 controls, '%' and DEL on top of the host set.
  return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Only a '%' followed by two hex digits is decoded: "%41b" gives "Ab", while "%4" and "%zz" stay
// as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One label to its ASCII form. Pure-ASCII labels that are not A-labels are
// only lowercased (the IDNA mapping of ASCII is the identity apart from
// case); the rest goes through libidn2 (UTS 46, non-transitional).
std::optional<std::string> label_to_ascii(const std::string& label) {
  bool ascii = true;
  for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lowered = ascii ? ascii_lower(label) : label;
  if (ascii && !lowered.starts_with("xn--")) return lowered;
  char* out = nullptr;
  // Input reaching here is non-ASCII or starts with "xn--"; either way libidn2 validates it, and a
  // failure rejects the whole domain.
  int rc = idn2_to_ascii_8z(lowered.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) {
    if (out != nullptr) idn2_free(out);
    return std::nullopt;
  }
  std::string result = ascii_lower(out);
  idn2_free(out);
  return result;
}

// Splits on "." and the three Unicode full stops that IDNA maps to ".".
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Starts with one empty label and opens a new one at each separator, so "a..b" gives "a", "",
  // "b" and a trailing dot gives a final empty label.
  std::vector<std::string> labels(1);
  for (std::size_t i = 0; i < domain.size();) {
    std::string_view rest(domain.data() + i, domain.size() - i);
    std::size_t dot = 0;
    if (rest.front() == '.') dot = 1;
    else if (rest.starts_with("\xe3\x80\x82") || rest.starts_with("\xef\xbc\x8e") || rest.starts_with("\xef\xbd\xa1"))
      dot = 3;
    if (dot != 0) {
      labels.emplace_back();
      i += dot;
    } else {
      labels.back().push_back(domain[i]);
      ++i;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back('.');
    // Empty labels keep their dot but skip conversion, so "example.com." stays "example.com.".
    if (labels[i].empty()) continue;
    auto ascii = label_to_ascii(labels[i]);
    if (!ascii) return std::nullopt;
    out += *ascii;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. Values beyond
// 32 bits are capped (they fail the range checks anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" prefix means hex and a leading 0 octal: "0x1F" gives 31, "017" gives 15, "08" fails,
  // and "0" or "0x" alone give 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_ascii_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap keeps the multiply from overflowing while staying above every range limit in
    // parse_ipv4.
    if (value > (1ull << 40)) value = 1ull << 40;
  }
  return value;
}

// Always returns at least one part: "" gives [""] and "a." gives ["a", ""].
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One trailing empty label is dropped first. "example.0x10" and "1.2.3.4." end in a number;
// "foo.bar" does not.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Bytes below 0x20 or above 0x7E, DEL and non-ASCII included, become %XX in uppercase hex; byte
// 0xC3 gives "%C3".
std::string percent_encode_c0(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Schemes without a default, file among them, give nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// The host plus a port only when one is stored, which parse_url does only for non-default ports.
std::string Url::authority() const {
  if (!host) return {};
  std::string out = *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// compress marks where "::" appeared; pieces parsed after it are moved to the end once parsing
// stops. "1::2" sets piece 0 to 1, compress to 2 and piece 2 to 2, then one swap moves that 2 to
// piece 7, giving [1,0,0,0,0,0,0,2].
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    p = 2;
    ++piece;
    compress = piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (input[p] == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < input.size() && is_ascii_hex(input[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (p < input.size() && input[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (p >= input.size() || !is_ascii_digit(input[p])) return std::nullopt;
        while (p < input.size() && is_ascii_digit(input[p])) {
          int number = input[p] - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (p < input.size() && input[p] == ':') {
      ++p;
      // A lone trailing ':' fails.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be present.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    // [1,0,0,0,0,0,0,2] writes "1:", then ":" for the run, skips the zeros and ends with "2",
    // giving "1::2"; a run at piece 0 writes "::" since no colon precedes it.
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = pieces[i];
    // Lowercase hex without leading zeros.
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected("invalid IPv6 address");
    return "[" + serialize_ipv6(*v6) + "]";
  }
  // Hosts of non-special schemes are only checked for forbidden code points and percent-encoded;
  // '%' is allowed and not decoded.
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_cp(static_cast<unsigned char>(c))) return std::unexpected("forbidden host code point");
    }
    return percent_encode_c0(input);
  }
  std::string domain = percent_decode(input);
  // U+0000 is a forbidden domain code point, and the IDNA library reads C
  // strings: a decoded NUL would cut the label short and name another host.
  if (domain.find('\0') != std::string::npos) return std::unexpected("forbidden domain code point");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected("invalid domain");
  for (char c : *ascii) {
    if (is_forbidden_domain_cp(static_cast<unsigned char>(c))) return std::unexpected("forbidden domain code point");
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected("invalid IPv4 address");
    return serialize_ipv4(*v4);
  }
  return *ascii;
}

// Reports a problem only for input that parses; input parse_url rejects yields nullopt here.
std::optional<std::string> relay_base_url_problem(std::string_view input) {
  auto url = parse_url(input);
  if (!url) return std::nullopt;
  if (url->query || url->fragment) return "relay URL must not carry a query or fragment";
  if (!url->username.empty() || !url->password.empty())
    return "relay URL must not carry a user name or password";
  return std::nullopt;
}

std::expected<Url, std::string> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere are removed.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', then ':'; it is stored
  // lowercased.
  if (input.empty() || !is_ascii_alpha(input[0])) return std::unexpected("missing scheme");
  std::size_t colon = 1;
  while (colon < input.size() && (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) ||
                                  input[colon] == '+' || input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return std::unexpected("missing scheme");
  url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = url.is_special();
  // Backslash counts as a slash only for special schemes.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // The fragment is split off first, so "a?b#c?d" gives path "a", query "b" and fragment "c?d";
  // special URLs get "/" for an empty path.
  auto split_tail = [&](std::string_view tail) {
    std::size_t hash = tail.find('#');
    if (hash != std::string_view::npos) {
      url.fragment = std::string(tail.substr(hash + 1));
      tail = tail.substr(0, hash);
    }
    std::size_t q = tail.find('?');
    if (q != std::string_view::npos) {
      url.query = std::string(tail.substr(q + 1));
      tail = tail.substr(0, q);
    }
    url.path = std::string(tail);
    if (special && url.path.empty()) url.path = "/";
  };

  if (url.scheme == "file") {
    // A file URL always has a host, empty unless one is given; "localhost" is stored as empty too.
    url.host = "";
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
      std::string_view host = rest.substr(0, end);
      // A two-character host such as "C:" or "C|" is a drive letter: nothing is consumed, so it
      // stays at the start of the path.
      bool drive = host.size() == 2 && is_ascii_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
      if (!drive) {
        if (!host.empty()) {
          auto parsed = parse_host(host, true);
          if (!parsed) return std::unexpected(parsed.error());
          url.host = *parsed == "localhost" ? "" : *parsed;
        }
        rest.remove_prefix(end);
      }
    }
    split_tail(rest);
    return url;
  }

  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    // Without "//" a non-special URL has no authority and its host stays unset.
    split_tail(rest);
    return url;  // no authority
  }

  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  // The last '@' ends the userinfo, so in "a@b@host" the user name is "a@b"; the password starts
  // after the first ':'. Both are stored as written.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t sep = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, sep));
    if (sep != std::string_view::npos) url.password = std::string(userinfo.substr(sep + 1));
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected("missing host");
  }
  // The port follows the first ':' outside brackets.
  bool in_brackets = false;
  std::size_t port_sep = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_sep = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, port_sep);
  // ":80" is rejected, while a non-special URL with no host text gets an empty host.
  if (port_sep != std::string_view::npos && host_text.empty()) return std::unexpected("missing host");
  if (host_text.empty()) {
    if (special) return std::unexpected("missing host");
    url.host = "";
  } else {
    auto parsed = parse_host(host_text, special);
    if (!parsed) return std::unexpected(parsed.error());
    url.host = std::move(*parsed);
  }
  if (port_sep != std::string_view::npos) {
    std::string_view port_text = authority.substr(port_sep + 1);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      // Digits only, checked for range at every step so the value cannot overflow; an empty port
      // after ':' stores no port.
      for (char c : port_text) {
        if (!is_ascii_digit(c)) return std::unexpected("invalid port");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::unexpected("port out of range");
      }
      if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) url.port = static_cast<std::uint16_t>(port);
    }
  }
  split_tail(rest.substr(end));
  return url;
}

}  // namespace platform
