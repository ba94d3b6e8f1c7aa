#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.hpp"

namespace nostr {

// Lowercase hexadecimal of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// True when every character is 0-9, a-f or A-F (an empty text is hex).
bool is_hex(std::string_view text);

// Strict decoding: even length, hex digits of either case.
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Decodes exactly out.size() bytes (2 * out.size() digits).
Result<void> from_hex_into(std::string_view text, std::span<std::uint8_t> out);

// ASCII-only lowercase (A-Z to a-z), as used for canonical ids.
std::string ascii_lower(std::string_view text);

}  // namespace nostr
