/*
 * Converts bytes to lowercase hex and hex of either case back to bytes, and lowercases ASCII text.
 * from_hex only checks that the length is even, sizes a vector, and hands the rest to
 * from_hex_into. from_hex_into demands exactly two digits per output byte, so a length problem is
 * reported as InvalidLength before any digit is read, and a bad digit is reported as InvalidHex at
 * the first failing pair.
 */
#include "nostr/hex.hpp"

namespace nostr {
namespace {
// Returns the value 0 to 15 of a digit of either case, and -1 for anything else; is_hex and
// from_hex_into both test for that -1.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

// An empty text passes, and the length is not checked here, so an odd count of digits also passes.
bool is_hex(std::string_view text) {
  for (char c : text)
    if (digit_value(c) < 0) return false;
  return true;
}

Result<void> from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2)
    return fail(ErrorCode::InvalidLength, "expected " + std::to_string(out.size() * 2) +
                                              " hex digits, got " + std::to_string(text.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit_value(text[2 * i]);
    int lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(ErrorCode::InvalidHex, "invalid hex digit");
    // The first digit of each pair is the high nibble, so "a0" gives 0xa0.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail(ErrorCode::InvalidLength, "odd number of hex digits");
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto r = from_hex_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace nostr
