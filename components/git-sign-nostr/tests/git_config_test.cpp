/*
 * Tests git_config and git_config_strict, which read one setting by running git config --get with
 * the given environment. SetUp isolates git from system and global config and injects three
 * settings: whitespace only, a path padded with a space and newline, and a lone Latin-1 byte.
 * git_config turns every failure into nullopt, while the strict variant reports the cause.
 * fake_git writes a shell script named git ahead of /usr/bin to control git's output and exit
 * status.
 */
#include "git_sign_nostr/git_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/program_runner.hpp"

namespace git_sign_nostr {
namespace {

class GitConfigReading : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("HOME", dir_.path().string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.set("GIT_CONFIG_COUNT", "3");
    env_.set("GIT_CONFIG_KEY_0", "nostr.blank");
    env_.set("GIT_CONFIG_VALUE_0", "   ");
    env_.set("GIT_CONFIG_KEY_1", "nostr.keyfile");
    // Both the leading space and the trailing newline must be trimmed.
    env_.set("GIT_CONFIG_VALUE_1", " /tmp/key \n");
    env_.set("GIT_CONFIG_KEY_2", "nostr.latin");
    // A lone 0xE9 byte is not valid UTF-8.
    env_.set("GIT_CONFIG_VALUE_2", "caf\xe9");
  }
  // A stand-in `git` first on the search path.
  void fake_git(const std::string& script) {
    auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    // The shebang is prepended and mode 0700 makes the script executable.
    testsupport::write_file(bin / "git", "#!/bin/sh\n" + script);
    ::chmod((bin / "git").c_str(), 0700);
    // The script's directory comes first, so it is found before /usr/bin/git.
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  }
  testsupport::TempDir dir_;
  platform::MapEnvironment env_;
};

TEST_F(GitConfigReading, ValuesAreTrimmed) {
  EXPECT_EQ(git_config(env_, "nostr.keyfile"), "/tmp/key");
  EXPECT_EQ(git_config_strict(env_, "nostr.keyfile").value(), "/tmp/key");
}

// An unset key and a blank value both mean no value; strict reports them as success, not as an
// error.
TEST_F(GitConfigReading, UnsetAndBlankGiveNothing) {
  for (auto key : {"nostr.unset", "nostr.blank"}) {
    EXPECT_EQ(git_config(env_, key), std::nullopt) << key;
    auto strict = git_config_strict(env_, key);
    ASSERT_TRUE(strict) << strict.error();
    EXPECT_EQ(*strict, std::nullopt) << key;
  }
}

TEST_F(GitConfigReading, InvalidUtf8) {
  EXPECT_EQ(git_config(env_, "nostr.latin"), std::nullopt);
  EXPECT_EQ(git_config_strict(env_, "nostr.latin").error(), "git config nostr.latin is not valid UTF-8");
}

TEST_F(GitConfigReading, GitMissing) {
  // PATH names a directory with no git, so the spawn fails and strict carries the errno text.
  env_.set("PATH", dir_.path().string());
  EXPECT_EQ(git_config(env_, "nostr.keyfile"), std::nullopt);
  auto strict = git_config_strict(env_, "nostr.keyfile");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "failed to spawn git: No such file or directory");
}

TEST_F(GitConfigReading, KeyVariablesNeverReachGit) {
  env_.set("NOSTR_PRIVATE_KEY", "secret-one");
  env_.set("TESSARY_PRUV_PRIVATE_KEY", "secret-two");
  // The script prints both key variables (or "none"), GIT_CONFIG_COUNT and its arguments; the
  // expected output shows the key variables removed from git's environment, other variables kept,
  // and the arguments exactly config --get and the key.
  fake_git("echo \"${NOSTR_PRIVATE_KEY:-none}/${TESSARY_PRUV_PRIVATE_KEY:-none}/$GIT_CONFIG_COUNT/$*\"");
  EXPECT_EQ(git_config(env_, "user.signingkey"), "none/none/3/config --get user.signingkey");
}

TEST_F(GitConfigReading, OversizedOutputAndFailures) {
  // 8193 bytes is refused and 8192 is returned whole, so the limit is 8192 bytes inclusive.
  fake_git("head -c 8193 /dev/zero | tr '\\0' a");
  EXPECT_EQ(git_config(env_, "k.k"), std::nullopt);
  EXPECT_EQ(git_config_strict(env_, "k.k").error(), "git config output for k.k exceeds size limit");
  fake_git("head -c 8192 /dev/zero | tr '\\0' a");
  EXPECT_EQ(git_config(env_, "k.k")->size(), 8192u);
  // A nonzero exit discards whatever git printed.
  fake_git("echo value; exit 3");
  EXPECT_EQ(git_config(env_, "k.k"), std::nullopt);
  EXPECT_EQ(git_config_strict(env_, "k.k").error(), "git config --get k.k failed with status exit code 3");
  // The script kills itself with signal 9, which is reported as a signal rather than an exit code.
  fake_git("kill -9 $$");
  EXPECT_EQ(git_config_strict(env_, "k.k").error(), "git config --get k.k failed with status signal 9");
}

}  // namespace
}  // namespace git_sign_nostr
