/*
 * Builds the canonical string form of an absolute URL in one pass: strip the input, read the
 * scheme, split off userinfo, host and port, resolve the path's dot segments, then percent-encode
 * each part and join them. Host parsing, the set of special schemes and their default ports come
 * from the platform URL helpers. file URLs and non-special URLs without "//" are refused, and each
 * error comes back as a short text.
 */
#include "url.hpp"

#include "platform/url.hpp"

#include <array>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <vector>

namespace git_credential_nostr {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls and every byte outside printable ASCII are encoded in every set, so the UTF-8 bytes
  // C3 A9 of é become %C3%A9; each set then adds its own punctuation.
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



bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Percent-encoded dots count too, in either case: ".%2E", "%2e." and "%2E%2E" all match after
// lower-casing.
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
  // A scheme must start with a letter and ends at the first colon; "/x" and "1a:b" both fail here.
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
  const bool special = platform::is_special_scheme(scheme);
  // Checked after lower-casing, so "FILE:" is refused as well.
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
  // The authority ends at the first slash, ? or #, so an @ later in the path is never read as
  // userinfo.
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
    // A colon inside brackets belongs to an IPv6 literal: "[::1]:8080" splits into host "[::1]"
    // and port "8080".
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
  // Special schemes need a host; a non-special one may go without only when it has neither
  // userinfo nor a port.
  if (host_text.empty()) {
    if (special) return std::unexpected("empty host");
    if (!userinfo.empty() || port_text) return std::unexpected("empty host");
  }
  std::string host;
  if (!host_text.empty()) {
    auto parsed = platform::parse_host(host_text, special);
    if (!parsed) return std::unexpected(parsed.error());
    host = std::move(*parsed);
  }
  std::string port;
  if (port_text && !port_text->empty()) {
    std::uint32_t value = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::unexpected("invalid port number");
      // The range test on each digit keeps value from overflowing however many digits follow;
      // "99999" fails at the fifth.
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::unexpected("port out of range");
    }
    if (platform::default_port(scheme) != value) {
      char buf[8];
      // ":65535" and its NUL fill seven of the eight bytes.
      std::snprintf(buf, sizeof buf, ":%u", static_cast<unsigned>(value));
      port = buf;
    }
  }

  std::string_view path_text = rest, query, fragment;
  bool has_query = false, has_fragment = false;
  // The fragment is split off first, so a ? after the # stays in the fragment.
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
    // path_text is empty or starts with a slash here, since the authority scan stopped at a slash,
    // ? or #, and the last two are already cut off.
    path_text.remove_prefix(1);  // the leading slash
    std::size_t start = 0;
    for (;;) {
      std::size_t end = start;
      while (end < path_text.size() && !is_slash(path_text[end])) ++end;
      std::string_view seg = path_text.substr(start, end - start);
      bool last = end >= path_text.size();
      // .. removes the previous segment but never goes past the root, and a final . or .. adds an
      // empty segment to keep the trailing slash: "/a/b/../c" gives /a/c, "/a/.." gives /, "/a/./"
      // gives /a/.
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
