/*
 * Exercises the file tools against a fresh temporary root: read_file::run, write_file::run and
 * paths::utf8_error. A read answers a header naming the line window, then numbered lines, then a
 * hint naming the next offset when lines remain; an empty file gets a one-line notice instead. A
 * relative path resolves against the optional workdir, or the root when none is given, and an
 * absolute path is used as given even with a workdir that does not exist. A refusal is a ToolError
 * pairing a code with a message, and the write test also checks modes, symlink targets and that no
 * ".tmp" file is left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testsupport/paths.hpp"
#include "testsupport/program_runner.hpp"
#include "tessary_pruv_dev_mcp/paths.hpp"

namespace tessary_pruv_dev_mcp {
namespace {
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Masking with 0777 keeps only the permission bits, so 0600 and 0644 compare directly. A failed
// stat is flagged as a test failure, and the zeroed struct then yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class FileTools : public ::testing::Test {
 protected:
  // Expected messages are built from root, so canonicalizing it lets them match the resolved paths
  // the tools print.
  void SetUp() override { root = fs::canonical(dir.path()); }
  testsupport::TempDir dir;
  fs::path root;
};

TEST_F(FileTools, ReadWindows) {
  std::string big;
  // 2500 lines, "l1" to "l2500", so the first unlimited read stops at its 2000-line window and a
  // second call is needed.
  for (int i = 1; i <= 2500; ++i) big += "l" + std::to_string(i) + "\n";
  write_file(root / "big.txt", big);
  write_file(root / "crlf.txt", "a\r\nb\r\nc\r");
  write_file(root / "three.txt", "1\n2\n3\n");
  write_file(root / "empty.txt", "");
  // A lone newline counts as one empty line, unlike the empty file, which has zero.
  write_file(root / "nl.txt", "\n");
  fs::create_directory(root / "w");
  write_file(root / "w" / "a.txt", "in w");

  struct Case {
    ReadFileParams params;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{"crlf.txt"}, "crlf.txt (lines 1-3 of 3)\n1:a\n2:b\n3:c\r\n"},
      {{"three.txt", 3}, "three.txt (no lines in range, file has 3 lines)"},
      {{"three.txt", 1, 0}, "three.txt (no lines in range, file has 3 lines)"},
      {{"three.txt", 1, 1}, "three.txt (lines 2-2 of 3)\n2:2\n[showing lines 2-2 of 3; use offset=2 to continue]\n"},
      {{"empty.txt"}, "empty.txt is empty (0 lines)"},
      {{"nl.txt"}, "nl.txt (lines 1-1 of 1)\n1:\n"},
      {{"a.txt", {}, {}, (root / "w").string()}, "a.txt (lines 1-1 of 1)\n1:in w\n"},
      {{(root / "three.txt").string(), {}, 1, "/nonexistent"},
       (root / "three.txt").string() + " (lines 1-1 of 3)\n1:1\n[showing lines 1-1 of 3; use offset=1 to continue]\n"},
  };
  for (const auto& c : cases) {
    auto r = read_file::run(root, c.params);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.answer);
  }

  auto first = read_file::run(root, {"big.txt"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("big.txt (lines 1-2000 of 2500)\n1:l1\n"));
  EXPECT_TRUE(first->ends_with("2000:l2000\n[showing lines 1-2000 of 2500; use offset=2000 to continue]\n"));
  auto rest = read_file::run(root, {"big.txt", 2000});
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->starts_with("big.txt (lines 2001-2500 of 2500)\n2001:l2001\n"));
  EXPECT_TRUE(rest->ends_with("2500:l2500\n"));
}

TEST_F(FileTools, ReadErrors) {
  // After "ok\n", the stray byte sits at index 3, as the expected message says. In cut.txt the
  // sequence starting at index 2 is cut short by the end of the file.
  write_file(root / "bad.txt", "ok\n\xff");
  write_file(root / "cut.txt", "ok\xe2\x82");
  write_file(root / "nul.txt", std::string("a\0b", 3));
  // The comma expression creates the empty file first and then hands its path to resize_file,
  // which pads it with zero bytes to one byte past kFileLimit.
  fs::resize_file((write_file(root / "huge.txt", ""), root / "huge.txt"), kFileLimit + 1);
  fs::resize_file((write_file(root / "limit.txt", ""), root / "limit.txt"), kFileLimit);

  struct Case {
    std::string path;
    ToolError error;
  };
  const std::vector<Case> cases = {
      {".", {kInvalidParams, "not a regular file: " + root.string()}},
      {"missing.txt",
       {kInvalidParams, "path not accessible: " + (root / "missing.txt").string() +
                            " (No such file or directory (os error 2))"}},
      {"huge.txt",
       {kInvalidParams, "file too large: " + (root / "huge.txt").string() + " is 10485761 bytes (limit 10485760 bytes)"}},
      {"bad.txt", {kInternalError, "not valid UTF-8: " + (root / "bad.txt").string() +
                                        ": invalid utf-8 sequence of 1 bytes from index 3"}},
      {"cut.txt", {kInternalError, "not valid UTF-8: " + (root / "cut.txt").string() +
                                        ": incomplete utf-8 byte sequence from index 2"}},
  };
  for (const auto& c : cases) {
    auto r = read_file::run(root, {c.path});
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  // NUL bytes pass the UTF-8 check, so both files read successfully, the second being exactly at
  // the size limit.
  EXPECT_TRUE(read_file::run(root, {"nul.txt"}));
  EXPECT_TRUE(read_file::run(root, {"limit.txt"}));  // exactly the limit (NUL bytes are text)
}

TEST_F(FileTools, Utf8Errors) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  // utf8_error gives nullopt for valid text, else a message naming the start index. A sequence
  // broken by a non-continuation byte reports how many bytes it had read, 2 or 3 here. Running out
  // of input mid-sequence reports "incomplete" instead.
  for (const auto& c : std::vector<Case>{
           {"a\u00e9\u20ac\U0001F600", std::nullopt},
           {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
           {"ab\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // surrogate
           {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
           {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
           {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
       })
    EXPECT_EQ(paths::utf8_error(c.bytes), c.error);
}

TEST_F(FileTools, WritesAreAtomicAndKeepModes) {
  auto r = write_file::run(root, {"new.txt", "h\u00e9"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Wrote " + (root / "new.txt").string() + " (3 bytes).");
  EXPECT_EQ(mode_of(root / "new.txt"), 0600u);

  write_file(root / "old.txt", "old");
  ::chmod((root / "old.txt").c_str(), 0644);
  // Writing through the link replaces old.txt's content and keeps its 0644 mode, while link.txt
  // stays a symlink.
  fs::create_symlink("old.txt", root / "link.txt");
  ASSERT_TRUE(write_file::run(root, {"link.txt", "new"}));
  EXPECT_TRUE(fs::is_symlink(root / "link.txt"));  // the target was replaced, not the link
  EXPECT_EQ(read_file(root / "old.txt"), "new");
  EXPECT_EQ(mode_of(root / "old.txt"), 0644u);

  fs::create_directory(root / "sub");
  // The third field is the workdir that the relative path resolves against.
  ASSERT_TRUE(write_file::run(root, {"x.txt", "in sub", (root / "sub").string()}));
  EXPECT_EQ(read_file(root / "sub" / "x.txt"), "in sub");

  struct Case {
    WriteFileParams params;
    int code;
    std::string message_start;
  };
  // A missing parent is kInvalidParams, and so are oversized content and a path with no file name.
  // Writing over a directory, or "/", fails as kInternalError. Only message prefixes are compared,
  // because the system error text follows them.
  const std::vector<Case> cases = {
      {{"nodir/a.txt", "x"}, kInvalidParams, "parent directory not accessible: " + (root / "nodir").string() + " ("},
      {{"sub", "x"}, kInternalError, "failed to write " + (root / "sub").string() + ": "},
      {{"old.txt", std::string(kFileLimit + 1, 'x')}, kInvalidParams, "content exceeds 10485760 byte limit"},
      {{"/", "x"}, kInternalError, "failed to write /: "},
      {{"a/..", "x"}, kInvalidParams, "path has no file name: " + (root / "a/..").string()},
  };
  for (const auto& c : cases) {
    auto w = write_file::run(root, c.params);
    ASSERT_FALSE(w.has_value()) << c.params.path;
    EXPECT_EQ(w.error().code, c.code) << w.error().message;
    EXPECT_TRUE(w.error().message.starts_with(c.message_start)) << w.error().message;
  }
  // The failed writes left the earlier content and the directory untouched.
  EXPECT_EQ(read_file(root / "old.txt"), "new");
  EXPECT_TRUE(fs::is_directory(root / "sub"));
  for (auto& e : fs::directory_iterator(root))  // no temporary file left behind
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace tessary_pruv_dev_mcp
