#pragma once
// Myers' minimal diff (insertions and deletions only) over two sequences of
// integer tokens, in linear space: the middle snake splits the problem in two
// until what is left is trivial. Common prefixes and suffixes are stripped
// first, which keeps the usual small edit of a large file cheap.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessary_pruv_dev_mcp::diff {

enum class Op : std::uint8_t { Equal, Delete, Insert };

// One entry per token of the edit script: Equal consumes one token of each
// side, Delete one of `a`, Insert one of `b`.
std::vector<Op> myers(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// Length of a longest common subsequence, without building the script.
std::size_t lcs_length(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

}  // namespace tessary_pruv_dev_mcp::diff
