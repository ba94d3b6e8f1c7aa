#pragma once
// Strict UTF-8 validation, shared by every reader of outside text: overlong
// forms, surrogates and values above U+10FFFF are refused.
#include <cstddef>
#include <string_view>

namespace platform {

bool is_valid_utf8(std::string_view text);

// Unicode white space (the White_Space property) removed from both ends, or
// from the end only. Bytes that are not valid UTF-8 count as non-space.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_end_unicode_space(std::string_view text);
// The byte length of the white-space character that starts the text, or 0.
std::size_t unicode_space_len(std::string_view text);

}  // namespace platform

namespace platform {

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim_unicode(std::string_view text);

}  // namespace platform
