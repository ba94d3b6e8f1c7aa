// The credential helper as git runs it: one request on standard input, the
// answer on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "nostr/base64.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "testsupport/program_runner.hpp"

namespace git_credential_nostr {
namespace {

using testsupport::lines_of;
using testsupport::ProgramResult;
using testsupport::write_file;

// A 64-character hex secret; base_env passes it as NOSTR_PRIVATE_KEY, and the tests derive the
// expected public key from it.
const std::string kSecret(64, '3');

// The path line must carry its own newline, and an empty one leaves the path out. The method text
// goes inside the quotes, so a value such as POST", realm="x adds further challenge parameters.
// The final newline is the blank line that ends the request.
std::string request(const std::string& path_line, const std::string& method = "GET",
                    const std::string& extra = "") {
  return "capability[]=authtype\nprotocol=https\nhost=git.example.com\n" + path_line +
         "wwwauth[]=Nostr method=\"" + method + "\"\n" + extra + "\n";
}

class IntegrationCredentialHelper : public ::testing::Test {
 protected:
  // HOME points to the temporary directory, and GIT_CONFIG_NOSYSTEM with
  // GIT_CONFIG_GLOBAL=/dev/null keeps the machine's git configuration out of every run.
  std::map<std::string, std::string> base_env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", dir_.path().string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"NOSTR_PRIVATE_KEY", kSecret}};
  }
  // Runs the built helper in the temporary directory with exactly the given environment; the
  // action defaults to get.
  ProgramResult run(const std::string& input, std::map<std::string, std::string> env,
                    std::vector<std::string> args = {"get"}) {
    return testsupport::run_program({.program = testsupport::bin_dir() / "git-credential-nostr",
                                      .args = std::move(args),
                                      .env = std::move(env),
                                      .stdin_data = input},
                                     dir_.path());
  }
  // The signed event inside a successful answer.
  static nostr::Event event_of(const ProgramResult& r) {
    auto lines = lines_of(r.out);
    EXPECT_EQ(lines.size(), 6u) << r.out;
    auto bytes = nostr::base64_decode(lines.at(2).substr(11));
    EXPECT_TRUE(bytes);
    auto event = nostr::Event::from_json(std::string(bytes->begin(), bytes->end()));
    EXPECT_TRUE(event) << (event ? "" : event.error().message);
    EXPECT_TRUE(event->verify());
    return *event;
  }
  testsupport::TempDir dir_;
};

TEST_F(IntegrationCredentialHelper, AnswersWithSignedEvent) {
  // The /info/refs suffix is cut, so the u tag holds the repository URL.
  auto r = run(request("path=owner/repo.git/info/refs\n"), base_env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "capability[]=authtype");
  EXPECT_EQ(lines[1], "authtype=Nostr");
  EXPECT_TRUE(lines[2].starts_with("credential="));
  EXPECT_EQ(lines[3], "ephemeral=true");
  EXPECT_EQ(lines[4], "quit=true");
  EXPECT_EQ(lines[5], "");
  EXPECT_TRUE(r.out.ends_with("quit=true\n\n"));
  auto event = event_of(r);
  // 27235 is the NIP-98 HTTP authorization kind; without an attestation tag, u and method are the
  // only tags.
  EXPECT_EQ(event.kind, 27235);
  EXPECT_EQ(event.content, "");
  EXPECT_EQ(event.pubkey, nostr::Keys::parse(kSecret)->public_key());
  EXPECT_EQ(event.tags, (std::vector<nostr::Tag>{{"u", "https://git.example.com/owner/repo.git"},
                                                 {"method", "GET"}}));
  // created_at comes from the clock at signing, so it may differ from the test's clock by a few
  // seconds.
  EXPECT_LE(std::abs(event.created_at - nostr::unix_now()), 5);
  EXPECT_EQ(r.err, "");
}

TEST_F(IntegrationCredentialHelper, PushEndpointAndChallengeParameters) {
  // The injected realm parameter does not hide POST, and the receive-pack endpoint is cut from the
  // path.
  auto r = run(request("path=owner/repo.git/git-receive-pack\n", "POST\", realm=\"x"), base_env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto event = event_of(r);
  EXPECT_EQ(event.tags[0].values[1], "https://git.example.com/owner/repo.git");
  EXPECT_EQ(event.tags[1].values[1], "POST");

  // The Basic challenge is skipped, the first Nostr challenge wins with the spaces around its
  // commas trimmed, and the later GET challenge is ignored.
  std::string input =
      "capability[]=authtype\nprotocol=https\nhost=h.example\npath=r.git/git-upload-pack\n"
      "wwwauth[]=Basic realm=\"x\"\n"
      "wwwauth[]=Nostr realm=\"git\",  url=\"u\" , method=\"PUT\"\n"
      "wwwauth[]=Nostr method=\"GET\"\n\n";
  r = run(input, base_env());
  ASSERT_EQ(r.status, 0) << r.err;
  event = event_of(r);
  EXPECT_EQ(event.tags[0].values[1], "https://h.example/r.git");
  EXPECT_EQ(event.tags[1].values[1], "PUT");
}

TEST_F(IntegrationCredentialHelper, QuietAndErrorAnswers) {
  const std::string path = "path=o/r.git/info/refs\n";
  // Each case fixes status and exact output: other actions, no authtype capability (the lone blank
  // line), no Nostr challenge, and an unsupported or unquoted method are all quiet with status 0,
  // while a missing path, protocol or host and an invalid host fail with status 1.
  struct Case {
    std::string input;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {request(path), {"store"}, 0, "", ""},
      {request(path), {"erase"}, 0, "", ""},
      {"protocol=https\nhost=h\n" + path + "wwwauth[]=Nostr method=\"GET\"\n\n", {"get"}, 0, "\n", ""},
      {"capability[]=authtype\nprotocol=https\nhost=h\n" + path + "\n", {"get"}, 0, "", ""},
      {"capability[]=authtype\nprotocol=https\nhost=h\n" + path + "wwwauth[]=Basic x\n\n", {"get"}, 0, "", ""},
      {request(path, "DELETE"), {"get"}, 0, "", ""},
      {"capability[]=authtype\nprotocol=https\nhost=h\n" + path + "wwwauth[]=Nostr method=GET\n\n", {"get"}, 0, "", ""},
      {request(""), {"get"}, 1, "", "error: credential.useHttpPath must be true for NIP-98 auth\n"},
      {"capability[]=authtype\nhost=h\nwwwauth[]=Nostr method=\"GET\"\n\n", {"get"}, 1, "",
       "error: missing protocol in credential request\n"},
      {"capability[]=authtype\nprotocol=https\nwwwauth[]=Nostr method=\"GET\"\n\n", {"get"}, 1, "",
       "error: missing host in credential request\n"},
      {"capability[]=authtype\nprotocol=https\nhost=bad host\n" + path + "wwwauth[]=Nostr method=\"GET\"\n\n",
       {"get"}, 1, "", "error: invalid URL \"https://bad host/o/r.git\": forbidden domain code point\n"},
  };
  // In the missing-protocol case the path is absent too, yet the protocol error is the one
  // reported, following the order of checks in run.
  for (const auto& c : cases) {
    auto r = run(c.input, base_env(), c.args);
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  // Without an action the helper answers as for get.
  auto r = run(request(path), base_env(), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("capability[]=authtype\nauthtype=Nostr\ncredential=")) << r.out;
}

TEST_F(IntegrationCredentialHelper, KeyAndTagSources) {
  auto env = base_env();
  // An invalid key fails with status 1, and the test checks that the key text is not echoed in the
  // error.
  env["NOSTR_PRIVATE_KEY"] = "nsec1invalid";
  auto r = run(request("path=o/r\n"), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: invalid nostr private key: ")) << r.err;
  EXPECT_EQ(r.err.find("nsec1invalid"), std::string::npos);
  EXPECT_EQ(r.out, "");

  // The key from a private key file named in git configuration.
  auto key_path = dir_.path() / "agent.key";
  // The nsec line ends in a newline that load_key trims, and chmod to 0600 passes the permission
  // check.
  write_file(key_path, nostr::Keys::parse(kSecret)->secret_key().to_nsec() + "\n");
  ::chmod(key_path.c_str(), 0600);
  env = base_env();
  env.erase("NOSTR_PRIVATE_KEY");
  // These three variables set nostr.keyfile for git through the environment; they reach git
  // because git_config lets GIT_ variables through.
  env["GIT_CONFIG_COUNT"] = "1";
  env["GIT_CONFIG_KEY_0"] = "nostr.keyfile";
  env["GIT_CONFIG_VALUE_0"] = key_path.string();
  r = run(request("path=o/r\n"), env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(event_of(r).pubkey, nostr::Keys::parse(kSecret)->public_key());

  // The attestation tag goes third, exactly as configured.
  const std::vector<std::string> tag = {"auth", std::string(64, 'b'), "kind=27235", std::string(128, 'c')};
  env = base_env();
  // The tag is given as a JSON array of four strings.
  env["TESSARY_PRUV_AUTH_TAG"] = nlohmann::json(tag).dump();
  r = run(request("path=o/r\n"), env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto event = event_of(r);
  ASSERT_EQ(event.tags.size(), 3u);
  EXPECT_EQ(event.tags[2].values, tag);

  // Three elements fail the four-element check even with auth first.
  env["TESSARY_PRUV_AUTH_TAG"] = R"(["auth","a","b"])";
  r = run(request("path=o/r\n"), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]\n");
}

// The answer as an independent NIP-98 implementation reads it.
class InteropCredentialHelper : public IntegrationCredentialHelper {};

TEST_F(InteropCredentialHelper, TokenValidatesWithNostrTools) {
  auto r = run(request("path=owner/repo.git/info/refs\n", "GET"), base_env());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string credential = lines_of(r.out).at(2).substr(11);
  auto script = dir_.path() / "validate.js";
  // The script exits 0 for a valid token, 1 for a rejected one and 2 when validation throws,
  // printing the message; the URL and method passed must match the u and method tags.
  write_file(script,
             "const { nip98 } = require('nostr-tools');\n"
             "nip98.validateToken('Nostr ' + process.argv[2], process.argv[3], process.argv[4])\n"
             "  .then(ok => process.exit(ok ? 0 : 1), e => { console.error(e.message); process.exit(2); });\n");
  auto v = testsupport::run_program(
      {.program = "/usr/bin/node",
       .args = {script.string(), credential, "https://git.example.com/owner/repo.git", "GET"},
       .env = {{"PATH", "/usr/bin:/bin"}, {"NODE_PATH", testsupport::node_modules().string()}}},
      dir_.path());
  EXPECT_EQ(v.status, 0) << v.err;
}

}  // namespace
}  // namespace git_credential_nostr
