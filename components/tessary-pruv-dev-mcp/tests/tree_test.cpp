/*
 * Tests the directory-listing tool and its git-style ignore matching. The tests cover argument
 * parsing from a table of argv cases, line counts and per-directory totals, depth and size
 * truncation, error reporting through run, and wildmatch globbing. Every listing goes through
 * list, which builds a new IsolatedEnv so HOME is an empty temporary directory and PATH is fixed.
 * That keeps the machine's own git configuration out of the ignore rules. The last test builds a
 * repository with nested ignore files and checks Matcher::ignored against git check-ignore path by
 * path, and it skips when git is not installed.
 */
#include "tessary_pruv_dev_mcp/tree.hpp"

#include <gtest/gtest.h>

#include "helper_fixture.hpp"
#include "ignore.hpp"
#include "platform/run_sync.hpp"

namespace tree = tessary_pruv_dev_mcp::tree;
namespace ignore = tessary_pruv_dev_mcp::ignore;
using devmcp_test::TempTree;

namespace {

// An environment whose home holds no git configuration of the machine's.
struct IsolatedEnv {
  // A fresh temporary directory used as HOME. Nothing is written into it, so nothing under HOME
  // can add ignore rules.
  TempTree home;
  platform::MapEnvironment env;
  IsolatedEnv() {
    env.set("HOME", home.root().string());
    // A fixed PATH, so programs are looked up only in the system directories and not wherever the
    // caller's PATH points.
    env.set("PATH", "/usr/bin:/bin");
  }
};

// Returns the listing text, or the error text prefixed with "error: ", so each test compares
// success and failure with a single string check. The depth defaults to tree::kMaxDepth, which is
// also the depth parse_args gives when no flag is passed.
std::string list(const std::filesystem::path& dir, std::size_t depth = tree::kMaxDepth) {
  IsolatedEnv e;
  // Each call builds its own IsolatedEnv, so no listing sees environment state left by another.
  auto out = tree::listing({dir.string(), depth}, e.env);
  return out ? *out : "error: " + out.error();
}

}  // namespace

// Each case gives argv and either the exact error or the expected path and depth. "+99" is
// accepted and comes back as 50, so too large a depth is capped rather than refused. A leading
// '-', a bare '+', empty text and non-numeric text are rejected. '--' ends flag parsing, so "-x"
// after it is taken as the path, and a second path is refused even after '--'.
TEST(TreeArgs, Table) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
    std::string path = ".";
    std::size_t depth = tree::kMaxDepth;
  } cases[] = {
      {{}, ""},
      {{"-d", "3", "src"}, "", "src", 3},
      {{"--depth", "+99"}, "", ".", 50},
      {{"-d"}, "missing value for --depth"},
      {{"-d", "x"}, "bad depth: x"},
      {{"-d", "+"}, "bad depth: +"},
      {{"-d", "-1"}, "bad depth: -1"},
      {{"-d", ""}, "bad depth: "},
      {{"-d3"}, "unknown flag: -d3"},
      {{"-a"}, "unknown flag: -a"},
      {{"-"}, "unknown flag: -"},
      {{"a", "b"}, "multiple paths not supported"},
      {{"a", "--", "b"}, "multiple paths not supported"},
      {{"--", "-x", "ignored"}, "", "-x"},
      {{""}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = tree::parse_args(c.argv);
    // An empty expected error marks a success case.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    } else {
      // ASSERT stops at the first unexpected failure, because reading r->path from an error value
      // would be invalid.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->path, c.path);
      EXPECT_EQ(r->depth, c.depth);
    }
  }
}

TEST(Tree, CountsLinesAndTotals) {
  TempTree t;
  auto d = t.mkdir("d");
  // An empty directory prints only its own line, with a total of 0.
  EXPECT_EQ(list(d), "d/  [0]\n");
  t.write("d/b.txt", "1\n2\n");
  t.write("d/a/x.rs", "1\n2\n3");
  t.write("d/B.md", "");
  t.write("d/.hidden", "1\n");
  t.write("d/a/one", "\n");
  // Neither .hidden nor the symlink link.txt appears in the expected listings below.
  std::filesystem::create_symlink("b.txt", d / "link.txt");
  // Trace of the totals: x.rs counts 3 even though its last line has no newline, and "one" counts
  // 1 for its lone newline, so a/ is 4. Adding b.txt's 2 and B.md's 0 gives d/ a total of 6. B.md
  // sorts before a/ and b.txt, so names are ordered byte-wise with uppercase first, and children
  // are indented by two spaces.
  EXPECT_EQ(list(d), "d/  [6]\nB.md  [0]\na/  [4]\n  one  [1]\n  x.rs  [3]\nb.txt  [2]\n");
  // At depth 1, a/ is printed without a count because its contents are not read, and d/ totals
  // only the files shown, which is 2.
  EXPECT_EQ(list(d, 1), "d/  [2]\nB.md  [0]\na/\nb.txt  [2]\n");
  // Depth 0 prints the root line alone, with a total of 0.
  EXPECT_EQ(list(d, 0), "d/  [0]\n");
  // A file given as the root fails, and the message names the path as it was given.
  EXPECT_EQ(list(d / "b.txt"), "error: not a directory: " + (d / "b.txt").string());
  // The root line echoes the path exactly as given, with "a/.." kept rather than resolved.
  EXPECT_EQ(list(d.string() + "/a/.."), d.string() + "/a/../  [6]\nB.md  [0]\na/  [4]\n  one  [1]\n  x.rs  [3]\nb.txt  [2]\n");
}

TEST(Tree, IgnoreFilesApplyOutsideARepository) {
  TempTree t;
  t.write("p/.gitignore", "target/\n*.log\n");
  t.write("p/proj/.ignore", "secret.txt\n");
  t.write("p/proj/target/out.bin", "x\n");
  t.write("p/proj/node_modules/m.js", "x\n");
  t.write("p/proj/app.log", "x\n");
  t.write("p/proj/secret.txt", "x\n");
  t.write("p/proj/src/main.rs", "a\nb\n");
  t.write("p/proj/.gitignore", "node_modules\n");
  // The ignore files apply even without a .git directory. The parent's .gitignore drops target/
  // and app.log, proj/.ignore drops secret.txt, and proj/.gitignore drops node_modules. That
  // leaves only src/main.rs with its 2 lines.
  EXPECT_EQ(list(t.root() / "p" / "proj"), "proj/  [2]\nsrc/  [2]\n  main.rs  [2]\n");
}

TEST(Tree, TruncatesAtTheEntryAndByteLimits) {
  TempTree t;
  auto many = t.mkdir("many");
  // There are 2100 files, f10000 through f12099. The equal-width suffixes keep name order the same
  // as numeric order.
  for (int i = 0; i < 2100; ++i) t.write("many/f" + std::to_string(10000 + i), "x\n");
  auto out = list(many);
  // The output is the root line, 1999 entries and the marker line, so the entry limit leaves
  // f10000 through f11998.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 1999 + 1);
  EXPECT_TRUE(out.ends_with("f11998  [1]\n[truncated]\n"));

  auto wide = t.mkdir("wide");
  // There are 600 files with 104-character names, which reach the byte limit before the entry
  // limit.
  for (int i = 0; i < 600; ++i) t.write("wide/" + std::string(100, 'n') + std::to_string(1000 + i), "");
  out = list(wide);
  EXPECT_TRUE(out.ends_with("  [0]\n[truncated]\n"));
  // Measures the bytes after the root line, minus the 12 bytes of "[truncated]\n", against
  // kMaxOutputBytes.
  EXPECT_LE(out.size() - out.find('\n') - 1 - 12, tree::kMaxOutputBytes);
}

TEST(TreeRun, ErrorsGoToStandardErrorWithStatus2) {
  TempTree t;
  IsolatedEnv e;
  // run reports the parse error on standard error with a "tree: " prefix, writes nothing to
  // standard output, and returns 2.
  auto c = devmcp_test::run_captured(t.root(), [&] { return tree::run({"a", "b"}, e.env); });
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "tree: multiple paths not supported\n");
}

TEST(Wildmatch, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"*.o", "a.o", true},          {"*.o", "d/a.o", false},        {"a/*/c", "a/b/c", true},
      {"a/*/c", "a/b/x/c", false},   {"a/**/c", "a/c", true},        {"a/**/c", "a/b/x/c", true},
      {"**/c", "c", true},           {"**/c", "x/y/c", true},        {"a/**", "a/b/c", true},
      {"a**b", "axxb", true},        {"a**b", "ax/xb", false},       {"?.txt", "a.txt", true},
      {"?.txt", "/.txt", false},     {"[a-c]x", "bx", true},         {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},       {"[]]", "]", true},             {"[[:digit:]]*", "7up", true},
      {"\\*", "*", true},            {"\\*", "a", false},            {"[abc", "[abc", true},
      {"*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
  };
  // The cases cover several rules: '*' never crosses '/', '**' spans directories only as a whole
  // segment, and '?' rejects '/'. They also cover negated bracket sets, a leading ']', POSIX
  // classes, backslash escapes, and an unclosed '[' matched literally. The last case is a
  // many-star pattern against a long path that fails to match, which a naive backtracking matcher
  // would take very long on.
  for (const auto& c : cases) EXPECT_EQ(ignore::wildmatch(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

// Our ignore decisions beside git's own for a tree with nested ignore files,
// negations, anchored and directory-only patterns.
TEST(InteropTreeIgnore, AgreesWithGitCheckIgnore) {
  // git is looked up on a fixed PATH, so only a system installation is used; the test is skipped
  // when there is none.
  const auto git = platform::find_in_path("git", "/usr/bin:/bin");
  if (!git) GTEST_SKIP() << "git is not installed";
  TempTree t;
  IsolatedEnv e;
  const auto repo = t.mkdir("repo");
  t.write("repo/.gitignore", "*.log\n!keep.log\n/build\ndocs/*.tmp\ncache/\n**/gen/*.c\n# comment\n\\#hash\nspace\\ \n");
  t.write("repo/sub/.gitignore", "!important.log\n/local.txt\n*.bak\n");
  t.write("repo/sub/deep/.gitignore", "!*.bak\n");
  t.mkdir("repo/.git/info");
  t.write("repo/.git/info/exclude", "excluded.txt\n");
  // execve returns only when it fails, so 127 is the status only when git could not be started.
  // Here git runs with an empty environment.
  auto init = devmcp_test::run_captured(repo, [&] {
    std::vector<std::string> argv{*git, "init", "-q", "."};
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execve(a[0], a.data(), nullptr);
    return 127;
  });
  ASSERT_EQ(init.status, 0) << init.err;

  // Each entry pairs a path with whether it is a directory. The real expectation for each path
  // comes from git's answer, not from this table.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"a.log", false},        {"keep.log", false},      {"sub/a.log", false},       {"sub/important.log", false},
      {"build", true},         {"sub/build", true},      {"docs/x.tmp", false},      {"sub/docs/x.tmp", false},
      {"cache", true},         {"other/cache", false},         {"sub/cache", true},        {"x/gen/a.c", false},
      {"gen/a.c", false},      {"local.txt", false},     {"sub/local.txt", false},   {"sub/x/local.txt", false},
      {"a.bak", false},        {"sub/a.bak", false},     {"sub/deep/a.bak", false},  {"#hash", false},
      {"space ", false},       {"excluded.txt", false},  {"sub/excluded.txt", false}, {"plain.txt", false},
  };
  ignore::Matcher matcher(repo, e.env);
  for (const auto& [rel, is_dir] : paths) {
    // Directories are created so that git sees a real directory. Files are never created, so git
    // check-ignore judges them by path alone.
    if (is_dir) t.mkdir("repo/" + rel);
    auto c = devmcp_test::run_captured(repo, [&] {
      // The trailing slash tells check-ignore the path is a directory, matching the is_dir value
      // passed to the matcher.
      std::vector<std::string> argv{*git, "check-ignore", "-q", rel + (is_dir ? "/" : "")};
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      // HOME points at the empty isolated home, which is the same environment the matcher was
      // built with, so neither side reads the user's global git settings.
      std::string home = "HOME=" + e.home.root().string();
      std::vector<char*> envp{home.data(), nullptr};
      ::execve(a[0], a.data(), envp.data());
      return 127;
    });
    // With -q, check-ignore exits 0 when the path is ignored and 1 when it is not; any other
    // status is a git failure rather than an answer.
    ASSERT_TRUE(c.status == 0 || c.status == 1) << c.err;
    // A disagreement is reported with the path, including the trailing slash for directories.
    EXPECT_EQ(matcher.ignored(repo / rel, is_dir), c.status == 0) << rel << (is_dir ? "/" : "");
  }
}
