/*
 * Checks a request's method and header fields before anything is sent, finds a header by
 * case-insensitive name, and turns raw response header lines into a status and a list of fields.
 * ResponseHead::feed is called once per line; each status line resets the head, so only the last
 * head received remains.
 */
#include "http_head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace platform::http {

namespace {

// Folds only ASCII A to Z, whatever the C locale says.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The length 3 is needed so the NUL is part of the set; a plain literal would end before it.
bool has_forbidden_byte(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    // Space, controls, DEL and bytes above 127 are already refused above, so only these separators
    // remain to check.
    if (std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

// With duplicate names, the first field in order wins.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

namespace detail {

std::optional<std::string> request_head_problem(std::string_view method, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return fmt::format("invalid header name: {}", name);
    if (has_forbidden_byte(value)) return fmt::format("header {} holds a CR, LF or NUL character", name);
  }
  if (!is_token(method)) return std::string("invalid method");
  return std::nullopt;
}

ResponseHead::Line ResponseHead::feed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
    status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int code = 0;
      // Reads at most four digits after the first space: "HTTP/1.1 204 No Content" gives 2, 20,
      // 204, then stops at the space.
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000; ++i)
        code = code * 10 + (line[i] - '0');
      status = code;
    }
    return Line::Status;
  }
  if (line.empty()) return Line::End;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return Line::Other;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
  // Names are lowercased and values trimmed of spaces and tabs, so "Content-Type:  text/html " is
  // stored as content-type and text/html.
  headers.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
  return Line::Field;
}

}  // namespace detail
}  // namespace platform::http
