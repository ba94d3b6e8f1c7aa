#pragma once
// The shim directory: a private folder put first on the search path of every
// command the shell tool runs. Its links lead back to this executable under
// the helper names, and with a Nostr key it holds the key file that git's
// signing program and credential helper read, configured through git's
// environment-configuration variables.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tessary_pruv_dev_mcp/temp_dir.hpp"

namespace platform {
class Environment;
}

namespace tessary_pruv_dev_mcp {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
// Receives one warning line (without its line feed).
using WarnSink = std::function<void(std::string_view)>;
// Writes the line and a line feed to standard error.
void warn_to_stderr(std::string_view line);

inline constexpr std::string_view kShimPrefix = "tessary-pruv-dev-mcp-";
inline constexpr std::string_view kKeyFileName = ".nostr-key";
// The names the links carry, in the order they are made.
inline constexpr std::string_view kShimLinks[] = {"rg", "tree", "tessary-pruv", "git-credential-nostr",
                                                  "git-sign-nostr"};

struct KeyInfo {
  std::string keyfile;  // absolute path of the key file
  std::string pubkey_hex;
  std::string npub;
};

class Shim {
 public:
  // Makes the directory and its links, reads and removes NOSTR_PRIVATE_KEY
  // from `env` (the process environment in the server) and, with a usable key,
  // writes the key file and prepares the git settings. Only the directory,
  // its links and the search path can fail it; key trouble is a warning.
  static std::expected<Shim, std::error_code> install(platform::Environment& env,
                                                      const WarnSink& warn = warn_to_stderr,
                                                      std::optional<std::string> executable = {});

  // PATH for children: the shim directory first, then the server's PATH.
  const std::string& path() const { return path_; }
  // Variables to set on children, in order; empty without a usable key.
  const EnvPairs& git_env() const { return git_env_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Removes the directory with the key file now (also done on release).
  void remove() { dir_.remove(); }

  Shim() = default;

 private:
  TempDir dir_;
  std::string path_;
  EnvPairs git_env_;
};

// Writes the key file 0600 into `dir`; nothing (after a warning, unless the
// key is empty) when the key is unusable. A warning never shows the key.
std::optional<KeyInfo> write_keyfile(const std::filesystem::path& dir, std::string_view key,
                                     const WarnSink& warn);

// The host of the relay URL for the commit e-mail, or "tessary-pruv" for a
// local, missing or unreadable one.
std::string email_host(std::optional<std::string_view> relay_url);
// The index the new settings start at: GIT_CONFIG_COUNT when it is an
// unsigned decimal (one leading '+'), else 0.
std::uint64_t git_config_base(std::optional<std::string_view> count);
// Appends GIT_CONFIG_COUNT and the ten numbered key/value pairs.
void build_git_env(const KeyInfo& key, std::optional<std::string_view> relay_url,
                   std::optional<std::string_view> config_count, EnvPairs& out);

}  // namespace tessary_pruv_dev_mcp
