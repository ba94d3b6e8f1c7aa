#pragma once
// Absolute URL parsing by the WHATWG host rules: scheme, credentials, host
// and port. Hosts of the special schemes (http, https, ws, wss, ftp, file)
// are percent-decoded, converted to their ASCII (IDNA) form and lowercased;
// numeric IPv4 forms (hex, octal, fewer than four parts) become dotted
// decimal; IPv6 addresses take their compressed form. A port equal to the
// scheme's default is dropped. Path, query and fragment are split off but
// kept as written.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Url {
  std::string scheme;  // lowercase, without the ':'
  std::string username;
  std::string password;
  // The serialized host: an ASCII domain, a dotted IPv4 address, an IPv6
  // address between "[" and "]", an opaque host (other schemes), or the empty
  // host. Absent for URLs without an authority (mailto:x).
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when not given or the default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  // host[:port], empty without a host.
  std::string authority() const;
};

bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL (no base). The error is a short reason.
std::expected<Url, std::string> parse_url(std::string_view input);

// Why a relay's base URL is unusable, or nothing. Every endpoint is built by
// appending a path to the base, so a query or fragment would break them
// all; a user name or password would be copied into every signed `u` tag.
// A text that does not parse as a URL is left to the requests to report.
std::optional<std::string> relay_base_url_problem(std::string_view input);

// The host parser alone: `special` selects domain rules, otherwise the
// opaque-host rules. Returns the serialized host.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special);

// IPv4 number forms as the host parser reads them; nothing on failure.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);
// The text between the brackets; nothing on failure.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
// Compressed lowercase form without brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace platform
