#pragma once
// Text helpers of the string-replacement tool: a likeness score, the hint that
// points the model at the line most like what it looked for, and a unified
// diff of a change.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <expected>
#include <filesystem>

#include "tessary_pruv_dev_mcp/params.hpp"
#include "tessary_pruv_dev_mcp/tool_error.hpp"

namespace tessary_pruv_dev_mcp::str_replace {

// Diffs longer than this (header included) are cut after the last whole hunk.
inline constexpr std::size_t kMaxDiffBytes = 65'536;
inline constexpr std::string_view kDiffTruncated = "\n[diff truncated]\n";
// Each side of a likeness comparison is cut to this many bytes.
inline constexpr std::size_t kSimilarityCut = 512;
// Only the first lines of a file are searched for a hint.
inline constexpr std::size_t kHintLines = 200;
// A line must score strictly above this to be offered as a hint.
inline constexpr double kHintThreshold = 0.6;

// Characters two texts share in order (a longest common subsequence of
// Unicode characters, each side cut to 512 bytes) divided by the byte length
// of the longer cut text; 1 for equal texts, 0 when only one is empty.
double similarity(std::string_view a, std::string_view b);

struct NearestMatch {
  std::size_t index = 0;  // 0-based line index
  double similarity = 0;
  std::string line;  // trimmed
};

// The line among the first 200 most like `needle`, scoring above 0.6; the
// later line wins a tie.
std::optional<NearestMatch> nearest_match(std::string_view file_text, std::string_view needle);

// The hint appended to a not-found message, or "" when there is none.
std::string hint_text(std::string_view file_text, std::string_view old_str);

// A unified diff (3 lines of context) of `old_text` against `new_text`, with
// the header "--- a/{path}\n+++ b/{path}\n".
std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view path);

// Each of old_str and new_str may hold at most this many bytes.
inline constexpr std::size_t kMaxArgumentBytes = 1'048'576;
// The file after the replacement may hold at most this many bytes.
inline constexpr std::int64_t kMaxResultBytes = 10'485'760;
// Characters of old_str shown in the not-found message.
inline constexpr std::size_t kSnippetChars = 80;

// The find-and-replace tool: replaces one exact occurrence of old_str (or
// every one with replace_all), writes the file atomically and answers with
// the diff; a miss answers with the nearest line as a hint.
std::expected<std::string, ToolError> run(const std::filesystem::path& server_workdir,
                                          const StrReplaceParams& params);

}  // namespace tessary_pruv_dev_mcp::str_replace
