/*
 * Prepares the environment that shell commands inherit. `Shim::install` makes a private temporary
 * directory of symlinks to this executable and puts it first on `PATH`. It also takes
 * `NOSTR_PRIVATE_KEY` out of the environment and, when the key parses, writes it to a keyfile with
 * mode 0600 there. `build_git_env` then turns that key into `GIT_CONFIG_*` variables that set the
 * commit identity, credential helper and signing. Warnings go through a `WarnSink`; none of them
 * carry the key's text, and the key's copies are wiped once used.
 */
#include "tessary_pruv_dev_mcp/shim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/fd_io.hpp"
#include "nostr/crypto.hpp"
#include "nostr/keys.hpp"
#include "platform/run_sync.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_dev_mcp {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// `readlink` does not add a terminator, so one byte is kept spare and the returned length `n`
// alone sets the string.
std::expected<std::string, std::error_code> executable_path() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return std::unexpected(last_error());
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The key parser's reason without any of the key's text: only the kind of
// fault is named.
std::string_view key_fault(nostr::ErrorCode code) {
  switch (code) {
    case nostr::ErrorCode::InvalidHex: return "not hexadecimal";
    case nostr::ErrorCode::InvalidLength: return "wrong length";
    case nostr::ErrorCode::InvalidBech32: return "not a valid nsec";
    case nostr::ErrorCode::InvalidKey: return "not a valid secp256k1 secret key";
    // Any other parser code falls back to a generic reason, still without any of the key's text.
    default: return "not a valid secret key";
  }
}

}  // namespace

// Appends a newline and writes to descriptor 2 in one call; a failed write is not reported.
void warn_to_stderr(std::string_view line) {
  std::string out(line);
  out += '\n';
  (void)platform::write_all(2, out);
}

// An empty key returns nothing without a warning. An unparsable key warns with only the fault's
// kind, and no file is created.
std::optional<KeyInfo> write_keyfile(const std::filesystem::path& dir, std::string_view key,
                                     const WarnSink& warn) {
  if (key.empty()) return std::nullopt;
  auto keys = nostr::Keys::parse(key);
  if (!keys) {
    warn(std::string("tessary-pruv-dev-mcp: warning: NOSTR_PRIVATE_KEY is set but invalid (") +
         std::string(key_fault(keys.error().code)) + "); git auth/signing will be disabled");
    return std::nullopt;
  }
  KeyInfo info{.keyfile = (dir / kKeyFileName).string(),
               .pubkey_hex = keys->public_key().to_hex(),
               .npub = keys->public_key().to_npub()};
  // `O_EXCL` fails on an existing file, so a keyfile is never written through an existing file or
  // link; the directory is fresh for each install.
  int fd = ::open(info.keyfile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // `fchmod` sets exactly 0600, since the mode given to `open` can only be narrowed by the umask.
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 && platform::write_all(fd, key) == 0;
  // The descriptor is closed whenever it was opened, and a failed close also counts as failure.
  if (fd >= 0) ok = (::close(fd) == 0) && ok;
  if (!ok) {
    warn("tessary-pruv-dev-mcp: warning: failed to write nostr keyfile; git auth/signing disabled");
    return std::nullopt;
  }
  // The path goes into git settings as text, so a path that is not UTF-8 disables the feature even
  // though the file exists.
  if (!platform::is_valid_utf8(info.keyfile)) {
    warn("tessary-pruv-dev-mcp: warning: tempdir path is not valid UTF-8; git auth/signing disabled");
    return std::nullopt;
  }
  return info;
}

// The first listed scheme that matches is stripped, then the text is cut at the first '/' and then
// at the first ':', which leaves a bare host without port or path.
std::string email_host(std::optional<std::string_view> relay_url) {
  constexpr std::string_view kDefault = "tessary-pruv";
  if (!relay_url || !platform::is_valid_utf8(*relay_url)) return std::string(kDefault);
  std::string_view rest = *relay_url;
  for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  // An empty host, or one starting with "localhost" or "127.", gives the default name instead.
  if (rest.empty() || rest.starts_with("localhost") || rest.starts_with("127.")) return std::string(kDefault);
  return std::string(rest);
}

// Reads an inherited `GIT_CONFIG_COUNT`: "+3" and "3" give 3, while "", "-1", "3x" or a value too
// large for 64 bits all give 0.
std::uint64_t git_config_base(std::optional<std::string_view> count) {
  if (!count) return 0;
  std::string_view s = *count;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return value;
}

void build_git_env(const KeyInfo& key, std::optional<std::string_view> relay_url,
                   std::optional<std::string_view> config_count, EnvPairs& out) {
  // The email is the hex public key, '@', and the host from `email_host`.
  const std::string email = key.pubkey_hex + "@" + email_host(relay_url);
  const std::pair<std::string_view, std::string_view> settings[] = {
      {"user.name", key.npub},
      {"user.email", email},
      {"credential.helper", "nostr"},
      {"credential.useHttpPath", "true"},
      {"nostr.keyfile", key.keyfile},
      {"gpg.format", "x509"},
      {"gpg.x509.program", "git-sign-nostr"},
      {"commit.gpgSign", "true"},
      {"tag.gpgSign", "true"},
      {"user.signingkey", key.pubkey_hex},
  };
  // Ten settings; the count below covers them all.
  constexpr std::uint64_t kCount = std::size(settings);
  // New settings are numbered after the ones the environment already declares. With
  // `GIT_CONFIG_COUNT=2`, they become keys 2 to 11 and the count becomes 12, while inherited keys
  // 0 and 1 stay untouched.
  std::uint64_t base = git_config_base(config_count);
  // A base this close to the top cannot be extended; starting over at 0
  // keeps the numbering valid (git would refuse the overflowing count).
  if (base > std::numeric_limits<std::uint64_t>::max() - kCount) base = 0;
  out.emplace_back("GIT_CONFIG_COUNT", std::to_string(base + kCount));
  for (std::uint64_t i = 0; i < kCount; ++i) {
    out.emplace_back("GIT_CONFIG_KEY_" + std::to_string(base + i), std::string(settings[i].first));
    out.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(base + i), std::string(settings[i].second));
  }
}

// Order matters: the directory exists and is private before any link or keyfile is placed in it.
// Any failure before the key step returns an error, while key problems only produce warnings and
// an empty `git_env_`.
std::expected<Shim, std::error_code> Shim::install(platform::Environment& env, const WarnSink& warn,
                                                   std::optional<std::string> executable) {
  Shim shim;
  auto dir = TempDir::create(kShimPrefix);
  if (!dir) return std::unexpected(dir.error());
  shim.dir_ = std::move(*dir);
  const auto& d = shim.dir_.path();
  // Only the owner may enter the directory, since it will hold the keyfile.
  if (::chmod(d.c_str(), 0700) != 0) return std::unexpected(last_error());
  if (!executable) {
    auto exe = executable_path();
    if (!exe) return std::unexpected(exe.error());
    executable = std::move(*exe);
  }
  // Each shim name resolves to this same executable; a failed link aborts the install.
  for (std::string_view name : kShimLinks) {
    if (::symlink(executable->c_str(), (d / name).c_str()) != 0) return std::unexpected(last_error());
  }
  // The shim directory comes before the inherited `PATH`, so its names win over other programs
  // with the same names.
  shim.path_ = d.string();
  if (auto p = env.get("PATH")) {
    shim.path_ += ':';
    shim.path_ += *p;
  }
  // Invalid UTF-8 bytes are replaced rather than rejected, so `PATH` is always usable as text.
  shim.path_ = tessary_pruv_cli::validate::lossy_utf8(shim.path_);

  std::optional<std::string> key = env.get("NOSTR_PRIVATE_KEY");
  // Removed from the environment before any parsing, so it is gone even when the key turns out
  // invalid or not UTF-8.
  env.wipe_and_remove("NOSTR_PRIVATE_KEY");
  // A key that is not valid UTF-8 is dropped without a warning.
  if (key && platform::is_valid_utf8(*key)) {
    if (auto info = write_keyfile(d, *key, warn)) {
      build_git_env(*info, env.get("TESSARY_PRUV_RELAY_URL"), env.get("GIT_CONFIG_COUNT"), shim.git_env_);
    }
  }
  // Wipes the local copy whatever happened above.
  if (key) nostr::secure_wipe(key->data(), key->size());
  return shim;
}

}  // namespace tessary_pruv_dev_mcp
