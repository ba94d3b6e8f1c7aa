/*
 * Writes GnuPG-style status lines for signing and verifying and derives the values they carry.
 * write_line warns on the writer's err_fd when a write fails and carries on, while
 * write_line_critical hands the failure back to the caller. write_errsig builds on write_line.
 * determine_trust and normalize_key_id compare a key with git's user.signingkey, and
 * timestamp_to_date renders a signature time as a UTC date.
 */
#include "git_sign_nostr/status.hpp"

#include <ctime>

#include "git_sign_nostr/git_config.hpp"
#include "io_util.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"

namespace git_sign_nostr {
namespace {

std::string status_bytes(std::string_view line) {
  // Each line is the "[GNUPG:] " prefix, then the text, then one newline.
  std::string s = "[GNUPG:] ";
  s += line;
  s += '\n';
  return s;
}

}  // namespace

void write_line(const StatusWriter& writer, std::string_view line) {
  if (int err = detail::write_all(writer.target(), status_bytes(line)); err != 0) {
    detail::write_err(writer.err_fd, "warning: failed to write status line: " + detail::errno_text(err));
  }
}

std::expected<void, std::string> write_line_critical(const StatusWriter& writer,
                                                     std::string_view line) {
  if (int err = detail::write_all(writer.target(), status_bytes(line)); err != 0) {
    return std::unexpected("failed to write status line: " + detail::errno_text(err));
  }
  return {};
}

void write_errsig(const StatusWriter& writer, std::optional<std::string_view> key_id) {
  std::string line = "ERRSIG ";
  // When the key is unknown, kZeroKeyId is written in its place.
  line += key_id.value_or(kZeroKeyId);
  line += " 0 0 00 0 9";
  write_line(writer, line);
}

std::string determine_trust(const platform::Environment& env, std::string_view key_hex) {
  auto configured = git_config(env, "user.signingkey");
  // Trust is only ever full or undefined; an unset or unparsable user.signingkey gives undefined.
  if (!configured) return "TRUST_UNDEFINED";
  auto normalised = normalize_key_id(*configured);
  if (!normalised) return "TRUST_UNDEFINED";
  return *normalised == key_hex ? "TRUST_FULLY" : "TRUST_UNDEFINED";
}

std::string timestamp_to_date(std::int64_t seconds) {
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Years outside 0..9999 fall back to the epoch date, so the result keeps a four-digit year.
  if (gmtime_r(&tt, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
    return "1970-01-01";
  }
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  if (n == 0) return "1970-01-01";
  return std::string(buf, n);
}

std::optional<std::string> normalize_key_id(std::string_view text) {
  text = detail::trim(text);
  // Anything starting with npub1 must decode fully; a bad npub does not fall through to the hex
  // test.
  if (text.size() >= 5 && text.starts_with("npub1")) {
    auto key = nostr::PublicKey::from_npub(text);
    if (!key) return std::nullopt;
    return key->to_hex();
  }
  // Hex in either case is accepted and lowered, so 64 characters "AB…" become "ab…".
  if (text.size() == 64 && nostr::is_hex(text)) return nostr::ascii_lower(text);
  return std::nullopt;
}

}  // namespace git_sign_nostr
