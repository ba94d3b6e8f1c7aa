// The signing program under the real git: commits and tags signed through
// gpg.format=x509 / gpg.x509.program, then verified by git itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "git_sign_nostr/envelope.hpp"
#include "nostr/hex.hpp"
#include "testsupport/program_runner.hpp"
#include "test_keys.hpp"

namespace git_sign_nostr {
namespace {

using gitsign_test::auth_tag_json;
using gitsign_test::keys_from_byte;
using gitsign_test::make_attestation;
using testsupport::ProgramResult;
using gitsign_test::pub_hex;
using gitsign_test::secret_hex;
using testsupport::write_file;

// Agent key byte 1 signs commits; owner key byte 2 makes attestations for it.
class InteropGit : public ::testing::Test {
 protected:
  InteropGit() : agent_(keys_from_byte(1)), owner_(keys_from_byte(2)) {}

  void SetUp() override {
    repo_ = dir_.path() / "repo";
    std::filesystem::create_directories(repo_);
    // The key lives in a private key file, as the tool server hands it over.
    auto key_dir = dir_.path() / "keys";
    std::filesystem::create_directories(key_dir);
    ::chmod(key_dir.c_str(), 0700);
    keyfile_ = key_dir / "agent.key";
    write_file(keyfile_, secret_hex(agent_) + "\n");
    ::chmod(keyfile_.c_str(), 0600);
    // Going through git() lets init see the same injected config as the later commands.
    ASSERT_EQ(git({"init", "-q"}).status, 0);
    // The staged file gives every commit in the tests content to sign.
    write_file(repo_ / "file.txt", std::string(1024, 'a'));
    ASSERT_EQ(git({"add", "file.txt"}).status, 0);
  }

  // git with the settings the tool server passes through the environment.
  ProgramResult git(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    // gpg.format=x509 makes git run gpg.x509.program to sign and verify. commit.gpgSign and
    // tag.gpgSign sign even without -S, which AttestationNotations relies on. user.signingkey is
    // the agent's public key hex.
    std::vector<std::pair<std::string, std::string>> config = {
        {"user.name", "Agent"},
        {"user.email", "agent@example.com"},
        {"gpg.format", "x509"},
        {"gpg.x509.program", (testsupport::bin_dir() / "git-sign-nostr").string()},
        {"commit.gpgSign", "true"},
        {"tag.gpgSign", "true"},
        {"user.signingkey", pub_hex(agent_)},
        {"nostr.keyfile", keyfile_.string()},
    };
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", dir_.path().string()},
                                              {"GIT_CONFIG_NOSYSTEM", "1"},
                                              {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                              {"GIT_CONFIG_COUNT", std::to_string(config.size())}};
    // GIT_CONFIG_COUNT must match the number of KEY_n/VALUE_n pairs written here.
    for (std::size_t i = 0; i < config.size(); ++i) {
      env["GIT_CONFIG_KEY_" + std::to_string(i)] = config[i].first;
      env["GIT_CONFIG_VALUE_" + std::to_string(i)] = config[i].second;
    }
    // Extra variables override or add to the base environment, for example TESSARY_PRUV_AUTH_TAG
    // for one commit.
    for (auto& [k, v] : extra) env[k] = v;
    return testsupport::run_program(
        {.program = "/usr/bin/git", .args = std::move(args), .env = std::move(env), .cwd = repo_},
        dir_.path());
  }

  // Raw commit text of HEAD, including any gpgsig header.
  std::string head_object() { return git({"cat-file", "commit", "HEAD"}).out; }

  // The commit text git signs: the object without its gpgsig header.
  static std::string payload_of(const std::string& object) {
    std::string out;
    std::istringstream in(object);
    std::string line;
    // A gpgsig line and the following lines starting with a space are skipped only while still in
    // the headers; the first blank line ends the headers, so indented message lines are kept.
    // getline drops newlines and each kept line gets one back.
    bool in_sig = false, in_header = true;
    while (std::getline(in, line)) {
      if (in_header && line.starts_with("gpgsig ")) {
        in_sig = true;
        continue;
      }
      if (in_sig && line.starts_with(" ")) continue;
      in_sig = false;
      if (line.empty()) in_header = false;
      out += line + "\n";
    }
    return out;
  }

  // A commit object carrying the given armored signature over the given payload.
  std::string write_commit(const std::string& payload, const std::string& armored) {
    std::string sig_header = "gpgsig ";
    std::istringstream in(armored);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      // The first armor line follows "gpgsig " and each later line is indented by one space, the
      // continuation form git uses for multi-line headers.
      sig_header += (first ? "" : " ") + line + "\n";
      first = false;
    }
    // The header goes after the last header line, before the blank line; the payload must contain
    // that blank line, and +1 keeps the last header's newline.
    std::size_t end_of_headers = payload.find("\n\n");
    std::string object = payload.substr(0, end_of_headers + 1) + sig_header +
                         payload.substr(end_of_headers + 1);
    auto path = dir_.path() / "object";
    write_file(path, object);
    // hash-object -w stores the object; its id is the first output line.
    auto r = git({"hash-object", "-t", "commit", "-w", path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  std::string sign_payload(const std::string& payload, std::uint64_t t,
                           const std::optional<Attestation>& oa) {
    // Signs the same hash layout the envelope tests check, so tests can craft signatures with a
    // chosen timestamp and attestation.
    auto sig = agent_.sign_schnorr(compute_signing_hash(t, oa, payload));
    return armor(build_envelope(pub_hex(agent_), nostr::to_hex(sig), t, oa));
  }

  testsupport::TempDir dir_;
  std::filesystem::path repo_, keyfile_;
  nostr::Keys agent_, owner_;
};

TEST_F(InteropGit, SignedCommitVerifies) {
  auto c = git({"commit", "-q", "-S", "-m", "signed"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(head_object().find("gpgsig -----BEGIN SIGNED MESSAGE-----"), std::string::npos);
  auto v = git({"verify-commit", "--raw", "HEAD"});
  EXPECT_EQ(v.status, 0) << v.err;
  // --raw puts status lines on stderr; GOODSIG carries the agent's public key.
  EXPECT_NE(v.err.find("[GNUPG:] GOODSIG " + pub_hex(agent_)), std::string::npos) << v.err;
  EXPECT_NE(v.err.find("[GNUPG:] TRUST_FULLY 0 shell"), std::string::npos);
  // Without an auth tag the attestation status notation reads none.
  EXPECT_NE(v.err.find("[GNUPG:] NOTATION_NAME nostr-oa-status\n[GNUPG:] NOTATION_DATA none\n"),
            std::string::npos);
  auto log = git({"log", "-1", "--format=%G? %GK"});
  // %G? prints G for a good signature and %GK the key.
  EXPECT_EQ(log.out, "G " + pub_hex(agent_) + "\n");
}

TEST_F(InteropGit, SignedTagVerifies) {
  ASSERT_EQ(git({"commit", "-q", "-m", "base"}).status, 0);
  auto t = git({"tag", "-s", "-m", "release", "v1"});
  ASSERT_EQ(t.status, 0) << t.err;
  auto v = git({"verify-tag", "--raw", "v1"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.err.find("[GNUPG:] GOODSIG " + pub_hex(agent_)), std::string::npos) << v.err;
  EXPECT_NE(v.err.find("[GNUPG:] VALIDSIG " + pub_hex(agent_)), std::string::npos);
}

TEST_F(InteropGit, AttestationNotations) {
  auto oa = make_attestation(owner_, pub_hex(agent_), "created_at>1");
  // The auth tag reaches only this commit through the environment; created_at>1 holds for any
  // current time.
  auto c = git({"commit", "-q", "-m", "attested"}, {{"TESSARY_PRUV_AUTH_TAG", auth_tag_json(oa)}});
  ASSERT_EQ(c.status, 0) << c.err;
  auto v = git({"verify-commit", "--raw", "HEAD"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.err.find("[GNUPG:] NOTATION_DATA valid\n[GNUPG:] NOTATION_NAME nostr-oa-owner\n"
                       "[GNUPG:] NOTATION_DATA " + oa.owner + "\n"),
            std::string::npos)
      << v.err;

  // An attestation made for another agent: the signature is still good,
  // the notation says what is wrong.
  const std::string payload = payload_of(head_object());
  auto foreign = make_attestation(owner_, pub_hex(keys_from_byte(3)), "");
  // The attestation names agent byte 3, so the commit still verifies but the notation reports
  // invalid_signature.
  auto id = write_commit(payload, sign_payload(payload, 1700000000, foreign));
  v = git({"verify-commit", "--raw", id});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.err.find("[GNUPG:] NOTATION_DATA invalid_signature\n"), std::string::npos) << v.err;

  auto expired = make_attestation(owner_, pub_hex(agent_), "created_at<1600000000");
  // The bound 1600000000 is below the signing time 1700000000, so the attestation reads expired.
  id = write_commit(payload, sign_payload(payload, 1700000000, expired));
  v = git({"verify-commit", "--raw", id});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.err.find("[GNUPG:] NOTATION_DATA expired\n"), std::string::npos) << v.err;

  // A commit signed without an attestation says so.
  id = write_commit(payload, sign_payload(payload, 1700000000, std::nullopt));
  v = git({"verify-commit", "--raw", id});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.err.find("[GNUPG:] NOTATION_DATA none\n"), std::string::npos) << v.err;
}

TEST_F(InteropGit, TamperedCommitIsBad) {
  ASSERT_EQ(git({"commit", "-q", "-m", "original"}).status, 0);
  std::string object = head_object();
  std::string payload = payload_of(object);
  std::string armored = object.substr(object.find("-----BEGIN"));
  // 28 is the length of the END marker, so the cut keeps the whole marker, and a newline is added
  // back.
  armored = armored.substr(0, armored.find("-----END SIGNED MESSAGE-----") + 28) + "\n";
  // Undo git's header continuation indent.
  std::string clean;
  std::istringstream in(armored);
  // Removes the one-space continuation indent, giving the armor write_commit expects.
  for (std::string line; std::getline(in, line);) clean += (line.starts_with(" ") ? line.substr(1) : line) + "\n";

  std::string tampered = payload;
  // "modified" has the same eight characters as "original", so only the content differs.
  tampered.replace(tampered.find("original"), 8, "modified");
  auto id = write_commit(tampered, clean);
  auto v = git({"verify-commit", "--raw", id});
  EXPECT_NE(v.status, 0);
  // The key still appears on BADSIG, taken from the envelope.
  EXPECT_NE(v.err.find("[GNUPG:] NEWSIG\n[GNUPG:] BADSIG " + pub_hex(agent_)), std::string::npos) << v.err;
  // Without --raw git shows what the program wrote on its error stream.
  v = git({"verify-commit", id});
  EXPECT_NE(v.status, 0);
  EXPECT_NE(v.err.find("error: BIP-340 signature verification failed"), std::string::npos) << v.err;
}

TEST_F(InteropGit, ReorderedEnvelopeIsAnError) {
  ASSERT_EQ(git({"commit", "-q", "-m", "base"}).status, 0);
  std::string payload = payload_of(head_object());
  auto sig = agent_.sign_schnorr(compute_signing_hash(1700000000, std::nullopt, payload));
  // sig comes before pk; the signature is valid over the payload, so refusal is due only to the
  // key order.
  std::string reordered = R"({"v":1,"sig":")" + nostr::to_hex(sig) + R"(","pk":")" +
                          pub_hex(agent_) + R"(","t":1700000000})";
  auto id = write_commit(payload, armor(reordered));
  auto v = git({"verify-commit", "--raw", id});
  EXPECT_NE(v.status, 0);
  // The non-canonical envelope yields ERRSIG rather than BADSIG.
  EXPECT_NE(v.err.find("[GNUPG:] ERRSIG " + pub_hex(agent_) + " 0 0 00 0 9"), std::string::npos) << v.err;
  v = git({"verify-commit", id});
  EXPECT_NE(v.err.find("error: JSON is not in canonical form"), std::string::npos) << v.err;
}

TEST_F(InteropGit, MissingKeyFailsTheCommit) {
  // Without the key file signing fails, and git aborts the commit.
  std::filesystem::remove(keyfile_);
  auto c = git({"commit", "-q", "-S", "-m", "unsigned"});
  EXPECT_NE(c.status, 0);
  EXPECT_NE(c.err.find("gpg failed to sign the data"), std::string::npos) << c.err;
  // With no earlier commit, rev-parse status 1 shows that no HEAD was created.
  EXPECT_EQ(git({"rev-parse", "--verify", "-q", "HEAD"}).status, 1);
}

}  // namespace
}  // namespace git_sign_nostr
