#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/crypto.hpp"

namespace nostr {

// UUID version 4 in canonical lowercase hyphenated form.
std::string uuid_v4(Rng& rng = system_rng());
// Reads the standard forms (hyphenated, either case; optionally braced or
// "urn:uuid:" prefixed; 32 bare digits) and returns the canonical form.
std::optional<std::string> parse_uuid(std::string_view text);

// RFC 3339 in UTC with a "Z", whole seconds: 2026-01-02T03:04:05Z.
std::string rfc3339_utc(std::int64_t unix_seconds);

// The quoted form of a value in messages: between double quotes, with a
// backslash before each double quote and backslash, and escapes for control
// characters (\t, \n, \r, \0, \u{7f}-style for the rest).
std::string quoted(std::string_view value);

}  // namespace nostr
