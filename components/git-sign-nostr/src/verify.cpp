/*
 * Checks a detached signature file against the payload on stdin and reports the result as status
 * lines. The file is opened, bounded, unarmored and parsed, and it must rebuild byte-for-byte
 * through build_envelope. Only then does the Schnorr check run, over the same hash that do_sign
 * computes. Failures before that check emit one ERRSIG line, a bad signature emits NEWSIG and
 * BADSIG, and success emits the GOODSIG block with trust and auth-tag notations. An auth tag with
 * a valid owner key but a failing signature or conditions only downgrades the nostr-oa-status
 * notation.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "git_sign_nostr/attestation.hpp"
#include "git_sign_nostr/envelope.hpp"
#include "git_sign_nostr/status.hpp"
#include "io_util.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "sign_internal.hpp"

namespace git_sign_nostr {

using detail::errno_text;

std::expected<void, std::string> do_verify(const Streams& io, const StatusWriter& status,
                                           const std::string& path) {
  // A failing step writes one ERRSIG line naming what is known of the signer.
  auto errsig = [&](std::optional<std::string_view> key, std::string message)
      -> std::expected<void, std::string> {
    // The key stays empty until a signer is known; later steps pass the best-effort or parsed pk.
    write_errsig(status, key);
    return std::unexpected(std::move(message));
  };

  // Non-blocking open so a named pipe cannot stall us before the type test.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return errsig(std::nullopt, "cannot open signature file " + path + ": " + errno_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errsig(std::nullopt, "cannot stat signature file " + path + ": " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return errsig(std::nullopt, "signature file " + path + " is not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Blocking reads resume once the file is known to be regular.
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const std::string limit = std::to_string(kMaxSignatureFileBytes);
  // The size reported by fstat refuses an oversized file before any byte is read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSignatureFileBytes) {
    return errsig(std::nullopt, "signature file " + path + " exceeds " + limit + " byte limit");
  }
  // One byte beyond the limit is read, so a file that grew after fstat is still caught below.
  std::string text(kMaxSignatureFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errsig(std::nullopt, "cannot read signature file " + path + ": " + errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (!detail::is_utf8(text)) {
    return errsig(std::nullopt,
                  "cannot read signature file " + path + ": stream did not contain valid UTF-8");
  }
  if (got > kMaxSignatureFileBytes) {
    return errsig(std::nullopt,
                  "signature file " + path + " exceeds " + limit + " byte limit (grew during read)");
  }

  auto decoded = unarmor(text);
  if (!decoded) return errsig(std::nullopt, decoded.error());
  // The pk is pulled out loosely so that ERRSIG can name the signer even when full parsing fails.
  auto best_effort = extract_pk_best_effort(*decoded);
  auto best = best_effort ? std::optional<std::string_view>(*best_effort) : std::nullopt;
  // Whitespace between JSON tokens is refused before parsing.
  if (has_non_string_whitespace(*decoded)) {
    return errsig(best, "JSON contains whitespace outside string values");
  }
  auto env = parse_envelope(*decoded);
  if (!env) return errsig(best, env.error());
  const std::string& pk = env->pk;
  // Rebuilding the envelope from its parsed fields must give the same bytes, so only the single
  // canonical encoding verifies.
  if (build_envelope(pk, env->sig, env->t, env->oa) != *decoded) {
    return errsig(pk, "JSON is not in canonical form");
  }
  auto key = nostr::PublicKey::from_hex(pk);
  if (!key) return errsig(pk, "pk is not a valid BIP-340 public key: " + key.error().message);
  // The payload is read only after the envelope checks, so earlier failures leave stdin unread.
  auto payload = read_payload_stdin(io.in, kMaxPayloadBytes);
  if (!payload) return errsig(pk, payload.error());
  auto sig = nostr::from_hex(env->sig);
  if (!sig) return errsig(pk, "invalid signature hex");
  // A BIP-340 signature is exactly 64 bytes; other lengths are refused before verify_schnorr runs.
  if (sig->size() != 64) return errsig(pk, "invalid BIP-340 signature");

  nostr::Hash32 hash = compute_signing_hash(env->t, env->oa, *payload);
  if (!nostr::verify_schnorr(*key, hash, std::span<const std::uint8_t, 64>(sig->data(), 64))) {
    // A bad signature emits NEWSIG and BADSIG instead of ERRSIG.
    write_line(status, "NEWSIG");
    write_line(status, "BADSIG " + pk + " " + pk);
    return std::unexpected("BIP-340 signature verification failed");
  }

  std::string oa_status = "none";
  if (env->oa) {
    const Attestation& oa = *env->oa;
    // An owner key that does not parse is a hard error, unlike the failures below, which only
    // change the notation.
    if (!nostr::PublicKey::from_hex(oa.owner)) {
      return errsig(pk, "oa[0] owner pubkey is not a valid BIP-340 key");
    }
    if (!verify_oa(pk, oa, io.err)) {
      detail::write_err(io.err,
                        "warning: NIP-OA owner attestation verification failed (signature still valid)");
      // The Schnorr signature already held, so a failing attestation is only a warning, recorded
      // in the notation.
      oa_status = "invalid_signature";
    } else if (auto violated = enforce_conditions(env->t, oa.conditions)) {
      detail::write_err(io.err, "warning: NIP-OA conditions not satisfied: " + *violated);
      // Any violated condition is recorded as "expired"; conditions are checked at the signature
      // time t.
      oa_status = "expired";
    } else {
      if (has_kind_clause(oa.conditions)) {
        detail::write_err(io.err,
                          "warning: auth tag contains kind= constraints which are not enforced in "
                          "git signing context");
      }
      oa_status = "valid";
    }
  }

  // Trust reflects only whether pk matches git's user.signingkey, which is what the advisory
  // notation states.
  const std::string trust = determine_trust(io.environment(), pk);
  const std::string date = timestamp_to_date(static_cast<std::int64_t>(env->t));
  const std::string t = std::to_string(env->t);
  std::vector<std::string> lines = {
      "NEWSIG",
      "GOODSIG " + pk + " " + pk,
      "VALIDSIG " + pk + " " + date + " " + t + " 0 - - - - - " + pk,
      trust + " 0 shell",
      "NOTATION_NAME nostr-trust-model",
      "NOTATION_DATA advisory-config-match-only",
      "NOTATION_NAME nostr-oa-status",
      "NOTATION_DATA " + oa_status,
  };
  // The owner notation appears only when the envelope carries an auth tag.
  if (env->oa) {
    lines.push_back("NOTATION_NAME nostr-oa-owner");
    lines.push_back("NOTATION_DATA " + env->oa->owner);
  }
  for (const auto& line : lines) {
    // Status writes are critical here: the first failed write ends the run with that error, and
    // later lines are not written.
    if (auto written = write_line_critical(status, line); !written) return written;
  }
  return {};
}

}  // namespace git_sign_nostr
