// The entry the tool server calls in process, with streams and environment of its own.
#include "git_sign_nostr/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_keys.hpp"

namespace git_sign_nostr {
namespace {

std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

TEST(RunInProcess, KeyVariablesAreWipedFromTheGivenEnvironment) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  ASSERT_EQ(::write(in[1], "payload", 7), 7);
  ::close(in[1]);
  platform::MapEnvironment env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("NOSTR_PRIVATE_KEY", "  ");
  env.set("TESSARY_PRUV_PRIVATE_KEY", gitsign_test::secret_hex(gitsign_test::keys_from_byte(1)));
  env.set("TESSARY_PRUV_AUTH_TAG", "");
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  env.set("GIT_CONFIG_GLOBAL", "/dev/null");
  std::vector<std::string> argv = {"git-sign-nostr", "--status-fd=2", "-bsau", ""};
  EXPECT_EQ(run(argv, Streams{.in = in[0], .out = out[1], .err = err[1], .env = &env}), 0);
  EXPECT_TRUE(drain(out[0]).starts_with("-----BEGIN SIGNED MESSAGE-----\n"));
  EXPECT_TRUE(drain(err[0]).starts_with("[GNUPG:] BEGIN_SIGNING\n"));
  EXPECT_EQ(env.get("NOSTR_PRIVATE_KEY"), std::nullopt);
  EXPECT_EQ(env.get("TESSARY_PRUV_PRIVATE_KEY"), std::nullopt);
  EXPECT_EQ(env.get("PATH"), "/usr/bin:/bin");
  for (int fd : {in[0], out[0], out[1], err[0], err[1]}) ::close(fd);
}

}  // namespace
}  // namespace git_sign_nostr
