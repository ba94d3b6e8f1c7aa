#pragma once
// The pieces of the credential helper: the request, the challenge, the key
// and the owner-attestation tag.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "platform/run_sync.hpp"

namespace git_credential_nostr {

// A request larger than this ends reading as a read error would.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxKeyFileBytes = 256;
inline constexpr std::size_t kMaxGitConfigOutput = 1024 * 1024;

struct CredRequest {
  std::optional<std::string> protocol;
  std::optional<std::string> host;
  std::optional<std::string> path;
  std::optional<std::string> nostr_challenge;  // begins with "Nostr "
  bool authtype_capability = false;
};

// Reads attribute lines up to an empty line, the end of input, a read error
// or a line that is not UTF-8.
CredRequest read_request(int fd);
// Applies one attribute line (without its line end) to the request.
void apply_request_line(CredRequest& request, std::string_view line);

// The method="..." parameter of a Nostr challenge when it is GET, POST, PUT or PATCH.
std::optional<std::string> challenge_method(std::string_view challenge);

// Drops the smart-HTTP endpoint from a repository path.
std::string cut_path(std::string_view path);

// `git config --get key`; nothing when git fails; the trimmed output otherwise
// (possibly empty), invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> git_config(const platform::Environment& env, std::string_view key);

// The key text from NOSTR_PRIVATE_KEY or the file named by nostr.keyfile.
// The caller wipes it once parsed.
std::expected<std::string, std::string> load_key(const platform::Environment& env);

// TESSARY_PRUV_AUTH_TAG (set and not empty) or nostr.authtag, as one tag.
std::expected<std::optional<nostr::Tag>, std::string> load_auth_tag(
    const platform::Environment& env);

}  // namespace git_credential_nostr
