#pragma once
// Small UTF-8 helpers of the persona library.
#include <cstddef>
#include <string>
#include <string_view>

namespace tessary_pruv_persona::text {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Removes leading and trailing Unicode white space (the White_Space
// property). `s` must be valid UTF-8.
std::string_view trim(std::string_view s);

// True when `s` is empty after trim().
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// Number of Unicode scalar values of valid UTF-8.
std::size_t char_count(std::string_view s);

// The first `n` scalar values of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace tessary_pruv_persona::text
