// The unified-diff reader, the strict position check and the application
// behind `mem patch`.
#include <gtest/gtest.h>

#include "tessary_pruv_cli/commands/mem_patch.hpp"

namespace tessary_pruv_cli::commands::mem {
namespace {

UnifiedDiff parsed(std::string_view text) {
  auto diff = parse_unified_diff(text);
  EXPECT_TRUE(diff) << diff.error();
  return diff ? *diff : UnifiedDiff{};
}

TEST(MemPatchReader, HeadersHunksAndMarkers) {
  auto diff = parsed(
      "some preamble\n"
      "--- a/notes\t2024-01-01\n"
      "+++ b/notes\n"
      "@@ -1,3 +1,3 @@ section\n"
      " one\n"
      "-two\n"
      "+TWO\n"
      "\n"
      "@@ -5 +5 @@\n"
      "-last\n"
      "\\ No newline at end of file\n"
      "+LAST\n");
  ASSERT_EQ(diff.hunks.size(), 2u);
  const auto& first = diff.hunks[0];
  EXPECT_EQ(first.old_start, 1u);
  EXPECT_EQ(first.old_len, 3u);
  // An empty body line is an empty context line.
  EXPECT_EQ(first.preimage(), (std::vector<std::string_view>{"one\n", "two\n", "\n"}));
  EXPECT_EQ(first.postimage(), (std::vector<std::string_view>{"one\n", "TWO\n", "\n"}));
  const auto& second = diff.hunks[1];
  EXPECT_EQ(second.old_len, 1u);  // a range without a count spans one line
  EXPECT_EQ(second.preimage(), (std::vector<std::string_view>{"last"}));
  EXPECT_EQ(second.postimage(), (std::vector<std::string_view>{"LAST\n"}));
  // No header at all, and no hunk at all, are both readable.
  EXPECT_EQ(parsed("@@ -1 +1 @@\n-a\n+b\n").hunks.size(), 1u);
  EXPECT_TRUE(parsed("").hunks.empty());
}

TEST(MemPatchReader, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"--- a\n--- b\n", "error parsing patch at byte 6: multiple '---' lines"},
      {"+++ a\n+++ b\n", "error parsing patch at byte 6: multiple '+++' lines"},
      {"--- \"a\n", "error parsing patch at byte 0: filename unterminated"},
      {"--- \"a\\q\"\n", "error parsing patch at byte 0: invalid escaped character"},
      {"--- a\n+++ b\ngarbage\n", "error parsing patch at byte 12: unable to parse hunk header"},
      {"@@ -1 +1\n-a\n", "error parsing patch at byte 0: hunk header unterminated"},
      {"@@ -x +1 @@\n-a\n", "error parsing patch at byte 0: can't parse range"},
      {"@@ -1,2 +1 @@\n-a\n+b\n", "error parsing patch at byte 0: hunk header does not match hunk"},
      {"@@ -1 +1 @@\n-a\n+b\n?\n", "error parsing patch at byte 18: unexpected line in hunk body"},
      {"@@ -1 +1 @@\n\\ No newline at end of file\n", "error parsing patch at byte 12: unexpected 'No newline at end of file' line"},
      {"@@ -1,2 +1,2 @@\n a\n\\ No newline at end of file\n b\n",
       "error parsing patch at byte 47: expected end of hunk"},
      {"@@ -1,2 +1 @@\n-a\n\\ No newline at end of file\n-b\n+c\n",
       "error parsing patch at byte 45: expected no more deleted lines"},
      // A second marker finds its line already without a line end.
      {"@@ -1 +1 @@\n-a\n+b\n\\ No newline at end of file\n\\ No newline at end of file\n",
       "error parsing patch at byte 46: missing newline"},
      {"@@ -3 +3 @@\n-a\n+b\n@@ -1 +1 @@\n-c\n+d\n", "error parsing patch: hunks not in order or overlap"},
  };
  for (const auto& c : cases) {
    auto diff = parse_unified_diff(c.text);
    ASSERT_FALSE(diff) << c.text;
    EXPECT_EQ(diff.error(), c.error) << c.text;
  }
}

TEST(MemPatchStrict, EveryHunkAtItsDeclaredLine) {
  const std::string value = "a\nb\nc\nd";
  struct Case {
    const char* patch;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"@@ -2,2 +2,2 @@\n b\n-c\n+C\n", nullptr},
      // The same context one line off: a search would find it, the check does not.
      {"@@ -1,2 +1,2 @@\n b\n-c\n+C\n", "hunk #1 preimage mismatch at line 1: patch expects \"b\\n\" but value has \"a\\n\""},
      // The last line has no line feed, the patch forgot the marker.
      {"@@ -4 +4 @@\n-d\n+D\n", "hunk #1 preimage mismatch at line 4: patch expects \"d\\n\" but value has \"d\""},
      {"@@ -4 +4 @@\n-d\n\\ No newline at end of file\n+D\n", nullptr},
      {"@@ -0,0 +1 @@\n+first\n", nullptr},
      {"@@ -2,0 +3 @@\n+inserted\n",
       "hunk #1 has empty preimage at line 2; pure no-context insertions into non-empty values are not supported "
       "(regenerate the patch with `diff -u` to include surrounding context)"},
      {"@@ -0 +1 @@\n-a\n+b\n", "hunk #1 has invalid line number 0"},
      {"@@ -18446744073709551615,2 +1,2 @@\n a\n b\n", "hunk #1 line range overflows"},
      {"@@ -3,3 +3,3 @@\n c\n d\n e\n",
       "hunk #1 expects 3 preimage line(s) starting at line 3, but the value only has 4 line(s)"},
      {"@@ -1 +1 @@\n-a\n+A\n@@ -3 +3 @@\n-x\n+X\n", "hunk #2 preimage mismatch at line 3: patch expects \"x\\n\" but value has \"c\\n\""},
      // The new start must be where the old start lands, counting the lines
      // that earlier hunks added or removed.
      {"@@ -1 +1,2 @@\n-a\n+A\n+A2\n@@ -3 +4 @@\n-c\n+C\n", nullptr},
      {"@@ -1,2 +1 @@\n-a\n b\n@@ -4 +2,0 @@\n-d\n\\ No newline at end of file\n", nullptr},
      {"@@ -3 +1 @@\n-c\n+C\n", "hunk #1 declares new start line 1, but at old start line 3 it lands at line 3 of the result"},
      {"@@ -1 +1,2 @@\n-a\n+A\n+A2\n@@ -3 +3 @@\n-c\n+C\n",
       "hunk #2 declares new start line 3, but at old start line 3 it lands at line 4 of the result"},
  };
  for (const auto& c : cases) {
    auto diff = parsed(c.patch);
    auto checked = verify_hunks_at_declared_position(value, diff);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.patch << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.patch;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
  EXPECT_TRUE(value_lines("").empty());
  EXPECT_EQ(value_lines("x\n\ny"), (std::vector<std::string_view>{"x\n", "\n", "y"}));
}

TEST(MemPatchApply, EachHunkWhereItWasChecked) {
  EXPECT_EQ(*apply_unified_diff("a\nb\nc\n", parsed("@@ -2 +2 @@\n-b\n+B\n")), "a\nB\nc\n");
  EXPECT_EQ(*apply_unified_diff("", parsed("@@ -0,0 +1,2 @@\n+x\n+y\n")), "x\ny\n");
  EXPECT_EQ(*apply_unified_diff("keep\nlast", parsed("@@ -2 +2 @@\n-last\n\\ No newline at end of file\n+last\n")),
            "keep\nlast\n");
  // The same text earlier in the value is not where the hunk was checked:
  // the third line changes, never the first.
  EXPECT_EQ(*apply_unified_diff("x\nb\nx\nb\n", parsed("@@ -3 +3 @@\n-x\n+X\n")), "x\nb\nX\nb\n");
  EXPECT_EQ(*apply_unified_diff("a\nb\nc\n", parsed("@@ -1 +1,2 @@\n-a\n+A\n+A2\n@@ -3 +4 @@\n-c\n+C\n")),
            "A\nA2\nb\nC\n");
  // A line produced by an earlier hunk is never matched again.
  auto twice = apply_unified_diff("a\nb\n", parsed("@@ -1 +1 @@\n-a\n+b\n@@ -2 +2 @@\n-b\n+c\n"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, "b\nc\n");
  for (const char* patch : {"@@ -1 +1 @@\n-a\n+A\n@@ -2 +2 @@\n-z\n+Z\n", "@@ -1 +1 @@\n-a\n+A\n@@ -3 +3 @@\n-b\n+B\n"}) {
    auto missing = apply_unified_diff("a\nb\n", parsed(patch));
    ASSERT_FALSE(missing) << patch;
    EXPECT_EQ(missing.error(), "error applying hunk #2");
  }
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::mem
