/*
 * Tests the rg module: parse_args turning an argument list into search options or an error string,
 * simple_glob, the fallback searcher, and run. fallback_in runs parse_args and then fallback
 * inside run_captured with a chosen working directory, and returns the exit status and captured
 * streams. run is checked both with no other rg on PATH and when delegating to another one. A
 * final test, skipped when rg is not installed, puts the fallback beside the real program and
 * compares status and sorted output.
 */
#include "tessary_pruv_dev_mcp/rg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "helper_fixture.hpp"
#include "platform/run_sync.hpp"

namespace rg = tessary_pruv_dev_mcp::rg;
using devmcp_test::TempTree;

namespace {

struct Result {
  int status;
  std::string out;
  std::string err;
};

// fallback fills strings instead of writing directly, so they are copied to stdout and stderr for
// run_captured to capture. A parse failure returns 2 with nothing printed.
Result fallback_in(const std::filesystem::path& cwd, std::vector<std::string> argv) {
  auto c = devmcp_test::run_captured(cwd, [&] {
    auto args = rg::parse_args(argv);
    if (!args) return 2;
    std::string out, err;
    const int s = rg::fallback(*args, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return s;
  });
  return {c.status, c.out, c.err};
}

// Sorting makes the comparison ignore the order in which directories are walked.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Unsupported flags are named with any value attached, as in -C5 and --context=2. A -C value must
// be a plain count: empty, a bare "+", a negative or an overflowing number is refused. After "--",
// "-w" is the pattern, and "-" and "" are accepted as patterns too.
TEST(RgArgs, Table) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"-w", "x"}, "unsupported flag (fallback rg): -w"},
      {{"-C5", "x"}, "unsupported flag (fallback rg): -C5"},
      {{"--context=2", "x"}, "unsupported flag (fallback rg): --context=2"},
      {{"-gx", "x"}, "unsupported flag (fallback rg): -gx"},
      {{"-g"}, "missing value for -g"},
      {{"x", "-C"}, "missing value for -C"},
      {{"-C", "", "x"}, "bad -C value: "},
      {{"-C", "+", "x"}, "bad -C value: +"},
      {{"-C", "-1", "x"}, "bad -C value: -1"},
      {{"-C", "99999999999999999999999", "x"}, "bad -C value: 99999999999999999999999"},
      {{"-n"}, "missing PATTERN"},
      {{"--", "-w"}, ""},
      {{"-"}, ""},
      {{""}, ""},
      {{"--files", "a", "b"}, ""},
  };
  for (const auto& c : cases) {
    auto r = rg::parse_args(c.argv);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.argv.front();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // "+500" parses but is clamped to a context of 100. The later -g replaces the earlier one, the
  // first positional is the pattern and the rest are paths. --files with no path searches ".".
  auto r = rg::parse_args({"-C", "+500", "-g", "a", "-g", "*.rs", "pat", "p1", "p2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->context, 100u);
  EXPECT_EQ(*r->glob, "*.rs");
  EXPECT_EQ(*r->pattern, "pat");
  EXPECT_EQ(r->paths, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(rg::parse_args({"--files"})->paths, std::vector<std::string>{"."});
}

// Per these cases, "*" also crosses "/" and "?" matches a whole two-byte character. A leading "!"
// is literal, and the pattern must cover the full text, including a "./" prefix. The last case
// runs a many-star pattern against a long non-match.
TEST(RgGlob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"*.rs", "main.rs", true},       {"*.rs", "main.rsx", false},   {"*", "", true},
      {"a*b*c", "a/x/b/y/c", true},    {"?", "\xC3\xA9", true},       {"??", "\xC3\xA9", false},
      {"!x*", "!xy", true},            {"!x*", "xy", false},          {"src/*.rs", "./src/a.rs", false},
      {"*/*.rs", "./src/a.rs", true},  {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rg::simple_glob(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
}

TEST(RgFallback, LiteralCaseContextAndFlags) {
  TempTree t;
  t.write("src/main.rs", "fn main() {\n  foo.bar();\n  fooXbar();\n}\n");
  t.write("src/lib.txt", "l1\nl2\nl3\nFoo here\nmatch foo\nl6\nl7\nl8\n");
  t.write("node_modules/m.rs", "foo.bar\n");
  t.write("target/t.rs", "foo.bar\n");
  t.write(".hidden/h.rs", "foo.bar\n");

  // With no path the walk starts at ".", so names print as "./src/...". The pattern is literal, so
  // "." does not match the "X" in fooXbar. node_modules, target and .hidden are not entered.
  auto r = fallback_in(t.root(), {"-n", "foo.bar"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "./src/main.rs:2:  foo.bar();\n");

  // A file named on the command line prints as given, and lines carry no number without -n.
  r = fallback_in(t.root(), {"-i", "FOO", "src/lib.txt"});
  EXPECT_EQ(r.out, "src/lib.txt:Foo here\nsrc/lib.txt:match foo\n");

  // Context: the second match does not repeat a line and extends the tail.
  r = fallback_in(t.root(), {"-n", "-C", "1", "oo", "src/lib.txt"});
  EXPECT_EQ(r.out, "src/lib.txt:3:l3\nsrc/lib.txt:4:Foo here\nsrc/lib.txt:5:match foo\nsrc/lib.txt:6:l6\n");

  r = fallback_in(t.root(), {"-l", "foo", "-g", "*.rs"});
  EXPECT_EQ(r.out, "./src/main.rs\n");
  r = fallback_in(t.root(), {"-l", "foo", "-g", "src/*.rs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  // Skipped directories are searched when named as a start path.
  r = fallback_in(t.root(), {"foo.bar", "node_modules"});
  EXPECT_EQ(r.out, "node_modules/m.rs:foo.bar\n");

  r = fallback_in(t.root(), {"--files"});
  EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{"./src/lib.txt", "./src/main.rs"}));
  TempTree empty;
  EXPECT_EQ(fallback_in(empty.root(), {"--files"}).status, 1);
}

TEST(RgFallback, BadLinesAreSkippedAndTheFileGoesOn) {
  TempTree t;
  std::string long_line(rg::kMaxLineBytes + 10, 'x');
  t.write("a.txt", "needle 1\nneedle 2\nbad \xff needle\n" + long_line + " needle\nneedle 5\nlast needle");
  auto r = fallback_in(t.root(), {"-n", "needle", "a.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a.txt:1:needle 1\na.txt:2:needle 2\na.txt:5:needle 5\na.txt:6:last needle\n");
}

TEST(RgFallback, OutputIsCappedByLinesAndBytes) {
  TempTree t;
  std::string many;
  // 3000 matching lines hit the 2000-line cap first, and a note goes to stderr.
  for (int i = 0; i < 3000; ++i) many += "hit\n";
  t.write("many.txt", many);
  auto r = fallback_in(t.root(), {"hit", "many.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2000);
  EXPECT_NE(r.err.find("output capped at 51200 bytes / 2000 lines"), std::string::npos);

  std::string wide;
  // 100 lines of about 1005 bytes each overrun kMaxOutputBytes, so output stops at the byte cap on
  // a whole line.
  for (int i = 0; i < 100; ++i) wide += "hit " + std::string(1000, 'w') + "\n";
  t.write("wide.txt", wide);
  r = fallback_in(t.root(), {"hit", "wide.txt"});
  EXPECT_LE(r.out.size(), rg::kMaxOutputBytes);
  EXPECT_EQ(r.out.back(), '\n');  // no line is written in part
}

TEST(RgRun, UnsupportedFlagWithoutRealProgramWritesNothing) {
  TempTree t;
  platform::MapEnvironment env;
  // PATH holds only the empty temp directory, so there is no other rg and the fallback's parse
  // error is printed with a "rg (fallback): " prefix.
  env.set("PATH", t.root().string());
  auto c = devmcp_test::run_captured(t.root(), [&] { return rg::run({"-w", "x"}, env); });
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "rg (fallback): unsupported flag (fallback rg): -w\n");
}

TEST(RgRun, DelegatesToTheFirstOtherProgramWithoutOurOwnEntries) {
  TempTree t;
  const auto self_dir = t.mkdir("shim");
  // The shim directory holds a link to this test binary, which run must skip as its own entry.
  // "later" is not on PATH, and the "::" adds an empty entry.
  std::filesystem::create_symlink(std::filesystem::canonical("/proc/self/exe"), self_dir / "rg");
  const auto real_dir = t.mkdir("real");
  const auto fake = t.write("real/rg", "#!/bin/sh\necho \"args:$*\"\necho \"path:$PATH\"\nexit 3\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  t.write("later/rg", "#!/bin/sh\necho later\n");
  platform::MapEnvironment env;
  const std::string path = self_dir.string() + "::" + real_dir.string() + ":/usr/bin:/bin";
  env.set("PATH", path);
  auto c = devmcp_test::run_captured(t.root(), [&] { return rg::run({"-w", "a b"}, env); });
  EXPECT_EQ(c.status, 3);
  // The fake's exit status 3 passes through, and "a b" arrives as one argument. The PATH handed to
  // the child loses the shim directory and the empty entry.
  EXPECT_EQ(c.out, "args:-w a b\npath:" + real_dir.string() + ":/usr/bin:/bin\n");
}

// The fallback beside the real program for the flags both know. The real one
// prints context lines another way, so context stays out of this table.
TEST(InteropRg, FallbackAgreesWithTheRealProgram) {
  const auto real = platform::find_in_path("rg", "/usr/bin:/bin");
  if (!real) GTEST_SKIP() << "rg is not installed";
  TempTree t;
  t.write("src/a.rs", "alpha\nBeta gamma\nALPHA beta\n");
  t.write("src/deep/b.rs", "no\nalphabet soup\n");
  t.write("docs/readme.md", "Alpha and omega\n\xce\xb1lpha\n");
  t.write("notes.txt", "nothing here\n");
  const std::vector<std::vector<std::string>> flag_sets = {
      {"-n", "alpha", "."}, {"-i", "alpha", "."}, {"-l", "beta", "."},
      {"-n", "-g", "*.rs", "alpha", "."}, {"--files", "."}, {"-i", "-n", "ALPHA", "src"},
  };
  for (const auto& flags : flag_sets) {
    auto ours = fallback_in(t.root(), flags);
    // One thread, no config file and no color keep the real program's output plain and comparable.
    // If execv fails, the child returns 127.
    std::vector<std::string> argv{*real, "-j1", "--no-config", "--color=never"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto theirs = devmcp_test::run_captured(t.root(), [&] {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      return 127;
    });
    EXPECT_EQ(ours.status, theirs.status) << flags[0];
    EXPECT_EQ(sorted_lines(ours.out), sorted_lines(theirs.out)) << flags[0] << " " << flags[1];
  }
}
