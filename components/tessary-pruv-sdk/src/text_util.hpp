#pragma once
// Small text helpers shared by the builder sources.
#include <cstddef>
#include <string>
#include <string_view>

#include "nostr/util.hpp"
#include "platform/utf8.hpp"

namespace tessary_pruv_sdk::detail {

// A value between double quotes with a backslash before each double quote
// and backslash and escapes for control characters.
inline std::string quoted(std::string_view value) { return nostr::quoted(value); }

bool is_hex_digit(char c);
// ASCII-only lowercase.
std::string ascii_lower(std::string_view text);

// Unicode white space (the White_Space property), shared with the platform.
using platform::leading_space_len;
using platform::trailing_space_len;
using platform::trim_unicode;

// Number of Unicode scalar values (the text is UTF-8; any invalid byte
// counts as one).
std::size_t char_count(std::string_view text);

}  // namespace tessary_pruv_sdk::detail
