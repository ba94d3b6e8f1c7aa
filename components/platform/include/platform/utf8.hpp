#pragma once
// Strict UTF-8 validation, shared by every reader of outside text: overlong
// forms, surrogates and values above U+10FFFF are refused.
#include <string_view>

namespace platform {

bool is_valid_utf8(std::string_view text);

}  // namespace platform

namespace platform {

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim_unicode(std::string_view text);

}  // namespace platform
