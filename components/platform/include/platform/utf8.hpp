#pragma once
// Strict UTF-8 validation, shared by every reader of outside text: overlong
// forms, surrogates and values above U+10FFFF are refused. Also the Unicode
// white space (the White_Space property) that every "trimmed" setting and
// "blank" test of the programs means.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

bool is_valid_utf8(std::string_view text);
// The text with every byte that does not start a valid character replaced
// by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Decodes the character starting at text[i] into `cp`; returns its length in
// bytes, or 0 when no valid character starts there.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, std::uint32_t& cp);

bool is_unicode_space(std::uint32_t cp);
// The byte length of a white-space character at the start (end) of the text,
// or 0.
std::size_t leading_space_len(std::string_view text);
std::size_t trailing_space_len(std::string_view text);
// Removes Unicode white space from both ends, or from the end only. Bytes
// that are not valid UTF-8 count as non-space.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);
inline bool is_blank_unicode(std::string_view text) { return trim_unicode(text).empty(); }

// Names some callers use for the same operations.
inline std::string_view trim_unicode_space(std::string_view text) { return trim_unicode(text); }
inline std::string_view trim_end_unicode_space(std::string_view text) { return trim_end_unicode(text); }
inline std::size_t unicode_space_len(std::string_view text) { return leading_space_len(text); }

}  // namespace platform
