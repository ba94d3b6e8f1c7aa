#pragma once
// Parsing and serialising an absolute URL the way the WHATWG URL Standard
// does (scheme and host lower-cased, default port dropped, dot segments
// resolved, percent-encoding of the component sets, IPv4/IPv6 hosts
// normalised, international domains through IDNA).
#include <expected>
#include <string>
#include <string_view>

namespace git_credential_nostr {

// The serialised URL, or the parser's error text.
std::expected<std::string, std::string> normalize_url(std::string_view input);

}  // namespace git_credential_nostr
