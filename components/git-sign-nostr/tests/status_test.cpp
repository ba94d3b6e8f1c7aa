#include "git_sign_nostr/status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/program_runner.hpp"
#include "sign_internal.hpp"
#include "test_keys.hpp"

namespace git_sign_nostr {
namespace {

using gitsign_test::keys_from_byte;
using gitsign_test::pub_hex;

TEST(KeyId, Normalisation) {
  auto keys = keys_from_byte(1);
  const std::string hex = pub_hex(keys);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(normalize_key_id(hex), hex);
  EXPECT_EQ(normalize_key_id(upper), hex);
  EXPECT_EQ(normalize_key_id("  " + hex + "\n"), hex);
  EXPECT_EQ(normalize_key_id(std::string(" ").append(keys.public_key().to_npub()).append(" ")), hex);
  EXPECT_EQ(normalize_key_id("npub1xyz"), std::nullopt);
  EXPECT_EQ(normalize_key_id(hex.substr(1)), std::nullopt);
  EXPECT_EQ(normalize_key_id("A U Thor <a@example.com>"), std::nullopt);
  EXPECT_EQ(normalize_key_id(""), std::nullopt);
}

TEST(Dates, UtcCalendarDate) {
  EXPECT_EQ(timestamp_to_date(0), "1970-01-01");
  EXPECT_EQ(timestamp_to_date(1700000000), "2023-11-14");
  EXPECT_EQ(timestamp_to_date(4294967295LL), "2106-02-07");
}

TEST(StatusLines, WriterAndFailures) {
  testsupport::TempDir dir;
  auto path = dir.path() / "status";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  StatusWriter writer{fd, err[1]};
  write_line(writer, "NEWSIG");
  write_errsig(writer, std::nullopt);
  write_errsig(writer, "abc");
  ::close(fd);
  EXPECT_EQ(testsupport::read_file(path),
            "[GNUPG:] NEWSIG\n[GNUPG:] ERRSIG 0000000000000000 0 0 00 0 9\n"
            "[GNUPG:] ERRSIG abc 0 0 00 0 9\n");

  int ro = ::open(path.c_str(), O_RDONLY);
  StatusWriter broken{ro, err[1]};
  write_line(broken, "NEWSIG");
  auto critical = write_line_critical(broken, "NEWSIG");
  ASSERT_FALSE(critical);
  EXPECT_EQ(critical.error(), "failed to write status line: Bad file descriptor");
  ::close(ro);
  ::close(err[1]);
  char buf[256];
  ssize_t n = ::read(err[0], buf, sizeof buf);
  ::close(err[0]);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "warning: failed to write status line: Bad file descriptor\n");
}

TEST(Arguments, StatusDescriptorValues) {
  EXPECT_EQ(parse_status_fd("3"), 3);
  EXPECT_EQ(parse_status_fd("+7"), 7);
  EXPECT_EQ(parse_status_fd("2147483647"), 2147483647);
  EXPECT_EQ(parse_status_fd("0").error(), "--status-fd must be >= 1 (fd 0 is stdin), got 0");
  EXPECT_EQ(parse_status_fd("-4").error(), "--status-fd must be >= 1 (fd 0 is stdin), got -4");
  EXPECT_EQ(parse_status_fd("abc").error(), "invalid --status-fd value: \"abc\"");
  EXPECT_EQ(parse_status_fd("").error(), "invalid --status-fd value: \"\"");
  EXPECT_EQ(parse_status_fd("2147483648").error(), "invalid --status-fd value: \"2147483648\"");
  EXPECT_EQ(parse_status_fd("1 ").error(), "invalid --status-fd value: \"1 \"");
}

TEST(Arguments, ModesAndErrors) {
  using V = std::vector<std::string>;
  struct Case {
    V argv;
    std::string error;  // empty: accepted
  } cases[] = {
      {V{"p", "--status-fd=2", "-bsau", "KEY"}, ""},
      {V{"p", "-bsau", ""}, ""},
      {V{"p", "--keyid-format=long", "--status-fd", "1", "--verify", "f", "-"}, ""},
      {V{"p", "-bsau", "a", "--verify", "f", "-"}, "cannot specify both -bsau and --verify"},
      {V{"p", "--verify", "f", "-", "-bsau", "a"}, "cannot specify both -bsau and --verify"},
      {V{"p", "-bsau", "a", "-bsau", "b"}, "-bsau specified more than once"},
      {V{"p", "--verify", "f", "--verify", "g"}, "--verify specified more than once"},
      {V{"p", "-bsau"}, "-bsau requires a key argument"},
      {V{"p", "--verify"}, "--verify requires a file argument"},
      {V{"p", "--status-fd"}, "--status-fd requires a value"},
      {V{"p", "--verify", "f"}, "--verify requires a trailing `-` argument (stdin marker)"},
      {V{"p", "--verify", "-"}, "--verify requires a trailing `-` argument (stdin marker)"},
      {V{"p"}, "must specify either -bsau <key> (sign) or --verify <file> (verify)"},
      {V{"p", "--status-fd=x", "-bsau", "k"}, "invalid --status-fd value: \"x\""},
  };
  for (const auto& c : cases) {
    auto r = parse_args(c.argv);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.argv.size();
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto last = parse_args(V{"p", "--status-fd=3", "--status-fd", "4", "-bsau", "k"});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status_fd, 4);
  EXPECT_EQ(last->key_arg, "k");
}

}  // namespace
}  // namespace git_sign_nostr
