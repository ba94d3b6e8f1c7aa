/*
 * Tests for SharedState and finalize_stream, which turns a command's captured output into inline
 * text or an artifact file. make_state builds a state over a working directory with an empty Shim.
 * capture_of feeds bytes into a Capture in chunks, as a running process would. Tests cover shell
 * choice from TESSARY_SHELL, TESSARY_PRUV_SHELL and PATH, stack detection and instruction text,
 * the session directory's mode, run numbering and cleanup. finalize_stream is checked at its size
 * and line limits, at the capture cap, with the eight-artifact ring, and when an artifact write
 * fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/run_sync.hpp"
#include "test_env.hpp"
#include "testsupport/paths.hpp"
#include "testsupport/program_runner.hpp"
#include "tessary_pruv_dev_mcp/state.hpp"

namespace tessary_pruv_dev_mcp {
namespace {
namespace fs = std::filesystem;

// Releasing the last reference to the returned state removes its session directory, as the session
// test checks.
std::shared_ptr<SharedState> make_state(const fs::path& wd, platform::MapEnvironment env = {}) {
  auto s = SharedState::create(wd, Shim{}, env);
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Feeds the bytes in pieces, the last of which may be short. For example, 40000 bytes go in as
// 16384, 16384 and 7232.
Capture capture_of(std::string_view bytes, std::size_t chunk = 16384) {
  Capture c;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) c.feed(bytes.substr(i, chunk));
  return c;
}

TEST(SharedState, ShellChoice) {
  testsupport::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  // Empty files are enough for these names to be found in a PATH directory.
  for (auto name : {"zsh", "pwsh", "PowerShell.exe", "cmd"}) testsupport::write_file(bin / name, "");
  // The missing directory comes first, so lookup has to skip it before reaching bin.
  const std::string path = "/nonexistent:" + bin.string();
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string shell_path, name, flag;
  };
  // TESSARY_SHELL wins over TESSARY_PRUV_SHELL, and an absolute path is used as given. The name is
  // lowercased without ".exe". The flag is -c for POSIX shells, -Command for PowerShell and /C for
  // cmd. If the chosen variable is empty or finds nothing, the result is plain "bash".
  const std::vector<Case> cases = {
      {{{"PATH", path}, {"TESSARY_SHELL", "zsh"}}, (bin / "zsh").string(), "zsh", "-c"},
      {{{"PATH", path}, {"TESSARY_PRUV_SHELL", "pwsh"}}, (bin / "pwsh").string(), "pwsh", "-Command"},
      {{{"PATH", path}, {"TESSARY_SHELL", (bin / "PowerShell.exe").string()}},
       (bin / "PowerShell.exe").string(), "powershell", "-Command"},
      {{{"PATH", path}, {"TESSARY_SHELL", "cmd"}}, (bin / "cmd").string(), "cmd", "/C"},
      // A value that finds nothing does not fall back to the other variable.
      {{{"PATH", path}, {"TESSARY_SHELL", "/no/such/shell"}, {"TESSARY_PRUV_SHELL", "zsh"}}, "bash", "bash", "-c"},
      {{{"PATH", path}, {"TESSARY_SHELL", ""}, {"TESSARY_PRUV_SHELL", "zsh"}}, "bash", "bash", "-c"},
      {{{"PATH", path}}, "bash", "bash", "-c"},
  };
  for (const auto& c : cases) {
    auto choice = choose_shell(env_of(c.env));
    EXPECT_EQ(choice.path, c.shell_path);
    EXPECT_EQ(choice.name, c.name);
    EXPECT_EQ(shell_flag(choice.path), c.flag);
  }
  // The name is the lowercased last path component.
  EXPECT_EQ(shell_name_from_path("/usr/local/bin/Fish"), "fish");
}

TEST(SharedState, InstructionsAndSessionDirectory) {
  testsupport::TempDir dir;
  const fs::path wd = dir.path();
  // A Cargo.toml file and a package.json directory both count, so detection looks only at whether
  // each path exists.
  EXPECT_EQ(detect_stack(wd), "unknown");
  testsupport::write_file(wd / "Cargo.toml", "");
  fs::create_directory(wd / "package.json");
  EXPECT_EQ(detect_stack(wd), "node, rust (cargo)");

  // A relay URL alone adds no relay paragraph. With TESSARY_PRUV_PRIVATE_KEY present, even empty,
  // the paragraph below is appended.
  auto plain = make_state(wd, env_of(Vars{{"TESSARY_PRUV_RELAY_URL", "http://r"}}));
  EXPECT_EQ(plain->instructions(),
            "Working directory: " + wd.string() +
                "\nDetected stack: node, rust (cargo)\nShell: bash (set TESSARY_PRUV_SHELL to override) \u2014 write "
                "command strings in that shell's syntax.\nPass `workdir` per call rather than `cd`.\n");
  auto relay = make_state(
      wd, env_of(Vars{{"TESSARY_PRUV_RELAY_URL", "http://r"}, {"TESSARY_PRUV_PRIVATE_KEY", ""}}));
  EXPECT_TRUE(relay->instructions().ends_with(
      "`cd`.\n\nTessary relay configured. Run `tessary --help` to see available commands.\n"));

  // The session directory is owner-only (0700) and named with a fixed prefix.
  const fs::path session = plain->session_dir();
  EXPECT_TRUE(session.filename().string().starts_with("tessary-dev-mcp-session-"));
  struct stat st {};
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Run numbers start at 1 and rise by one per call on each state.
  EXPECT_EQ(plain->next_run(), 1u);
  EXPECT_EQ(plain->next_run(), 2u);
  plain.reset();
  EXPECT_FALSE(fs::exists(session));
}

TEST(FinalizeStream, InlineOrArtifactAtTheLimits) {
  testsupport::TempDir dir;
  auto state = make_state(dir.path());
  struct Case {
    std::string bytes;
    bool truncated;
  };
  // The limits are 51200 bytes and 2000 lines. The first case is exactly 51200 bytes with 2000
  // line feeds and stays inline. The second is one byte over. The third is only 2001 bytes but has
  // one line too many.
  const std::vector<Case> cases = {
      {std::string(51200 - 2000, 'a') + std::string(2000, '\n'), false},
      {std::string(51201, 'a'), true},
      {std::string(2001, '\n'), true},
  };
  std::uint64_t run = 0;
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    // Each case gets its own run number, so artifact files do not overwrite each other.
    auto f = finalize_stream(*state, ++run, "stdout", capture_of(c.bytes), notes);
    EXPECT_EQ(f.truncated, c.truncated);
    EXPECT_EQ(f.artifact.has_value(), c.truncated);
    if (!c.truncated) {
      // Compared with == so a mismatch does not print the whole 51 KiB text.
      EXPECT_TRUE(f.text == c.bytes);
    }
    EXPECT_TRUE(notes.empty());
  }
  // Invalid UTF-8 inline becomes U+FFFD.
  std::vector<std::string> notes;
  // The invalid byte becomes EF BF BD, the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(finalize_stream(*state, 9, "stderr", capture_of("a\xff"), notes).text, "a\xef\xbf\xbd");
}

TEST(FinalizeStream, CappedStreamShowsTheTrueTail) {
  testsupport::TempDir dir;
  auto state = make_state(dir.path());
  // 12 MiB: the first 10 MiB are 'a' lines, the end is a marker past the cap
  // preceded by a multi-byte character cut by the tail's start.
  std::string bytes(12 * 1024 * 1024, 'a');
  // Line feeds sit at 99, 199, … below the cap, which gives the 104857 lines reported below.
  for (std::size_t i = 99; i < kCaptureCap; i += 100) bytes[i] = '\n';
  // The euro sign is 3 bytes, so end is 3 + 8188 + 3 = 8194 bytes. A last-8192-byte window starts
  // inside the euro sign and moves forward to the next character, leaving 8191 bytes.
  const std::string end = "\u20ac" + std::string(8188, 'z') + "END";
  // end lies past the 10 MiB cap, so it exists only in the tail, not in the captured bytes.
  bytes.replace(bytes.size() - end.size(), end.size(), end);
  auto cap = capture_of(bytes, 16384);
  // total() counts every byte fed, including the discarded ones past the cap.
  EXPECT_TRUE(cap.capped());
  EXPECT_EQ(cap.total(), 12u * 1024 * 1024);

  std::vector<std::string> notes;
  auto f = finalize_stream(*state, 7, "stdout", cap, notes);
  // Artifact names are the run number padded to six digits, then the stream name.
  const fs::path artifact = state->session_dir() / "artifacts" / "000007.stdout.txt";
  ASSERT_EQ(f.artifact, artifact.string());
  // The header lists shown bytes, captured bytes, lines counted in the captured part only, the
  // total, the cap note and the artifact path.
  const std::string expected = "[truncated: showing last 8191 bytes; 10485760 bytes captured / 104857 lines / 12582912 bytes "
                    "total (capture capped at 10485760 bytes; further output discarded); captured output (first "
                    "10MB) at " + artifact.string() + "]\n" + end.substr(3);
  EXPECT_TRUE(f.text == expected) << f.text.substr(0, 400);
  // The artifact holds only the captured 10 MiB.
  EXPECT_EQ(fs::file_size(artifact), kCaptureCap);
  struct stat st {};
  ASSERT_EQ(::stat(artifact.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FinalizeStream, RingKeepsEightAndWriteFailuresAreNoted) {
  testsupport::TempDir dir;
  auto state = make_state(dir.path());
  // 60000 bytes is over the 51200-byte inline limit, so every run writes an artifact.
  const auto big = capture_of(std::string(60000, 'x'));
  std::vector<std::string> notes;
  // Nine runs into a ring of eight evict the oldest, run 1.
  for (std::uint64_t run = 1; run <= 9; ++run) finalize_stream(*state, run, "stdout", big, notes);
  const fs::path arts = state->session_dir() / "artifacts";
  EXPECT_FALSE(fs::exists(arts / "000001.stdout.txt"));
  EXPECT_TRUE(fs::exists(arts / "000009.stdout.txt"));
  EXPECT_EQ(state->artifacts().size(), 8u);

  fs::remove_all(arts);
  // A regular file at the artifacts path makes the next write fail.
  testsupport::write_file(arts, "a file where the folder should be");
  auto f = finalize_stream(*state, 10, "stderr", big, notes);
  EXPECT_FALSE(f.artifact);
  // 60000 bytes with no line feed count as 0 lines. The full 8192-byte tail is shown since pure
  // ASCII needs no boundary shift, and the path is replaced by "artifact unavailable".
  EXPECT_TRUE(f.text.starts_with("[truncated: showing last 8192 bytes; 60000 bytes captured / 0 lines / 60000 bytes "
                                 "total; artifact unavailable]\n"));
  ASSERT_EQ(notes.size(), 1u);
  // The failure is noted once, with stream, target path and reason, while the text is still
  // returned.
  EXPECT_TRUE(notes[0].starts_with("stderr: artifact write failed (" + (arts / "000010.stderr.txt").string() + "): "));
}

}  // namespace
}  // namespace tessary_pruv_dev_mcp
