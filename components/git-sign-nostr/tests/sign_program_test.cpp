// The signing program as git runs it: a separate process with its own
// environment, payload on standard input and status lines on a descriptor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "git_sign_nostr/envelope.hpp"
#include "git_sign_nostr/status.hpp"
#include "nostr/base64.hpp"
#include "nostr/hex.hpp"
#include "testsupport/program_runner.hpp"
#include "test_keys.hpp"

namespace git_sign_nostr {
namespace {

using gitsign_test::auth_tag_json;
using gitsign_test::keys_from_byte;
using testsupport::lines_of;
using gitsign_test::make_attestation;
using testsupport::ProgramResult;
using testsupport::ProgramRun;
using gitsign_test::pub_hex;
using testsupport::read_file;
using gitsign_test::secret_hex;
using testsupport::write_file;

const std::string kStatusPrefix = "[GNUPG:] ";

class IntegrationSignProgram : public ::testing::Test {
 protected:
  IntegrationSignProgram() : agent_(keys_from_byte(1)), owner_(keys_from_byte(2)) {}

  std::map<std::string, std::string> base_env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", dir_.path().string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  }
  // Environment with git configuration pairs.
  std::map<std::string, std::string> env_with(
      std::vector<std::pair<std::string, std::string>> config,
      std::map<std::string, std::string> extra = {}) const {
    auto env = base_env();
    env["GIT_CONFIG_COUNT"] = std::to_string(config.size());
    for (std::size_t i = 0; i < config.size(); ++i) {
      env["GIT_CONFIG_KEY_" + std::to_string(i)] = config[i].first;
      env["GIT_CONFIG_VALUE_" + std::to_string(i)] = config[i].second;
    }
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  ProgramResult run(ProgramRun r) {
    r.program = testsupport::bin_dir() / "git-sign-nostr";
    return testsupport::run_program(r, dir_.path());
  }

  ProgramResult sign(const std::string& payload, std::map<std::string, std::string> env,
                     std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--status-fd=2", "-bsau", pub_hex(agent_)};
    return run({.args = args, .env = std::move(env), .stdin_data = payload});
  }
  std::map<std::string, std::string> key_env() const {
    auto env = base_env();
    env["NOSTR_PRIVATE_KEY"] = secret_hex(agent_);
    return env;
  }

  ProgramResult verify(const std::string& signature, const std::string& payload,
                       std::map<std::string, std::string> env) {
    auto path = dir_.path() / ("sig-" + std::to_string(++files_));
    write_file(path, signature);
    return run({.args = {"--status-fd=3", "--verify", path.string(), "-"},
                .env = std::move(env),
                .stdin_data = payload,
                .open_fd3 = true});
  }

  // A signature made here, for envelopes the program itself would refuse to write.
  std::string craft(const nostr::Keys& signer, std::uint64_t t, const std::optional<Attestation>& oa,
                    const std::string& payload) {
    auto sig = signer.sign_schnorr(compute_signing_hash(t, oa, payload));
    return armor(build_envelope(pub_hex(signer), nostr::to_hex(sig), t, oa));
  }

  std::vector<std::string> good_lines(const std::string& trust, const std::string& oa_status,
                                      std::uint64_t t, const std::string& owner = "") {
    const std::string pk = pub_hex(agent_);
    std::vector<std::string> lines = {
        "NEWSIG",
        "GOODSIG " + pk + " " + pk,
        "VALIDSIG " + pk + " " + timestamp_to_date(static_cast<std::int64_t>(t)) + " " +
            std::to_string(t) + " 0 - - - - - " + pk,
        trust + " 0 shell",
        "NOTATION_NAME nostr-trust-model",
        "NOTATION_DATA advisory-config-match-only",
        "NOTATION_NAME nostr-oa-status",
        "NOTATION_DATA " + oa_status};
    if (!owner.empty()) {
      lines.push_back("NOTATION_NAME nostr-oa-owner");
      lines.push_back("NOTATION_DATA " + owner);
    }
    for (auto& l : lines) l = kStatusPrefix + l;
    return lines;
  }

  static std::uint64_t envelope_time(const std::string& armored) {
    return parse_envelope(*unarmor(armored))->t;
  }

  testsupport::TempDir dir_;
  nostr::Keys agent_, owner_;
  int files_ = 0;
};

TEST_F(IntegrationSignProgram, SignsAndVerifiesWithTrustFromSigningKey) {
  const std::string payload(1024, 'x');
  auto s = sign(payload, key_env());
  ASSERT_EQ(s.status, 0) << s.err;
  auto lines = lines_of(s.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "-----BEGIN SIGNED MESSAGE-----");
  EXPECT_EQ(lines[2], "-----END SIGNED MESSAGE-----");
  const auto t = envelope_time(s.out);
  EXPECT_EQ(s.err, "[GNUPG:] BEGIN_SIGNING\n[GNUPG:] SIG_CREATED D 8 1 00 " + std::to_string(t) +
                       " " + pub_hex(agent_) + "\n");

  std::string upper = pub_hex(agent_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& configured :
       {pub_hex(agent_), " " + upper + " ", agent_.public_key().to_npub()}) {
    auto v = verify(s.out, payload, env_with({{"user.signingkey", configured}}));
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(lines_of(v.status_fd), good_lines("TRUST_FULLY", "none", t)) << configured;
  }
  auto v = verify(s.out, payload, base_env());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(lines_of(v.status_fd), good_lines("TRUST_UNDEFINED", "none", t));
  EXPECT_EQ(v.err, "");

  // Without --status-fd the lines go to standard error.
  auto path = dir_.path() / "plain.sig";
  write_file(path, s.out);
  auto plain = run({.args = {"--verify", path.string(), "-"}, .env = base_env(), .stdin_data = payload});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(lines_of(plain.err), good_lines("TRUST_UNDEFINED", "none", t));
}

TEST_F(IntegrationSignProgram, KeyArgumentForms) {
  std::string upper = pub_hex(agent_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = pub_hex(keys_from_byte(3));
  struct Case {
    std::string key_arg;
    std::string error;  // empty: signs
  } cases[] = {
      {"", ""},
      {upper, ""},
      {"  " + pub_hex(agent_) + " ", ""},
      {agent_.public_key().to_npub(), ""},
      {"A U Thor <author@example.com>",
       "error: signing key argument (A U Thor <author@example.com>) is not a recognized key "
       "format (expected 64-char hex or npub1...)\n"},
      {other, "error: signing key argument (" + other + ") does not match loaded key (" +
                  pub_hex(agent_) + ")\n"},
      // A secret key put where the key id belongs is refused without being shown.
      {agent_.secret_key().to_nsec(),
       "error: signing key argument (nsec1… (secret key not shown)) is not a recognized key "
       "format (expected 64-char hex or npub1...)\n"},
  };
  for (const auto& c : cases) {
    auto s = sign("payload", key_env(), {"--status-fd=2", "-bsau", c.key_arg});
    if (c.error.empty()) {
      EXPECT_EQ(s.status, 0) << c.key_arg << s.err;
      EXPECT_TRUE(s.out.starts_with("-----BEGIN SIGNED MESSAGE-----\n"));
    } else {
      EXPECT_EQ(s.status, 1);
      EXPECT_EQ(s.out, "");
      EXPECT_EQ(s.err, c.error);
    }
  }
}

TEST_F(IntegrationSignProgram, StatusDescriptorChoice) {
  auto one = sign("p", key_env(), {"--status-fd=1", "-bsau", ""});
  ASSERT_EQ(one.status, 0);
  EXPECT_TRUE(one.out.starts_with("-----BEGIN SIGNED MESSAGE-----\n"));
  EXPECT_EQ(one.out.find("[GNUPG:]"), std::string::npos);
  auto err = lines_of(one.err);
  ASSERT_EQ(err.size(), 3u);
  EXPECT_EQ(err[0], "warning: --status-fd=1 in sign mode would corrupt output, using stderr");
  EXPECT_EQ(err[1], "[GNUPG:] BEGIN_SIGNING");

  auto closed = sign("p", key_env(), {"--status-fd", "9", "-bsau", ""});
  ASSERT_EQ(closed.status, 0);
  EXPECT_TRUE(closed.err.starts_with("warning: --status-fd=9 is not a valid open fd, using stderr\n"
                                     "[GNUPG:] BEGIN_SIGNING\n"));

  auto zero = sign("p", key_env(), {"--status-fd=0", "-bsau", ""});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "error: --status-fd must be >= 1 (fd 0 is stdin), got 0\n");
  auto letters = sign("p", key_env(), {"--status-fd=abc", "-bsau", ""});
  EXPECT_EQ(letters.err, "error: invalid --status-fd value: \"abc\"\n");

  auto verify_closed = run({.args = {"--status-fd=9", "--verify", "/nonexistent", "-"}, .env = base_env()});
  EXPECT_EQ(verify_closed.status, 1);
  EXPECT_EQ(verify_closed.err, "error: --status-fd=9 is not a valid open fd (required for verify)\n");
}

TEST_F(IntegrationSignProgram, StatusWriteFailures) {
  auto s = run({.args = {"--status-fd=3", "-bsau", ""},
                .env = key_env(),
                .stdin_data = "p",
                .fd3_read_only = true});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.err,
            "warning: failed to write status line: Bad file descriptor\n"
            "warning: failed to write status line: Bad file descriptor\n");
  auto path = dir_.path() / "ro.sig";
  write_file(path, s.out);
  auto v = run({.args = {"--status-fd=3", "--verify", path.string(), "-"},
                .env = base_env(),
                .stdin_data = "p",
                .fd3_read_only = true});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err, "error: failed to write status line: Bad file descriptor\n");
}

TEST_F(IntegrationSignProgram, KeySourcesFromEnvironment) {
  auto env = base_env();
  env["NOSTR_PRIVATE_KEY"] = "  \t ";
  env["TESSARY_PRUV_PRIVATE_KEY"] = " " + agent_.secret_key().to_nsec() + "\n";
  auto s = sign("p", env);
  EXPECT_EQ(s.status, 0) << s.err;

  env["NOSTR_PRIVATE_KEY"] = std::string(129, 'a');
  s = sign("p", env);
  EXPECT_EQ(s.err, "error: NOSTR_PRIVATE_KEY exceeds 128-byte size limit\n");
  env.erase("NOSTR_PRIVATE_KEY");
  env["TESSARY_PRUV_PRIVATE_KEY"] = std::string(129, 'a');
  s = sign("p", env);
  EXPECT_EQ(s.err, "error: TESSARY_PRUV_PRIVATE_KEY exceeds 128-byte size limit\n");
  env["TESSARY_PRUV_PRIVATE_KEY"] = "not-a-key";
  s = sign("p", env);
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(s.err.starts_with("error: invalid nostr private key: ")) << s.err;
  EXPECT_EQ(s.err.find("not-a-key"), std::string::npos);
  env.erase("TESSARY_PRUV_PRIVATE_KEY");
  s = sign("p", env);
  EXPECT_EQ(s.err,
            "error: no key available: set NOSTR_PRIVATE_KEY, TESSARY_PRUV_PRIVATE_KEY, or git "
            "config nostr.keyfile\n");
  EXPECT_EQ(s.out, "");
}

TEST_F(IntegrationSignProgram, KeyFileChecks) {
  auto key_dir = dir_.path() / "keys";
  std::filesystem::create_directories(key_dir);
  ::chmod(key_dir.c_str(), 0700);
  const std::string secret = secret_hex(agent_);
  auto make = [&](const std::string& name, const std::string& content, mode_t mode) {
    auto p = key_dir / name;
    write_file(p, content);
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  const std::string good = make("good", secret + "\n", 0600);
  std::filesystem::create_symlink(good, key_dir / "link");
  const std::string link = (key_dir / "link").string();
  struct Case {
    std::string path;
    std::string error;  // empty: signs
  } cases[] = {
      {good, ""},
      {make("ro", secret, 0400), ""},
      {make("exact", std::string(500, ' ') + secret + std::string(460, '\n'), 0600), ""},
      {make("big", std::string(1025 - 64, ' ') + secret, 0600), "keyfile PATH exceeds 1024 byte limit"},
      {make("x", secret, 0700), "keyfile PATH has insecure permissions 0700 (expected 0600 or 0400)"},
      {make("g", secret, 0640), "keyfile PATH has insecure permissions 0640 (expected 0600 or 0400)"},
      {make("o", secret, 0604), "keyfile PATH has insecure permissions 0604 (expected 0600 or 0400)"},
      {link, "keyfile PATH is a symlink (not allowed)"},
      {key_dir.string(), "keyfile PATH is not a regular file"},
      {(key_dir / "missing").string(), "cannot open keyfile PATH: No such file or directory"},
      {make("junk", "nope", 0600), "invalid nostr private key: "},
  };
  ASSERT_EQ(std::filesystem::file_size(key_dir / "exact"), 1024u);
  for (const auto& c : cases) {
    auto s = sign("p", env_with({{"nostr.keyfile", c.path}}));
    if (c.error.empty()) {
      EXPECT_EQ(s.status, 0) << c.path << ": " << s.err;
      continue;
    }
    std::string expected = "error: " + c.error;
    if (auto at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, c.path);
    EXPECT_EQ(s.status, 1) << c.path;
    EXPECT_TRUE(s.err.starts_with(expected)) << s.err << " vs " << expected;
    EXPECT_EQ(s.err.find(secret), std::string::npos);
  }
  if (::getuid() == 0) {
    const std::string foreign = make("foreign", secret, 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
    auto s = sign("p", env_with({{"nostr.keyfile", foreign}}));
    EXPECT_EQ(s.err, "error: keyfile " + foreign + " is owned by uid 4321 but current uid is 0\n");
  }
}

TEST_F(IntegrationSignProgram, PayloadLimit) {
  auto exact = dir_.path() / "exact";
  {
    std::ofstream out(exact, std::ios::binary);
    std::string block(1024 * 1024, 'a');
    for (int i = 0; i < 100; ++i) out << block;
  }
  auto s = run({.args = {"-bsau", ""}, .env = key_env(), .stdin_file = exact});
  EXPECT_EQ(s.status, 0) << s.err;
  { std::ofstream(exact, std::ios::binary | std::ios::app) << 'a'; }
  s = run({.args = {"-bsau", ""}, .env = key_env(), .stdin_file = exact});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "error: payload exceeds 100 MB limit\n");
}

TEST_F(IntegrationSignProgram, TwoSignaturesDifferAndBothVerify) {
  auto a = sign("same", key_env());
  auto b = sign("same", key_env());
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_NE(parse_envelope(*unarmor(a.out))->sig, parse_envelope(*unarmor(b.out))->sig);
  EXPECT_EQ(verify(a.out, "same", base_env()).status, 0);
  EXPECT_EQ(verify(b.out, "same", base_env()).status, 0);
}

TEST_F(IntegrationSignProgram, AttestationAtSigning) {
  const std::string agent = pub_hex(agent_);
  auto with_tag = [&](const std::string& tag) {
    auto env = key_env();
    env["TESSARY_PRUV_AUTH_TAG"] = tag;
    return env;
  };
  auto oa = make_attestation(owner_, agent, "kind=1&created_at>1");
  auto s = sign("payload", with_tag(auth_tag_json(oa)));
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(s.err.starts_with("warning: auth tag contains kind= constraints which are not "
                                "enforced in git signing context\n[GNUPG:] BEGIN_SIGNING\n"));
  auto env = parse_envelope(*unarmor(s.out));
  EXPECT_EQ(env->oa, oa);
  auto v = verify(s.out, "payload", base_env());
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(lines_of(v.status_fd), good_lines("TRUST_UNDEFINED", "valid", env->t, oa.owner));

  // From git configuration as well.
  auto from_config = sign("payload", env_with({{"nostr.authtag", auth_tag_json(make_attestation(owner_, agent, ""))}},
                                              {{"NOSTR_PRIVATE_KEY", secret_hex(agent_)}}));
  EXPECT_EQ(from_config.status, 0) << from_config.err;
  EXPECT_TRUE(parse_envelope(*unarmor(from_config.out))->oa);

  struct Case {
    std::string tag;
    std::string error;
  } cases[] = {
      {auth_tag_json(make_attestation(owner_, pub_hex(keys_from_byte(3)), "")),
       "warning: NIP-OA owner attestation signature verification failed\n"
       "error: auth tag owner signature (oa[2]) verification failed — the configured "
       "TESSARY_PRUV_AUTH_TAG is invalid or stale\n"},
      {auth_tag_json(make_attestation(owner_, agent, "created_at<5")),
       "error: auth tag conditions not satisfied: timestamp "},
      {auth_tag_json(make_attestation(agent_, agent, "")),
       "error: auth tag owner (oa[0]) must not equal signing key (self-attestation)\n"},
      {R"(["auth",")" + std::string(64, 'f') + R"(","",")" + std::string(128, 'a') + R"("])",
       "error: auth tag owner (oa[0]) is not a valid BIP-340 public key\n"},
      {"[1,2]", "error: TESSARY_PRUV_AUTH_TAG must have exactly 4 elements\n"},
  };
  for (const auto& c : cases) {
    auto r = sign("payload", with_tag(c.tag));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
  }
}

TEST_F(IntegrationSignProgram, VerificationOutcomes) {
  const std::string pk = pub_hex(agent_);
  const std::string payload = "tree 0000\n\nmessage\n";
  auto s = sign(payload, key_env());
  ASSERT_EQ(s.status, 0);
  const auto decoded = *unarmor(s.out);
  const auto env = *parse_envelope(decoded);

  // Tampered payload.
  auto bad = verify(s.out, "tree 0000\n\nmessagE\n", base_env());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.status_fd, "[GNUPG:] NEWSIG\n[GNUPG:] BADSIG " + pk + " " + pk + "\n");
  EXPECT_EQ(bad.err, "error: BIP-340 signature verification failed\n");

  const std::string zeros = "[GNUPG:] ERRSIG 0000000000000000 0 0 00 0 9\n";
  const std::string with_pk = "[GNUPG:] ERRSIG " + pk + " 0 0 00 0 9\n";
  std::string reordered = R"({"pk":")" + pk + R"(","v":1,"sig":")" + env.sig + R"(","t":)" +
                          std::to_string(env.t) + "}";
  std::string spaced = decoded;
  spaced.replace(spaced.find(",\"sig\""), 1, ", ");
  std::string upper = spaced;
  for (std::size_t i = upper.find(pk), k = 0; k < 64; ++k) {
    upper[i + k] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i + k])));
  }
  struct Case {
    std::string signature;
    std::string status;
    std::string error;
  } cases[] = {
      {armor(reordered), with_pk, "JSON is not in canonical form"},
      {armor(spaced), with_pk, "JSON contains whitespace outside string values"},
      {armor(upper), zeros, "JSON contains whitespace outside string values"},
      {s.out.substr(0, s.out.size() - 1), zeros, "armor must end with a newline"},
      {armor(R"({"v":2})"), zeros, "unsupported version: 2"},
  };
  for (const auto& c : cases) {
    auto v = verify(c.signature, payload, base_env());
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.status_fd, c.status) << c.error;
    EXPECT_EQ(v.err, "error: " + c.error + "\n");
  }

  auto dir = dir_.path() / "a-directory";
  std::filesystem::create_directories(dir);
  auto fifo = dir_.path() / "a-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto big = dir_.path() / "big.sig";
  write_file(big, std::string(8193, 'x'));
  struct FileCase {
    std::string path;
    std::string error;
  } file_cases[] = {
      {dir.string(), "signature file " + dir.string() + " is not a regular file"},
      {fifo.string(), "signature file " + fifo.string() + " is not a regular file"},
      {big.string(), "signature file " + big.string() + " exceeds 8192 byte limit"},
      {(dir_.path() / "none").string(),
       "cannot open signature file " + (dir_.path() / "none").string() + ": No such file or directory"},
  };
  for (const auto& c : file_cases) {
    auto v = run({.args = {"--status-fd=3", "--verify", c.path, "-"},
                  .env = base_env(),
                  .stdin_data = payload,
                  .open_fd3 = true});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.status_fd, zeros);
    EXPECT_EQ(v.err, "error: " + c.error + "\n");
  }
}

TEST_F(IntegrationSignProgram, AttestationOutcomesAtVerification) {
  const std::string agent = pub_hex(agent_);
  const std::string payload = "object\n";
  const std::uint64_t t = 1700000000;

  auto expired = make_attestation(owner_, agent, "created_at<1700000000");
  auto v = verify(craft(agent_, t, expired, payload), payload, base_env());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(lines_of(v.status_fd), good_lines("TRUST_UNDEFINED", "expired", t, expired.owner));
  EXPECT_EQ(v.err,
            "warning: NIP-OA conditions not satisfied: timestamp 1700000000 violates auth tag "
            "constraint created_at<1700000000\n");

  auto elsewhere = make_attestation(owner_, pub_hex(keys_from_byte(3)), "");
  v = verify(craft(agent_, t, elsewhere, payload), payload, base_env());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(lines_of(v.status_fd), good_lines("TRUST_UNDEFINED", "invalid_signature", t, elsewhere.owner));
  EXPECT_EQ(v.err,
            "warning: NIP-OA owner attestation signature verification failed\n"
            "warning: NIP-OA owner attestation verification failed (signature still valid)\n");

  // The attestation is bound into the signature: swapping it breaks the signature.
  auto good = make_attestation(owner_, agent, "");
  std::string swapped = armor(build_envelope(
      agent, parse_envelope(*unarmor(craft(agent_, t, good, payload)))->sig, t, expired));
  v = verify(swapped, payload, base_env());
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err, "error: BIP-340 signature verification failed\n");
}

}  // namespace
}  // namespace git_sign_nostr
