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
// The length of the padded standard encoding of n bytes.
std::size_t base64_encoded_size(std::size_t n);
// Writes the padded standard encoding of `data` (base64_encoded_size chars)
// to `out`. The data may lie in the same buffer, ending where the encoding
// ends: every group of three bytes is read before its four characters are
// written, and the writes never reach bytes not yet read.
void base64_encode_to(std::span<const std::uint8_t> data, char* out);
// Strict: padding required, no whitespace, no stray bits.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> data);
std::string base64url_encode(std::string_view data);
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace nostr
