#pragma once
// Unified diffs for one memory value: the reader, the strict position check
// and the application. A memory slug is one virtual file, so only one-file
// patches are read.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessary_pruv_cli::commands::mem {

struct DiffLine {
  enum class Op { Context, Delete, Insert };
  Op op;
  std::string text;  // with its line end, unless the patch marks it missing
};

struct Hunk {
  std::uint64_t old_start = 0, old_len = 0;
  std::uint64_t new_start = 0, new_len = 0;
  std::vector<DiffLine> lines;

  std::vector<std::string_view> preimage() const;
  std::vector<std::string_view> postimage() const;
};

struct UnifiedDiff {
  std::vector<Hunk> hunks;
};

// Reads a unified diff. Errors read "error parsing patch at byte N: reason"
// or "error parsing patch: reason".
std::expected<UnifiedDiff, std::string> parse_unified_diff(std::string_view text);

// The value cut after each line feed (each line keeps it); an empty value
// has no lines.
std::vector<std::string_view> value_lines(std::string_view value);

// Every hunk must match exactly where its header says: no search, no fuzz;
// and its new start must be where its old start lands once the hunks before
// it are applied. Returns the reason for the first hunk that fails.
std::expected<void, std::string> verify_hunks_at_declared_position(std::string_view value, const UnifiedDiff& diff);

// Applies the hunks in order, each at its old start, which is where the
// check above verified it; "error applying hunk #N" when one does not match
// there.
std::expected<std::string, std::string> apply_unified_diff(std::string_view value, const UnifiedDiff& diff);

}  // namespace tessary_pruv_cli::commands::mem
