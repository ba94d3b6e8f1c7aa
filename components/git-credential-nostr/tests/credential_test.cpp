/*
 * Tests for the git credential helper: how it reads a server challenge, trims request paths,
 * normalises URLs, parses credential requests from a pipe, reads git configuration, loads the
 * private key and auth tag, and answers in-process through run. The HelperConfig fixture gives
 * each test its own temporary HOME, disables system and global git configuration, and passes
 * settings only through GIT_CONFIG_COUNT pairs, so git sees nothing else. The RunInProcess fixture
 * wires three pipes and a private environment into run, so the test can read what the helper wrote
 * and what it left unread.
 */
#include "git_credential_nostr/credential.hpp"
#include "git_credential_nostr/run.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/program_runner.hpp"
#include "url.hpp"

namespace git_credential_nostr {
namespace {

// challenge_method accepts only the Nostr scheme and a double-quoted, upper-case method from GET,
// POST, PUT or PATCH. Spacing between parameters is tolerated, the first method parameter wins,
// and an unquoted or unterminated value is refused.
TEST(Challenge, Method) {
  struct Case {
    std::string challenge;
    std::optional<std::string> method;
  } cases[] = {
      {R"(Nostr method="GET")", "GET"},
      {R"(Nostr realm="git", url="https://h/x" ,  method="POST", other="1")", "POST"},
      {R"(Nostr method="PUT",method="GET")", "PUT"},
      {R"(Nostr method="PATCH")", "PATCH"},
      {R"(Nostr method="DELETE")", std::nullopt},
      {R"(Nostr method="get")", std::nullopt},
      {R"(Nostr method=GET)", std::nullopt},
      {R"(Nostr method="GET)", std::nullopt},
      {R"(Nostr realm="x")", std::nullopt},
      {R"(Basic method="GET")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(challenge_method(c.challenge), c.method) << c.challenge;
}

// Everything from the first "/info/refs" onward is cut, and so is a trailing "/git-upload-pack" or
// "/git-receive-pack". A bare "git-receive-pack" with no slash before it is kept as it is.
TEST(RequestPath, SmartHttpEndpointsAreCut) {
  EXPECT_EQ(cut_path("owner/repo.git/info/refs"), "owner/repo.git");
  EXPECT_EQ(cut_path("owner/repo.git/info/refs/x/info/refs"), "owner/repo.git");
  EXPECT_EQ(cut_path("owner/repo.git/git-upload-pack"), "owner/repo.git");
  EXPECT_EQ(cut_path("owner/repo.git/git-receive-pack"), "owner/repo.git");
  EXPECT_EQ(cut_path("/git-upload-pack"), "");
  EXPECT_EQ(cut_path("/git-receive-pack"), "");
  EXPECT_EQ(cut_path("git-receive-pack"), "git-receive-pack");
  EXPECT_EQ(cut_path("owner/repo.git"), "owner/repo.git");
}

// Scheme and host are lower-cased and default ports are dropped. Dot segments are resolved, spaces
// and braces are percent-encoded while existing escapes are kept, hex IPv4 parts and long IPv6
// forms are rewritten, non-ASCII hosts become punycode and backslashes act as slashes. Bad ports,
// spaces in the host, bad addresses and a missing scheme are refused.
TEST(RequestPath, UrlNormalisation) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"https://example.com/owner/repo.git", "https://example.com/owner/repo.git"},
      {"HTTPS://Example.COM:443/a", "https://example.com/a"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:8080/a/./b/../c", "http://example.com:8080/a/c"},
      {"https://h/a b/%7e{x}", "https://h/a%20b/%7e%7Bx%7D"},
      {"https://h/", "https://h/"},
      {"https://h", "https://h/"},
      {"https://h/q?a=b c#frag", "https://h/q?a=b%20c#frag"},
      {"https://0x7f.1/x", "https://127.0.0.1/x"},
      {"https://[0:0:0:0:0:0:0:1]:8443/x", "https://[::1]:8443/x"},
      {"https://[2001:db8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://b\xc3\xbc" "cher.example/r", "https://xn--bcher-kva.example/r"},
      {"https://h\\a\\b", "https://h/a/b"},
      {"https:///repo", "https://repo/"},
      {"https://h:99999/", ""},
      {"https://h:8x/", ""},
      {"https://exa mple.com/", ""},
      {"https://[::1/", ""},
      {"https://1.2.3.256/", ""},
      {"https://", ""},
      {"example.com/repo", ""},
  };
  for (const auto& c : cases) {
    auto r = normalize_url(c.in);
    if (c.out.empty()) {
      // value_or prints any unexpected success next to its input.
      EXPECT_FALSE(r) << c.in << " -> " << r.value_or("");
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

// CRLF endings are accepted and a repeated key overrides the earlier one, so protocol ends up
// "https". Only the first Nostr wwwauth entry is kept, so GET wins over POST, and the blank line
// ends the request, so the later host line is ignored.
TEST(Request, Lines) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string text =
      "protocol=http\r\nprotocol=https\nhost=h\npath=a/b\r\n"
      "wwwauth[]=Basic realm=\"x\"\n"
      "wwwauth[]=Nostr method=\"GET\"\n"
      "wwwauth[]=Nostr method=\"POST\"\n"
      "capability[]=authtype\n"
      "\n"
      "host=after-the-end\n";
  // The text is written in full and the write end is closed before reading, so read_request meets
  // end of file after the last line.
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  CredRequest r = read_request(p[0]);
  ::close(p[0]);
  EXPECT_EQ(r.protocol, "https");
  EXPECT_EQ(r.host, "h");
  EXPECT_EQ(r.path, "a/b");
  EXPECT_EQ(r.nostr_challenge, "Nostr method=\"GET\"");
  EXPECT_TRUE(r.authtype_capability);

  // apply_request_line keeps the value's spacing as it stands. A capability value with a trailing
  // space does not count as authtype.
  CredRequest partial;
  apply_request_line(partial, "host= spaced ");
  apply_request_line(partial, "capability[]=authtype ");
  EXPECT_EQ(partial.host, " spaced ");
  EXPECT_FALSE(partial.authtype_capability);
}

// An invalid UTF-8 byte stops reading at that line, so host stays unset even though a valid host
// line follows.
TEST(Request, InvalidUtf8EndsReading) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string text = "protocol=https\nhost=\xff\nhost=h\n";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  CredRequest r = read_request(p[0]);
  ::close(p[0]);
  EXPECT_EQ(r.protocol, "https");
  EXPECT_EQ(r.host, std::nullopt);
}

// The system directories in PATH let git be found, and HOME points at the temporary directory, so
// git sees no user configuration.
class HelperConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("HOME", dir_.path().string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
  }
  // Git reads only the first GIT_CONFIG_COUNT pairs, so leftover pairs from an earlier, longer
  // call are ignored.
  void configure(std::vector<std::pair<std::string, std::string>> pairs) {
    env_.set("GIT_CONFIG_COUNT", std::to_string(pairs.size()));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      env_.set("GIT_CONFIG_KEY_" + std::to_string(i), pairs[i].first);
      env_.set("GIT_CONFIG_VALUE_" + std::to_string(i), pairs[i].second);
    }
  }
  // chmod runs after writing, so the file gets exactly the requested mode whatever the umask.
  std::string key_file(const std::string& name, const std::string& content, mode_t mode) {
    auto p = dir_.path() / name;
    testsupport::write_file(p, content);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  testsupport::TempDir dir_;
  platform::MapEnvironment env_;
};

// Values are trimmed, an all-blank value becomes empty, and a byte that is not UTF-8 becomes
// U+FFFD. An unset key gives nothing, and so does a PATH under which git cannot be found.
TEST_F(HelperConfig, GitConfigReader) {
  configure({{"nostr.blank", "  "}, {"nostr.latin", "caf\xe9"}, {"nostr.v", " x "}});
  EXPECT_EQ(git_config(env_, "nostr.blank"), "");
  EXPECT_EQ(git_config(env_, "nostr.latin"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(git_config(env_, "nostr.v"), "x");
  EXPECT_EQ(git_config(env_, "nostr.unset"), std::nullopt);
  env_.set("PATH", dir_.path().string());
  EXPECT_EQ(git_config(env_, "nostr.v"), std::nullopt);
}

// The key file's content is trimmed. Its total size may be at most 256 bytes (64 + 192 loads, 64 +
// 193 is refused). The mode must be exactly 0600, the target must be a regular file, and links are
// followed before every check.
TEST_F(HelperConfig, KeyLoading) {
  const std::string key(64, '1');
  const std::string good = key_file("good", " " + key + "\n", 0600);
  // A key file reached through a link is accepted, and every check applies to
  // the file the link reaches, not to the link.
  auto link_to = [&](const std::string& name, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, dir_.path() / name);
    return (dir_.path() / name).string();
  };
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: loads
  } cases[] = {
      {good, ""},
      {key_file("exact", key + std::string(192, ' '), 0600), ""},
      {key_file("big", key + std::string(193, ' '), 0600), "keyfile PATH exceeds 256-byte size limit"},
      {key_file("wide", key, 0644), "keyfile PATH has insecure permissions (expected 0600)"},
      {key_file("exec", key, 0700), "keyfile PATH has insecure permissions (expected 0600)"},
      {link_to("link", good), ""},
      {link_to("link-wide", key_file("wide2", key, 0644)),
       "keyfile PATH has insecure permissions (expected 0600)"},
      {link_to("link-big", key_file("big2", key + std::string(193, ' '), 0600)),
       "keyfile PATH exceeds 256-byte size limit"},
      {link_to("link-fifo", fifo), "keyfile PATH is not a regular file"},
      {link_to("dangling", dir_.path() / "gone"),
       "cannot stat keyfile PATH: No such file or directory"},
      {(dir_.path() / "none").string(), "cannot stat keyfile PATH: No such file or directory"},
  };
  for (const auto& c : cases) {
    configure({{"nostr.keyfile", c.path}});
    auto r = load_key(env_);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, key);
    } else {
      std::string expected = c.error;
      // The placeholder becomes the configured path itself, so a link case's message names the
      // link, not its target.
      expected.replace(expected.find("PATH"), 4, c.path);
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), expected);
    }
  }
  // The environment wins; the key file is not consulted.
  configure({{"nostr.keyfile", "/nonexistent"}});
  // The variable is returned untrimmed and unvalidated.
  env_.set("NOSTR_PRIVATE_KEY", " verbatim ");
  EXPECT_EQ(load_key(env_).value(), " verbatim ");
  // An empty variable counts as unset, so loading falls back to the key file.
  env_.set("NOSTR_PRIVATE_KEY", "");
  EXPECT_TRUE(load_key(env_).error().starts_with("cannot stat keyfile /nonexistent"));
  configure({});
  EXPECT_EQ(load_key(env_).error(),
            "no nostr key configured. Set $NOSTR_PRIVATE_KEY or git config nostr.keyfile");
}

// This loader checks only the shape (four strings, the first "auth"), so upper-case hex and a
// space in the conditions are accepted. Failures carry the prefix "invalid NIP-OA auth tag:"
// followed by the parser's exception text where there is one.
TEST_F(HelperConfig, AuthTag) {
  const std::string upper = R"(["auth",")" + std::string(64, 'A') + R"(","x y",")" + std::string(3, 'z') + R"("])";
  env_.set("TESSARY_PRUV_AUTH_TAG", upper);
  auto r = load_auth_tag(env_);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->values, (std::vector<std::string>{"auth", std::string(64, 'A'), "x y", "zzz"}));

  struct Case {
    std::string tag;
    std::string error;
  } cases[] = {
      {R"(["auth","a","b"])", "invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]"},
      {R"(["p","a","b","c"])", "invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]"},
      {R"(["auth",1,"b","c"])", "invalid NIP-OA auth tag: [json.exception.type_error"},
      {"{", "invalid NIP-OA auth tag: [json.exception.parse_error"},
      {upper + std::string("\0x", 2), "invalid NIP-OA auth tag: NUL byte"},
  };
  for (const auto& c : cases) {
    env_.set("TESSARY_PRUV_AUTH_TAG", c.tag);
    auto bad = load_auth_tag(env_);
    ASSERT_FALSE(bad) << c.tag;
    EXPECT_TRUE(bad.error().starts_with(c.error)) << bad.error();
  }

  // Empty variable: git configuration; a configured empty value is refused.
  env_.set("TESSARY_PRUV_AUTH_TAG", "");
  // With the variable empty and no git setting, the result is "no tag", not an error.
  EXPECT_FALSE(*load_auth_tag(env_));
  configure({{"nostr.authtag", ""}});
  EXPECT_TRUE(load_auth_tag(env_).error().starts_with("invalid NIP-OA auth tag: "));
}

}  // namespace
}  // namespace git_credential_nostr


namespace git_credential_nostr {
namespace {

// The entry the tool server calls in process, with streams and environment of its own.
class RunInProcess : public ::testing::Test {
 protected:
  // A 64-digit key is set up front so that "get" has something to sign with.
  void SetUp() override {
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    ASSERT_EQ(::pipe(err_), 0);
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("NOSTR_PRIVATE_KEY", std::string(64, '5'));
  }
  void TearDown() override {
    for (int fd : {in_[0], in_[1], out_[0], out_[1], err_[0], err_[1]}) ::close(fd);
  }
  // The whole input is written before run starts, and the write end stays open. The helper
  // therefore never sees end of file and has to stop at the blank line.
  int run_with(std::vector<std::string> argv, const std::string& input) {
    EXPECT_EQ(::write(in_[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    return run(argv, Streams{.in = in_[0], .out = out_[1], .err = err_[1], .env = &env_});
  }
  // Non-blocking mode makes read fail once the pipe is empty instead of waiting on the still-open
  // write end, and the loop stops at the first read that returns zero or less.
  static std::string drain(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  int in_[2], out_[2], err_[2];
  platform::MapEnvironment env_;
};

// For "store" the helper exits 0, reads nothing from its input and writes nothing.
TEST_F(RunInProcess, OtherActionsLeaveInputUnread) {
  const std::string input = "capability[]=authtype\nprotocol=https\nhost=h\n\n";
  EXPECT_EQ(run_with({"git-credential-nostr", "store"}, input), 0);
  EXPECT_EQ(drain(in_[0]), input);
  EXPECT_EQ(drain(out_[0]), "");
}

// The answer echoes the authtype capability, names the Nostr authtype and then gives the
// credential, with nothing on stderr.
TEST_F(RunInProcess, AnswersOnTheGivenStreams) {
  const std::string input =
      "capability[]=authtype\nprotocol=https\nhost=h\npath=r.git/info/refs\n"
      "wwwauth[]=Nostr method=\"GET\"\n\n";
  EXPECT_EQ(run_with({"git-credential-nostr", "get"}, input), 0);
  EXPECT_TRUE(drain(out_[0]).starts_with("capability[]=authtype\nauthtype=Nostr\ncredential="));
  EXPECT_EQ(drain(err_[0]), "");
  // The helper does not remove the variable it read.
  EXPECT_EQ(env_.get("NOSTR_PRIVATE_KEY"), std::string(64, '5'));
}

}  // namespace
}  // namespace git_credential_nostr
