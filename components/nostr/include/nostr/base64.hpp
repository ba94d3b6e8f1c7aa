#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.hpp"

namespace nostr {

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
// Strict: padding required, no whitespace, no stray bits.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> data);
std::string base64url_encode(std::string_view data);
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace nostr
