#pragma once
// A relay's authority: the host of its URL, with a port only where one is
// needed, in one canonical text, so that every way of writing one relay's
// URL yields the same text (media authorization events name it).
#include <string>
#include <string_view>

namespace tessary_pruv_sdk::tenant {

// The normalised host[:port] of an absolute URL; the empty text for a text
// that is not an absolute URL or a URL without a host. Never fails.
std::string relay_url_authority(std::string_view url);

// Trims Unicode white space, lowercases A-Z, drops a final ":443" (else a
// final ":80"), then one final ".".
std::string normalize_host(std::string_view text);

}  // namespace tessary_pruv_sdk::tenant
