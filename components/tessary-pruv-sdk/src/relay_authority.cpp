/*
 * Reduces a relay URL to a comparable host form: trimmed and lowercased, with the default port and
 * trailing dot removed.
 */
#include "tessary_pruv_sdk/relay_authority.hpp"

#include "platform/url.hpp"
#include "text_util.hpp"

namespace tessary_pruv_sdk::tenant {

std::string relay_url_authority(std::string_view url) {
  auto parsed = platform::parse_url(url);
  // An unparsable URL or one with no host gives an empty string.
  if (!parsed || !parsed->host) return {};
  return normalize_host(parsed->authority());
}

std::string normalize_host(std::string_view text) {
  std::string host = detail::ascii_lower(detail::trim_unicode(text));
  // Ports are dropped by suffix alone, whatever the scheme; "Relay.Example.:443" gives
  // relay.example.
  if (host.ends_with(":443")) {
    host.resize(host.size() - 4);
  } else if (host.ends_with(":80")) {
    host.resize(host.size() - 3);
  }
  if (host.ends_with('.')) host.pop_back();
  return host;
}

}  // namespace tessary_pruv_sdk::tenant
