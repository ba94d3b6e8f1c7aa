/*
 * Tests for the str_replace tool: similarity scoring, nearest-line hints, unified diffs and run,
 * which edits a file under a root directory. similarity drives nearest_match, whose result
 * hint_text formats. run appends that hint to a not-found error and returns a unified_diff after a
 * successful edit. The run tests write files through TempTree and read them back with slurp. They
 * check both the returned message and that refused edits leave the file unchanged.
 */
#include "tessary_pruv_dev_mcp/str_replace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sr = tessary_pruv_dev_mcp::str_replace;

TEST(Similarity, Table) {
  struct Case {
    std::string a, b;
    double want;
  } cases[] = {
      {"abc", "abc", 1.0},
      {"", "", 1.0},
      {"", "x", 0.0},
      {"abcd", "abxd", 0.75},
      {"\xC3\xA9", "e", 0.0},               // e with acute accent: two bytes, nothing shared
      {"\xC3\xA9" "a", "ea", 1.0 / 3.0},    // one shared character over three bytes
      {"kitten", "sitting", 4.0 / 7.0},
  };
  // The table's values equal 1 − (byte-level edit distance / longer length). For kitten and
  // sitting, 3 edits over 7 bytes give 4/7; "é" vs "e" needs 2 edits over 2 bytes, giving 0.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(sr::similarity(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Similarity, OnlyTheFirst512BytesCount) {
  // Both strings share their first 512 bytes, so the differing tails are ignored.
  std::string a(512, 'x'), b(512, 'x');
  a += "tail one";
  b += "something else entirely";
  EXPECT_DOUBLE_EQ(sr::similarity(a, b), 1.0);
  // A cut inside a two-byte character moves back to its start.
  std::string c(511, 'y'), d(511, 'y');
  c += "\xC3\xA9";
  d += "\xC3\xA8";
  // The cut at 512 falls after the first byte of "é"/"è" and moves back to 511, leaving two equal
  // runs of 'y'.
  EXPECT_DOUBLE_EQ(sr::similarity(c, d), 1.0);
}

namespace {
// Builds n numbered lines of fill plus index, with line put in place of line at.
std::string lines(std::size_t n, const std::string& fill, std::size_t at, const std::string& line) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += (i == at ? line : fill + std::to_string(i)) + "\n";
  return out;
}
}  // namespace

TEST(Hint, NamesTheNearestLineWithinTheFirst200) {
  const std::string needle = "let total = compute(values);";
  // The only matching line is 250, past the first 200, so there is no hint.
  EXPECT_EQ(sr::hint_text(lines(300, "zz", 250, needle), needle), "");
  // Only the first line of old_str is compared. The found line is shown without its surrounding
  // whitespace, and the line number is 1-based.
  EXPECT_EQ(sr::hint_text(lines(300, "zz", 150, "    " + needle + "  "), needle + "\nmore"),
            "\n Hint: nearest match around line 150 (similarity 1.00):\n"
            "  found:    \"let total = compute(values);\"\n"
            "  expected: \"let total = compute(values);\"");
  // A blank first line of old_str gives no hint, whatever follows.
  EXPECT_EQ(sr::hint_text(lines(20, "zz", 5, needle), "   \r\n" + needle), "");
}

TEST(Hint, LaterLineWinsATieAndTheThresholdIsStrict) {
  std::string file;
  for (int i = 1; i <= 50; ++i) file += (i == 10 || i == 40 ? "abcdefghij" : "-") + std::string("\n");
  auto m = sr::nearest_match(file, "abcdefghiX");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 39u);
  // 3 of 5 bytes shared: exactly 0.6 is no match.
  EXPECT_FALSE(sr::nearest_match("abcxy\n", "abczz"));
  // 4 of 5 bytes shared is 0.8, above the threshold.
  EXPECT_TRUE(sr::nearest_match("abcdy\n", "abcdz"));
}

TEST(UnifiedDiff, OneChangeInTheMiddleHasThreeLinesOfContext) {
  std::string old_text, new_text;
  for (int i = 1; i <= 10; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    new_text += (i == 5 ? std::string("changed") : "line " + std::to_string(i)) + "\n";
  }
  EXPECT_EQ(sr::unified_diff(old_text, new_text, "/home/u/x.txt"),
            "--- a//home/u/x.txt\n+++ b//home/u/x.txt\n"
            "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+changed\n line 6\n line 7\n line 8\n");
}

TEST(UnifiedDiff, Table) {
  struct Case {
    const char* name;
    std::string old_text, new_text, want_body;
  } cases[] = {
      {"equal texts: header alone", "a\nb\n", "a\nb\n", ""},
      {"last line without line feed", "a\nb", "a\nc",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
      {"line feed added at the end", "a", "a\n", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
      {"insert into empty", "", "x\n", "@@ -0,0 +1 @@\n+x\n"},
      {"delete everything", "x\ny\n", "", "@@ -1,2 +0,0 @@\n-x\n-y\n"},
      {"two hunks apart",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n",
       "1\nX\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\nY\n16\n",
       "@@ -1,5 +1,5 @@\n 1\n-2\n+X\n 3\n 4\n 5\n@@ -12,5 +12,5 @@\n 12\n 13\n 14\n-15\n+Y\n 16\n"},
      {"contexts that touch merge",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
       "1\nX\n3\n4\n5\n6\n7\n8\nY\n10\n",
       "@@ -1,10 +1,10 @@\n 1\n-2\n+X\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+Y\n 10\n"},
      {"one line more between them splits",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
       "1\nX\n3\n4\n5\n6\n7\n8\n9\nY\n",
       "@@ -1,5 +1,5 @@\n 1\n-2\n+X\n 3\n 4\n 5\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+Y\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sr::unified_diff(c.old_text, c.new_text, "f"), "--- a/f\n+++ b/f\n" + c.want_body) << c.name;
  }
}

// Every tenth of 2000 ~304-byte lines changes. Nine unchanged lines between edits exceed 3 + 3
// context, so each change gets its own hunk, and together they run far past kMaxDiffBytes.
TEST(UnifiedDiff, CutAfterTheLastHunkThatFits) {
  std::string old_text, new_text;
  const std::string pad(300, 'p');
  for (int i = 0; i < 2000; ++i) {
    old_text += pad + std::to_string(i) + "\n";
    new_text += (i % 10 == 0 ? "new " : "") + pad + std::to_string(i) + "\n";
  }
  const auto d = sr::unified_diff(old_text, new_text, "f");
  ASSERT_TRUE(d.ends_with("\n[diff truncated]\n"));
  // Kept hunks plus the marker stay within the limit.
  EXPECT_LE(d.size(), sr::kMaxDiffBytes + sr::kDiffTruncated.size());
  // What precedes the marker is whole hunks: the last kept line is complete.
  const auto body = d.substr(0, d.size() - sr::kDiffTruncated.size());
  EXPECT_EQ(body.back(), '\n');
}

TEST(UnifiedDiff, LargeFileWithSmallEditIsQuick) {
  std::string old_text;
  for (int i = 0; i < 200000; ++i) old_text += "row " + std::to_string(i) + "\n";
  std::string new_text = old_text;
  new_text.replace(new_text.find("row 100000\n"), 10, "row X");
  const auto d = sr::unified_diff(old_text, new_text, "big");
  EXPECT_NE(d.find("@@ -99998,7 +99998,7 @@\n"), std::string::npos);
}

#include <filesystem>
#include <fstream>

#include "helper_fixture.hpp"

namespace {

// Reads the whole file in binary mode, so bytes are compared exactly.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds parameters with replace_all off unless asked.
tessary_pruv_dev_mcp::StrReplaceParams params(std::string path, std::string old_str, std::string new_str,
                                              bool all = false) {
  tessary_pruv_dev_mcp::StrReplaceParams p;
  p.path = std::move(path);
  p.old_str = std::move(old_str);
  p.new_str = std::move(new_str);
  p.replace_all = all;
  return p;
}

}  // namespace

TEST(StrReplaceTool, ReplacesOneOrEveryOccurrence) {
  devmcp_test::TempTree t;
  const auto f = t.write("f.txt", "a x b x\n");
  const auto canon = std::filesystem::canonical(f).string();

  // Two matches without replace_all are refused, and the file keeps its text.
  auto r = sr::run(t.root(), params("f.txt", "x", "y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_EQ(r.error().message, "old_str matched multiple locations in " + canon +
                                   "; provide more surrounding context to make the match unique.");
  EXPECT_EQ(slurp(f), "a x b x\n");

  r = sr::run(t.root(), params("f.txt", "x", "y", true));
  ASSERT_TRUE(r) << r.error().message;
  // The message gives the count, a blank line, then the diff headed by the canonical path.
  EXPECT_EQ(*r, "Replaced 2 occurrence(s) in " + canon + ".\n\n--- a/" + canon + "\n+++ b/" + canon +
                    "\n@@ -1 +1 @@\n-a x b x\n+a y b y\n");
  EXPECT_EQ(slurp(f), "a y b y\n");

  // An absolute path is also accepted. A count of 1 uses the singular "occurrence".
  r = sr::run(t.root(), params(canon, "b", "c", true));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("Replaced 1 occurrence in "));
}

TEST(StrReplaceTool, RefusalsLeaveTheFileAlone) {
  devmcp_test::TempTree t;
  const auto f = t.write("f.txt", "line\n");
  struct Case {
    tessary_pruv_dev_mcp::StrReplaceParams p;
    std::string message_start;
  } cases[] = {
      {params("f.txt", "", "x"), "old_str must not be empty"},
      // Too long is refused before the file is read: a missing file says so too.
      {params("missing.txt", std::string(1'048'577, 'a'), "x"), "old_str/new_str exceeds 1048576 byte limit"},
      {params("f.txt", "line", std::string(1'048'577, 'a')), "old_str/new_str exceeds 1048576 byte limit"},
  };
  // The size limit is 1048576 bytes for each of old_str and new_str. The cases use one byte over,
  // checked before the file is read.
  for (const auto& c : cases) {
    auto r = sr::run(t.root(), c.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message_start);
  }
  // A file of 10 MiB that would grow by one byte.
  const auto big = t.write("big.txt", std::string(10'485'759, 'z') + "Q");
  auto r = sr::run(t.root(), params("big.txt", "Q", "QQ"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "result would exceed 10485760 byte limit (10485761 bytes projected)");
  EXPECT_EQ(std::filesystem::file_size(big), 10'485'760u);
  EXPECT_EQ(slurp(f), "line\n");
}

TEST(StrReplaceTool, NotFoundShowsASnippetAndTheHint) {
  devmcp_test::TempTree t;
  std::string text;
  for (int i = 1; i <= 20; ++i) text += (i == 12 ? "    value = compute(a, b);" : "other " + std::to_string(i)) + "\n";
  const auto f = t.write("f.rs", text);
  const auto canon = std::filesystem::canonical(f).string();
  // The hint uses only old_str's first line. The snippet shows the newline escaped as \n.
  auto r = sr::run(t.root(), params("f.rs", "value = compute(a, b);\n  more = 2;", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "old_str not found in " + canon +
                                   ".\nold_str (truncated): \"value = compute(a, b);\\n  more = 2;\"\n Hint: nearest "
                                   "match around line 12 (similarity 1.00):\n  found:    \"value = compute(a, b);\"\n"
                                   "  expected: \"value = compute(a, b);\"");
  const std::string hundred(100, 'q');
  // A 100-byte old_str is shown as its first 80 bytes followed by an ellipsis, and no hint is
  // given.
  r = sr::run(t.root(), params("f.rs", hundred, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "old_str not found in " + canon + ".\nold_str (truncated): \"" + std::string(80, 'q') + "\xE2\x80\xA6\"");
}
