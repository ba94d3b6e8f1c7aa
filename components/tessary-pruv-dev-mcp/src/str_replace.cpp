/*
 * Implements the string-replacement edit. It reads a text file through the path helpers and
 * requires old_str to occur exactly once unless replace_all is set. It then checks the projected
 * size, rewrites the file atomically and reports the change as a unified diff. When old_str is not
 * found, hint_text scans the file's first lines for the one most like old_str's first line, using
 * similarity as the score. unified_diff turns lines into tokens, runs the Myers diff on them and
 * groups the changes into hunks with context, stopping at a byte limit.
 */
#include "tessary_pruv_dev_mcp/str_replace.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "myers.hpp"
#include "tessary_pruv_dev_mcp/paths.hpp"
#include "nostr/util.hpp"
#include "platform/utf8.hpp"
#include "text.hpp"

namespace tessary_pruv_dev_mcp::str_replace {
namespace {

// Number of unchanged lines shown around each change. Two changes separated by at most twice this
// many equal lines share one hunk.
constexpr std::size_t kContext = 3;

}  // namespace

// Divides the longest common subsequence of code points by the longer byte length. For example,
// "abc" and "abd" share 2 characters and the longer length is 3, so the score is 0.67. Both inputs
// are first cut to kSimilarityCut bytes at a character boundary, which bounds the subsequence
// work.
double similarity(std::string_view a, std::string_view b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  a = text::cut_at_char_boundary(a, kSimilarityCut);
  b = text::cut_at_char_boundary(b, kSimilarityCut);
  const auto ca = text::chars(a);
  const auto cb = text::chars(b);
  const auto common = diff::lcs_length(ca, cb);
  // Characters over bytes, as the score is defined: multi-byte text scores
  // lower than the same text in ASCII.
  return static_cast<double>(common) / static_cast<double>(std::max(a.size(), b.size()));
}

// Only the first kHintLines lines are scanned, each one trimmed. A score must exceed
// kHintThreshold to count, and because the test uses ">=" a later line with an equal score
// replaces an earlier one. The stored index is zero-based.
std::optional<NearestMatch> nearest_match(std::string_view file_text, std::string_view needle) {
  std::optional<NearestMatch> best;
  const auto lines = text::split_lines(file_text);
  const std::size_t n = std::min(lines.size(), kHintLines);
  for (std::size_t i = 0; i < n; ++i) {
    const auto line = platform::trim_unicode(lines[i]);
    const double score = similarity(line, needle);
    if (score > kHintThreshold && (!best || score >= best->similarity)) {
      best = NearestMatch{i, score, std::string(line)};
    }
  }
  return best;
}

std::string hint_text(std::string_view file_text, std::string_view old_str) {
  // Only old_str's first line is compared, with a trailing CR and surrounding white space removed;
  // a blank first line gives no hint.
  auto first = old_str.substr(0, old_str.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const auto needle = platform::trim_unicode(first);
  if (needle.empty()) return {};
  const auto match = nearest_match(file_text, needle);
  if (!match) return {};
  // Adding 1 turns the zero-based index into a line number.
  return fmt::format("\n Hint: nearest match around line {} (similarity {:.2f}):\n  found:    {}\n  expected: {}",
                     match->index + 1, match->similarity, nostr::quoted(match->line), nostr::quoted(needle));
}

namespace {

// Lines that keep their line feed, so a last line without one differs from
// the same text with one.
std::vector<std::string_view> lines_with_ends(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    // Empty input yields no lines, and every piece it yields is non-empty.
    std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

// One diff operation together with its position in both texts. Equal and Delete read old_lines[a],
// and Insert reads new_lines[b].
struct Entry {
  diff::Op op;
  std::size_t a;  // lines of the old text before this entry
  std::size_t b;  // lines of the new text before this entry
};

// Builds one side of a hunk header from the number of lines before it and its length. (4,3) gives
// "5,3" and (4,1) gives "5". An empty side (4,0) gives "4,0", naming the line after which the
// empty range sits.
std::string range(std::size_t before, std::size_t count) {
  if (count == 0) return fmt::format("{},0", before);
  if (count == 1) return fmt::format("{}", before + 1);
  return fmt::format("{},{}", before + 1, count);
}

void append_line(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out.append(line);
  // Only the last line of a text can lack a line feed, and the marker line keeps that difference
  // visible in the diff.
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path) {
  // The two header lines are always written, so identical texts produce just those lines.
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  if (old_text == new_text) return out;

  const auto old_lines = lines_with_ends(old_text);
  const auto new_lines = lines_with_ends(new_text);
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto tokens = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> t;
    t.reserve(lines.size());
    // One id map serves both texts, so equal lines get equal ids and the diff compares integers.
    // emplace leaves an existing line's id unchanged.
    for (auto l : lines) t.push_back(ids.emplace(l, static_cast<std::uint32_t>(ids.size())).first->second);
    return t;
  };
  const auto ta = tokens(old_lines);
  const auto tb = tokens(new_lines);
  const auto ops = diff::myers(ta, tb);

  std::vector<Entry> entries;
  entries.reserve(ops.size());
  // a and b count the old and new lines consumed so far: Insert advances only b, Delete only a,
  // and Equal both.
  std::size_t a = 0, b = 0;
  for (auto op : ops) {
    entries.push_back({op, a, b});
    if (op != diff::Op::Insert) ++a;
    if (op != diff::Op::Delete) ++b;
  }

  const std::size_t n = entries.size();
  std::size_t i = 0;
  std::size_t prev_end = 0;
  while (i < n) {
    if (entries[i].op == diff::Op::Equal) {
      ++i;
      continue;
    }
    // The hunk starts kContext entries before the first change, but never before the previous
    // hunk's end, so no line is printed twice.
    const std::size_t start = std::max(prev_end, i >= kContext ? i - kContext : 0);
    std::size_t j = i;
    std::size_t end = n;
    // The hunk extends over the next run of changes while the equal run after it is at most
    // 2*kContext long and more changes follow. With 3 context lines, changes 6 equal lines apart
    // merge, and changes 7 apart split.
    for (;;) {
      while (j < n && entries[j].op != diff::Op::Equal) ++j;
      std::size_t k = j;
      while (k < n && entries[k].op == diff::Op::Equal) ++k;
      // Hunks whose context would touch or overlap become one.
      if (k < n && k - j <= 2 * kContext) {
        j = k;
        continue;
      }
      // Trailing context stops after kContext equal lines or at the end of the entries.
      end = std::min(j + kContext, k);
      break;
    }

    std::size_t old_count = 0, new_count = 0;
    for (std::size_t e = start; e < end; ++e) {
      if (entries[e].op != diff::Op::Insert) ++old_count;
      if (entries[e].op != diff::Op::Delete) ++new_count;
    }
    std::string hunk = fmt::format("@@ -{} +{} @@\n", range(entries[start].a, old_count),
                                   range(entries[start].b, new_count));
    for (std::size_t e = start; e < end; ++e) {
      switch (entries[e].op) {
        case diff::Op::Equal: append_line(hunk, ' ', old_lines[entries[e].a]); break;
        case diff::Op::Delete: append_line(hunk, '-', old_lines[entries[e].a]); break;
        case diff::Op::Insert: append_line(hunk, '+', new_lines[entries[e].b]); break;
      }
    }
    // A hunk that would push the output past kMaxDiffBytes is dropped whole, and the truncation
    // marker ends the diff; earlier hunks stay.
    if (out.size() + hunk.size() > kMaxDiffBytes) {
      out += kDiffTruncated;
      return out;
    }
    out += hunk;
    prev_end = end;
    i = end;
  }
  return out;
}

namespace {

// Quotes old_str, cut after kSnippetChars characters with an ellipsis added; a shorter string is
// quoted whole.
std::string snippet(std::string_view old_str) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kSnippetChars && pos < old_str.size(); ++n) text::next_char(old_str, pos);
  if (pos >= old_str.size()) return nostr::quoted(old_str);
  return nostr::quoted(std::string(old_str.substr(0, pos)) + "\u2026");
}

// Computes base + count*delta, clamped to the int64 range. count is never negative at the call
// site, so an overflowing product takes the sign of delta.
std::int64_t saturating(std::int64_t base, std::int64_t count, std::int64_t delta) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(count, delta, &product)) {
    return (delta > 0) ? INT64_MAX : INT64_MIN;
  }
  std::int64_t sum = 0;
  if (__builtin_add_overflow(base, product, &sum)) return product > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

}  // namespace

std::expected<std::string, ToolError> run(const std::filesystem::path& server_workdir, const StrReplaceParams& p) {
  if (p.old_str.empty()) return std::unexpected(ToolError{kInvalidParams, "old_str must not be empty"});
  if (p.old_str.size() > kMaxArgumentBytes || p.new_str.size() > kMaxArgumentBytes) {
    return std::unexpected(
        ToolError{kInvalidParams, fmt::format("old_str/new_str exceeds {} byte limit", kMaxArgumentBytes)});
  }
  auto file = paths::read_text_file(server_workdir, p.path, p.workdir);
  if (!file) return std::unexpected(file.error());
  const std::string& content = file->text;
  const std::string path = file->path.string();

  // Counts non-overlapping matches, because each search starts at the end of the previous match:
  // "aa" occurs once in "aaa". Without replace_all the count stops at 2, which is enough to tell a
  // unique match from an ambiguous one.
  std::size_t count = 0;
  for (std::size_t at = content.find(p.old_str); at != std::string::npos;
       at = content.find(p.old_str, at + p.old_str.size())) {
    ++count;
    if (!p.replace_all && count == 2) break;
  }
  if (count == 0) {
    return std::unexpected(ToolError{kInvalidParams, fmt::format("old_str not found in {}.\nold_str (truncated): {}{}",
                                                                 path, snippet(p.old_str),
                                                                 hint_text(content, p.old_str))});
  }
  if (count >= 2 && !p.replace_all) {
    return std::unexpected(ToolError{
        kInvalidParams,
        fmt::format("old_str matched multiple locations in {}; provide more surrounding context to make the match unique.",
                    path)});
  }
  // The size after replacement is checked before the text is built. For example, 100 bytes with 3
  // matches, old_str of 5 bytes and new_str of 8 bytes gives 109.
  const std::int64_t projected =
      saturating(static_cast<std::int64_t>(content.size()), static_cast<std::int64_t>(count),
                 static_cast<std::int64_t>(p.new_str.size()) - static_cast<std::int64_t>(p.old_str.size()));
  if (projected > kMaxResultBytes) {
    return std::unexpected(ToolError{
        kInvalidParams,
        fmt::format("result would exceed {} byte limit ({} bytes projected)", kMaxResultBytes, projected)});
  }

  std::string updated;
  updated.reserve(static_cast<std::size_t>(std::max<std::int64_t>(projected, 0)));
  std::size_t from = 0;
  // Without replace_all the loop stops after the first match, which by now is the only one.
  for (std::size_t at = content.find(p.old_str); at != std::string::npos;
       at = p.replace_all ? content.find(p.old_str, at + p.old_str.size()) : std::string::npos) {
    updated.append(content, from, at - from).append(p.new_str);
    from = at + p.old_str.size();
  }
  // Copies the text that follows the last match.
  updated.append(content, from);

  // Written even when nothing changes, as the caller asked for a write.
  if (auto w = write_file::atomic_write(file->path, updated); !w) {
    return std::unexpected(ToolError{kInternalError, fmt::format("failed to write {}: {}", path, w.error())});
  }
  // Without replace_all the count here is always 1.
  const std::string what = count == 1 ? std::string("1 occurrence") : fmt::format("{} occurrence(s)", count);
  return fmt::format("Replaced {} in {}.\n\n{}", what, path, unified_diff(content, updated, path));
}

}  // namespace tessary_pruv_dev_mcp::str_replace
