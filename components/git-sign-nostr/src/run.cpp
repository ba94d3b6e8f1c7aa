/*
 * Drives one run of the signing program. It parses the arguments, settles the status descriptor,
 * then either verifies a signature file or loads a key and signs the payload on stdin.
 * load_signing_key tries two environment variables and then the git-configured keyfile before
 * do_sign runs. do_sign checks the key argument, reads the payload, takes the clock time and
 * checks any configured auth tag. It writes the armored envelope to stdout before any status line,
 * and key text is held in SecretText so it is wiped when dropped.
 */
#include "git_sign_nostr/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include "git_sign_nostr/attestation.hpp"
#include "git_sign_nostr/envelope.hpp"
#include "git_sign_nostr/git_config.hpp"
#include "git_sign_nostr/status.hpp"
#include "io_util.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "sign_internal.hpp"

namespace git_sign_nostr {

using detail::errno_text;
using detail::SecretText;

// Accepts one optional sign followed by decimal digits only: "+7" gives 7, while "7x", "" and "-"
// are rejected as invalid.
std::expected<int, std::string> parse_status_fd(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
    // Stopping above 2^31 keeps value*10 well inside int64 on the next digit. 2147483648 itself is
    // let through so that "-2147483648" parses before the range test.
    if (value > 2147483648LL) {
      ok = false;
      break;
    }
  }
  if (ok) {
    if (negative) value = -value;
    ok = value >= -2147483648LL && value <= 2147483647LL;
  }
  if (!ok) return std::unexpected("invalid --status-fd value: " + detail::quoted(text));
  // Values that parse but are below 1, such as "0" or "-5", get this separate message.
  if (value < 1) {
    return std::unexpected("--status-fd must be >= 1 (fd 0 is stdin), got " + std::to_string(value));
  }
  return static_cast<int>(value);
}

std::expected<Args, std::string> parse_args(std::span<const std::string> argv) {
  Args args;
  bool stdin_marker = false;
  // argv[0] is skipped, arguments not matched below are ignored, and a repeated --status-fd keeps
  // its last value.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() >= 12 && a.starts_with("--status-fd=")) {
      // Only the text after '=' is parsed, so "--status-fd=" with nothing after it fails as
      // invalid.
      auto fd = parse_status_fd(std::string_view(a).substr(12));
      if (!fd) return std::unexpected(fd.error());
      args.status_fd = *fd;
    } else if (a == "--status-fd") {
      if (i + 1 >= argv.size()) return std::unexpected("--status-fd requires a value");
      auto fd = parse_status_fd(argv[++i]);
      if (!fd) return std::unexpected(fd.error());
      args.status_fd = *fd;
    } else if (a == "-") {
      stdin_marker = true;
    } else if (a == "-bsau") {
      if (args.key_arg) return std::unexpected("-bsau specified more than once");
      if (args.verify_file) return std::unexpected("cannot specify both -bsau and --verify");
      if (i + 1 >= argv.size()) return std::unexpected("-bsau requires a key argument");
      args.key_arg = argv[++i];
    } else if (a == "--verify") {
      if (args.verify_file) return std::unexpected("--verify specified more than once");
      if (args.key_arg) return std::unexpected("cannot specify both -bsau and --verify");
      if (i + 1 >= argv.size()) return std::unexpected("--verify requires a file argument");
      args.verify_file = argv[++i];
    }
  }
  // Verify mode needs the lone "-" argument; sign mode succeeds without it.
  if (args.verify_file) {
    if (!stdin_marker) {
      return std::unexpected("--verify requires a trailing `-` argument (stdin marker)");
    }
    return args;
  }
  if (args.key_arg) return args;
  return std::unexpected("must specify either -bsau <key> (sign) or --verify <file> (verify)");
}

std::expected<std::string, std::string> read_payload_stdin(int fd, std::size_t limit) {
  std::string data;
  struct stat st {};
  // For a regular file, the reported size is used to reserve up to limit+1 bytes at once; pipes
  // grow chunk by chunk.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  }
  const std::size_t cap = limit + 1;  // one byte over the limit tells it was passed
  std::size_t chunk = 64 * 1024;
  while (data.size() < cap) {
    // Each read asks for at most the current chunk and never past cap, so at most limit+1 bytes
    // are ever stored.
    std::size_t want = std::min(chunk, cap - data.size());
    std::size_t old = data.size();
    data.resize(old + want);
    ssize_t n = ::read(fd, data.data() + old, want);
    if (n < 0) {
      // The speculative growth is undone before retrying on EINTR or returning the error.
      data.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected("failed to read payload from stdin: " + errno_text(errno));
    }
    data.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    // Chunks double from 64 KiB to 1 MiB (64, 128, 256, 512 KiB, then 1 MiB), which cuts the
    // number of resizes for large payloads.
    if (chunk < 1024 * 1024) chunk *= 2;
  }
  // Only a read that reached limit+1 bytes lands here. The message rounds the limit down to whole
  // MiB, so 104857600 shows as 100.
  if (data.size() > limit) {
    return std::unexpected("payload exceeds " + std::to_string(limit / (1024 * 1024)) + " MB limit");
  }
  return data;
}

namespace {

// F_GETFD returns -1 for a descriptor that is not open, so this tests openness without reading or
// writing anything.
bool fd_usable(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One key environment variable: bounded, trimmed, wiped and removed once read.
std::expected<std::optional<SecretText>, std::string> key_from_env(platform::Environment& env,
                                                                   std::string_view name) {
  auto raw = env.get(name);
  // An unset variable returns an empty result, so the caller moves on to the next source.
  if (!raw) return std::optional<SecretText>{};
  SecretText value(std::move(*raw));
  // A value that is not UTF-8 is treated like an unset variable.
  if (!detail::is_utf8(value.str())) return std::optional<SecretText>{};
  // The limit is checked on the untrimmed value, so surrounding whitespace counts toward the 128
  // bytes.
  if (value.str().size() > kMaxKeyEnvBytes) {
    env.wipe_and_remove(name);
    return std::unexpected(std::string(name) + " exceeds 128-byte size limit");
  }
  SecretText trimmed(std::string(detail::trim(value.str())));
  // The variable is wiped and removed once read, so later reads of the environment no longer find
  // the key.
  env.wipe_and_remove(name);
  // A whitespace-only value counts as unset, which lets a blank first variable fall through to the
  // second.
  if (trimmed.str().empty()) return std::optional<SecretText>{};
  return std::optional<SecretText>(std::move(trimmed));
}

std::expected<SecretText, std::string> key_from_file(const std::string& path) {
  // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symlink. O_NONBLOCK
  // keeps a FIFO from blocking open before the regular-file test.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return std::unexpected("keyfile " + path + " is a symlink (not allowed)");
    return std::unexpected("cannot open keyfile " + path + ": " + errno_text(err));
  }
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected("cannot stat keyfile " + path + ": " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("keyfile " + path + " is not a regular file");
  int flags = ::fcntl(fd, F_GETFL);
  // Blocking mode is restored for the reads now that the file is known to be regular.
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Mask 0177 covers the owner execute bit and every group and other bit. Mode 0640 gives 0040 and
  // is refused, while 0600 and 0400 give 0.
  if ((st.st_mode & 0177) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    return std::unexpected("keyfile " + path + " has insecure permissions " + mode +
                           " (expected 0600 or 0400)");
  }
  if (st.st_uid != ::getuid()) {
    return std::unexpected("keyfile " + path + " is owned by uid " + std::to_string(st.st_uid) +
                           " but current uid is " + std::to_string(::getuid()));
  }
  SecretText content;
  // One byte past the limit is allocated, so an oversized file is detected instead of being cut
  // short.
  content.str().resize(kMaxKeyFileBytes + 1);
  std::size_t got = 0;
  while (got < content.str().size()) {
    ssize_t n = ::read(fd, content.str().data() + got, content.str().size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot read keyfile " + path + ": " + errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view text(content.str().data(), got);
  // Encoding is checked on the bytes actually read, before the size test.
  if (!detail::is_utf8(text)) {
    return std::unexpected("cannot read keyfile " + path + ": stream did not contain valid UTF-8");
  }
  if (got > kMaxKeyFileBytes) {
    return std::unexpected("keyfile " + path + " exceeds " + std::to_string(kMaxKeyFileBytes) +
                           " byte limit");
  }
  // Surrounding whitespace, such as a trailing newline, is trimmed; content's buffer is wiped when
  // it goes out of scope.
  return SecretText(std::string(detail::trim(text)));
}

}  // namespace

std::expected<nostr::Keys, std::string> load_signing_key(platform::Environment& env) {
  std::optional<SecretText> text;
  // Sources are tried in this order and the first non-blank value wins. An oversized variable
  // stops the search with an error instead of falling through.
  for (std::string_view name : {"NOSTR_PRIVATE_KEY", "TESSARY_PRUV_PRIVATE_KEY"}) {
    auto from_env = key_from_env(env, name);
    if (!from_env) return std::unexpected(from_env.error());
    if (*from_env) {
      text = std::move(*from_env);
      break;
    }
  }
  if (!text) {
    // The keyfile is consulted only when neither variable yields a key; an unset or blank
    // nostr.keyfile gives the no-key error.
    auto path = git_config(env, "nostr.keyfile");
    if (!path) {
      return std::unexpected(
          "no key available: set NOSTR_PRIVATE_KEY, TESSARY_PRUV_PRIVATE_KEY, or git config "
          "nostr.keyfile");
    }
    auto from_file = key_from_file(*path);
    if (!from_file) return std::unexpected(from_file.error());
    text = std::move(*from_file);
  }
  auto secret = nostr::SecretKey::parse(text->str());
  // The text form is wiped as soon as parsing finishes, whether or not parsing succeeded.
  text->wipe();
  if (!secret) return std::unexpected("invalid nostr private key: " + secret.error().message);
  return nostr::Keys(*secret);
}

std::expected<std::uint64_t, std::string> signature_time() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which cannot be cast to unsigned.
  if (secs < 0) return std::unexpected("system clock is before Unix epoch");
  auto t = static_cast<std::uint64_t>(secs);
  // Times past kMaxSignatureTime are refused rather than clipped.
  if (t > kMaxSignatureTime) {
    return std::unexpected("timestamp " + std::to_string(t) + " exceeds NIP-GS u32 range (max " +
                           std::to_string(kMaxSignatureTime) + ")");
  }
  return t;
}

// The key argument as error messages show it: a secret key given there by
// mistake (an nsec) is never echoed.
std::string shown_key_arg(const std::string& key_arg) {
  // Only the first five characters are lowered and compared. "NSEC1qq…" gives "nsec1" and is
  // hidden, while "npub1…" is shown as given.
  std::string head = key_arg.substr(0, 5);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "nsec1" ? std::string("nsec1… (secret key not shown)") : key_arg;
}

std::expected<void, std::string> do_sign(const Streams& io, const StatusWriter& status,
                                         const nostr::Keys& keys, const std::string& key_arg) {
  const std::string signer = keys.public_key().to_hex();
  // An empty key argument skips the match test, and signing uses whichever key was loaded.
  if (!key_arg.empty()) {
    auto normalised = normalize_key_id(key_arg);
    if (!normalised) {
      return std::unexpected("signing key argument (" + shown_key_arg(key_arg) +
                             ") is not a recognized key format (expected 64-char hex or npub1...)");
    }
    // The argument goes through normalize_key_id, so both an npub and a hex form of the loaded key
    // compare equal to signer.
    if (*normalised != signer) {
      return std::unexpected("signing key argument (" + key_arg + ") does not match loaded key (" +
                             signer + ")");
    }
  }
  // Key checks come before stdin is read, so a wrong key argument fails without consuming the
  // payload.
  auto payload = read_payload_stdin(io.in, kMaxPayloadBytes);
  if (!payload) return std::unexpected(payload.error());
  auto t = signature_time();
  if (!t) return std::unexpected(t.error());

  // An empty result means no auth tag is configured, and the signature then carries none.
  auto oa = load_auth_tag(io.environment());
  if (!oa) return std::unexpected(oa.error());
  if (*oa) {
    const Attestation& a = **oa;
    if (!nostr::PublicKey::from_hex(a.owner)) {
      return std::unexpected("auth tag owner (oa[0]) is not a valid BIP-340 public key");
    }
    // The auth tag's owner must be a different key from the signer.
    if (a.owner == signer) {
      return std::unexpected("auth tag owner (oa[0]) must not equal signing key (self-attestation)");
    }
    if (!verify_oa(signer, a, io.err)) {
      return std::unexpected(
          "auth tag owner signature (oa[2]) verification failed — the configured "
          "TESSARY_PRUV_AUTH_TAG is invalid or stale");
    }
    // Conditions are checked against the same time t that goes into the signature.
    if (auto violated = enforce_conditions(*t, a.conditions)) {
      return std::unexpected("auth tag conditions not satisfied: " + *violated);
    }
    // kind= clauses only produce a warning; signing still goes ahead.
    if (has_kind_clause(a.conditions)) {
      detail::write_err(io.err,
                        "warning: auth tag contains kind= constraints which are not enforced in "
                        "git signing context");
    }
  }

  // The hash covers the time, the optional auth tag and the payload, which are the same inputs
  // do_verify hashes again.
  nostr::Hash32 hash = compute_signing_hash(*t, *oa, *payload);
  auto sig = keys.sign_schnorr(hash);
  std::string envelope = build_envelope(signer, nostr::to_hex(sig), *t, *oa);
  if (int err = detail::write_all(io.out, armor(envelope)); err != 0) {
    return std::unexpected("failed to write signature to stdout: " + errno_text(err));
  }
  // Status lines are written only after the armored signature has been fully written to stdout.
  write_line(status, "BEGIN_SIGNING");
  write_line(status, "SIG_CREATED D 8 1 00 " + std::to_string(*t) + " " + signer);
  return {};
}

int run(std::span<const std::string> argv, const Streams& io) {
  auto fail = [&](std::string_view message) {
    detail::write_err(io.err, "error: " + std::string(message));
    return 1;
  };
  auto args = parse_args(argv);
  if (!args) return fail(args.error());

  // fd -1 is the fallback used whenever the chosen descriptor is 2 or unusable; the warnings below
  // call this fallback stderr.
  StatusWriter status{-1, io.err};
  if (args->verify_file) {
    if (args->status_fd) {
      // In verify mode an unusable status descriptor is fatal, since the status lines carry the
      // verification result.
      if (!fd_usable(*args->status_fd)) {
        return fail("--status-fd=" + std::to_string(*args->status_fd) +
                    " is not a valid open fd (required for verify)");
      }
      status.fd = *args->status_fd == 2 ? -1 : *args->status_fd;
    }
    auto verified = do_verify(io, status, *args->verify_file);
    if (!verified) return fail(verified.error());
    return 0;
  }

  if (args->status_fd) {
    int fd = *args->status_fd;
    // Stdout carries the signature in sign mode, so status requested on fd 1 is moved to fd 2.
    if (fd == 1) {
      detail::write_err(io.err,
                        "warning: --status-fd=1 in sign mode would corrupt output, using stderr");
      fd = 2;
    }
    // An unusable descriptor only triggers a warning here and leaves the fallback in place.
    if (fd_usable(fd)) {
      // Descriptor 2 names the run's own error stream.
      status.fd = fd == 2 ? -1 : fd;
    } else {
      detail::write_err(io.err, "warning: --status-fd=" + std::to_string(fd) +
                                    " is not a valid open fd, using stderr");
    }
  }
  // The key is loaded only in sign mode, after the status descriptor is settled.
  auto keys = load_signing_key(io.environment());
  if (!keys) return fail(keys.error());
  // parse_args returns without verify_file only when key_arg is set, so this dereference holds.
  auto signed_ok = do_sign(io, status, *keys, *args->key_arg);
  if (!signed_ok) return fail(signed_ok.error());
  return 0;
}

}  // namespace git_sign_nostr
