#pragma once
// The compiled-in base prompt: the platform-context section put in front of
// every prompt (after the "[Base]" opener) unless a replacement file is given
// or the section is switched off.
#include <string_view>

namespace tessary_pruv_acp::config {

std::string_view compiled_base_prompt();

}  // namespace tessary_pruv_acp::config
