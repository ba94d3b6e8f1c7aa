#pragma once
// Small text helpers of the tool server: Unicode characters of UTF-8 text
// and lines as the file tools split them.
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessary_pruv_dev_mcp::text {

// Decodes one character at `pos` and advances it. A byte that does not start
// a well-formed sequence comes back as 0x110000 + the byte: unequal to every
// character and to every other byte, so comparisons stay exact.
std::uint32_t next_char(std::string_view s, std::size_t& pos);

std::vector<std::uint32_t> chars(std::string_view s);

// Lines end at a line feed; a carriage return right before it is dropped; a
// final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view s);

// The first `max_bytes` bytes of `s`, moved back to a character boundary.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);

}  // namespace tessary_pruv_dev_mcp::text
