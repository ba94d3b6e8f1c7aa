/*
 * Tests for Shim::install, which makes a private temporary directory of symlinks, puts it at the
 * front of PATH, and turns NOSTR_PRIVATE_KEY into a key file plus GIT_CONFIG_* pairs. Each test
 * builds a MapEnvironment and passes it to the local install helper. The helper gathers warnings
 * through a callback and points every link at /bin/true. Tests then check the directory, file
 * modes, PATH, the returned git pairs and the warnings. install changes the environment it is
 * given, so tests read env afterwards to see the key gone. email_host and git_config_base are
 * checked on their own with input tables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nostr/keys.hpp"
#include "platform/run_sync.hpp"
#include "test_env.hpp"
#include "testsupport/program_runner.hpp"
#include "tessary_pruv_dev_mcp/shim.hpp"

namespace tessary_pruv_dev_mcp {
namespace {
namespace fs = std::filesystem;

const std::string kHexKey(64, '1');  // a valid secret key

// Pairs the installed shim with the warnings its install emitted, so tests can destructure both in
// one line.
struct Installed {
  Shim shim;
  std::vector<std::string> warnings;
};

// The callback captures out by reference and appends each warning. Every link target is /bin/true,
// so link checks compare against one known path.
Installed install(platform::MapEnvironment& env) {
  Installed out;
  auto shim = Shim::install(env, [&](std::string_view w) { out.warnings.emplace_back(w); }, "/bin/true");
  EXPECT_TRUE(shim.has_value());
  out.shim = std::move(*shim);
  return out;
}

// Returns the first value stored under name. The "<unset>" result keeps a missing variable apart
// from one set to an empty string in failure output.
std::string value_of(const EnvPairs& env, std::string_view name) {
  for (auto& [k, v] : env)
    if (k == name) return v;
  return "<unset>";
}

TEST(Shim, WithoutKeyMakesLinksAndPathOnly) {
  platform::MapEnvironment env = env_of(Vars{{"PATH", "/usr/bin:/bin"}});
  auto [shim, warnings] = install(env);
  const fs::path dir = shim.dir();
  EXPECT_TRUE(dir.filename().string().starts_with("tessary-pruv-dev-mcp-"));
  // Exactly six characters follow the fixed prefix.
  EXPECT_EQ(dir.filename().string().size(), std::string("tessary-pruv-dev-mcp-").size() + 6);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the permission bits are compared: 0700 means owner-only access to the directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto name : kShimLinks) EXPECT_EQ(fs::read_symlink(dir / name), "/bin/true") << name;
  // The shim directory is prepended, so its links are found before anything in the original PATH.
  EXPECT_EQ(shim.path(), dir.string() + ":/usr/bin:/bin");
  // With no key there are no git pairs and no key file.
  EXPECT_TRUE(shim.git_env().empty());
  EXPECT_FALSE(fs::exists(dir / ".nostr-key"));
  EXPECT_TRUE(warnings.empty());

  // remove() deletes the whole directory, links included.
  shim.remove();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Shim, KeyIsMovedIntoAPrivateFileAndOutOfTheEnvironment) {
  nostr::Keys keys = *nostr::Keys::parse(kHexKey);
  const std::string nsec = keys.secret_key().to_nsec();
  // GIT_CONFIG_COUNT=3 stands for three existing git config entries that the shim must append
  // after.
  platform::MapEnvironment env = env_of(Vars{{"NOSTR_PRIVATE_KEY", nsec},
                                {"TESSARY_PRUV_RELAY_URL", "wss://relay.example.org:7777/path"},
                                {"GIT_CONFIG_COUNT", "3"}});
  auto [shim, warnings] = install(env);
  // The key is erased from the environment passed to install.
  EXPECT_FALSE(env.get("NOSTR_PRIVATE_KEY"));
  EXPECT_TRUE(warnings.empty());
  const fs::path keyfile = shim.dir() / ".nostr-key";
  EXPECT_EQ(testsupport::read_file(keyfile), nsec);  // as given, no newline
  struct stat st {};
  ASSERT_EQ(::stat(keyfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto& g = shim.git_env();
  // 21 pairs: one updated GIT_CONFIG_COUNT plus a KEY and a VALUE for each of the ten entries
  // below.
  ASSERT_EQ(g.size(), 21u);
  // The new count is the existing 3 plus 10 added entries.
  EXPECT_EQ(g[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "13"}));
  const std::string hex = keys.public_key().to_hex();
  // The email host is the relay URL's host with scheme, port and path dropped.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"user.name", keys.public_key().to_npub()},
      {"user.email", hex + "@relay.example.org"},
      {"credential.helper", "nostr"},
      {"credential.useHttpPath", "true"},
      {"nostr.keyfile", keyfile.string()},
      {"gpg.format", "x509"},
      {"gpg.x509.program", "git-sign-nostr"},
      {"commit.gpgSign", "true"},
      {"tag.gpgSign", "true"},
      {"user.signingkey", hex},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Indexes start at 3, after the existing entries 0 to 2, which are left alone.
    EXPECT_EQ(value_of(g, "GIT_CONFIG_KEY_" + std::to_string(3 + i)), expected[i].first);
    EXPECT_EQ(value_of(g, "GIT_CONFIG_VALUE_" + std::to_string(3 + i)), expected[i].second);
  }
}

// An empty key behaves like an unset one and gives no warning. Every malformed key warns once. In
// all cases the variable is removed, no key file is written and no git pairs are produced.
TEST(Shim, UnusableKeysWarnWithoutShowingTheKey) {
  struct Case {
    std::string key;
    bool warns;
  };
  const std::string secret_looking = "nsec1thisisnotreallyakeybutlookssecret";
  for (const Case& c : {Case{"", false}, Case{secret_looking, true}, Case{std::string(64, 'z'), true},
                        Case{std::string(63, '1'), true}}) {
    platform::MapEnvironment env = env_of(Vars{{"NOSTR_PRIVATE_KEY", c.key}});
    auto [shim, warnings] = install(env);
    EXPECT_FALSE(env.get("NOSTR_PRIVATE_KEY"));
    EXPECT_TRUE(shim.git_env().empty());
    EXPECT_FALSE(fs::exists(shim.dir() / ".nostr-key"));
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.key;
    // The check covers every 6-byte window of the key, for example 59 windows for the 64-byte
    // case.
    if (c.warns) {
      EXPECT_TRUE(warnings[0].starts_with("tessary-pruv-dev-mcp: warning: NOSTR_PRIVATE_KEY is set but invalid ("));
      EXPECT_TRUE(warnings[0].ends_with("); git auth/signing will be disabled"));
      // Not even a fragment of the key text.
      for (std::size_t i = 0; i + 6 <= c.key.size(); ++i)
        EXPECT_EQ(warnings[0].find(c.key.substr(i, 6)), std::string::npos) << warnings[0];
    }
  }
}

TEST(Shim, EmailHostAndConfigBase) {
  struct HostCase {
    std::optional<std::string_view> url;
    std::string host;
  };
  // Scheme, port and path are stripped, and a bare host:port works too. localhost, a loopback
  // address, an empty host, no URL and an invalid byte all fall back to "tessary-pruv".
  for (const auto& c : {HostCase{"wss://relay.example.org:443/x", "relay.example.org"},
                        HostCase{"https://r.example", "r.example"}, HostCase{"r.example:80", "r.example"},
                        HostCase{"http://localhost:3000", "tessary-pruv"},
                        HostCase{"http://127.0.0.1:3000", "tessary-pruv"}, HostCase{"ws://", "tessary-pruv"},
                        HostCase{std::nullopt, "tessary-pruv"}, HostCase{"\xff", "tessary-pruv"}})
    EXPECT_EQ(email_host(c.url), c.host) << c.url.value_or("<unset>");

  struct BaseCase {
    std::optional<std::string_view> count;
    std::uint64_t base;
  };
  // Accepts a decimal with an optional '+'. A negative value, non-digits, an empty string, a lone
  // sign, a value too large for uint64 and an unset variable all give 0.
  for (const auto& c : {BaseCase{"3", 3}, BaseCase{"+2", 2}, BaseCase{"-1", 0}, BaseCase{"x", 0}, BaseCase{"", 0},
                        BaseCase{"+", 0}, BaseCase{"99999999999999999999999", 0}, BaseCase{std::nullopt, 0}})
    EXPECT_EQ(git_config_base(c.count), c.base) << c.count.value_or("<unset>");
}

// Two installs in one process get separate directories, so their links and key files never clash.
TEST(Shim, TwoServersGetTheirOwnDirectories) {
  platform::MapEnvironment a_env, b_env;
  auto a = install(a_env);
  auto b = install(b_env);
  EXPECT_NE(a.shim.dir(), b.shim.dir());
}

}  // namespace
}  // namespace tessary_pruv_dev_mcp
