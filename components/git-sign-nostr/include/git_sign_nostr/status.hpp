#pragma once
// gpg-style status lines ("[GNUPG:] ...") through which git learns the outcome.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/run_sync.hpp"

namespace git_sign_nostr {

inline constexpr std::string_view kZeroKeyId = "0000000000000000";

// fd -1 stands for the run's standard-error stream (err_fd).
struct StatusWriter {
  int fd = -1;
  int err_fd = 2;
  int target() const { return fd == -1 ? err_fd : fd; }
};

// A failed write prints a warning on err_fd and is otherwise ignored.
void write_line(const StatusWriter& writer, std::string_view line);
// A failed write gives "failed to write status line: ...".
std::expected<void, std::string> write_line_critical(const StatusWriter& writer,
                                                     std::string_view line);
void write_errsig(const StatusWriter& writer, std::optional<std::string_view> key_id);

// "TRUST_FULLY" when git config user.signingkey names key_hex, else "TRUST_UNDEFINED".
std::string determine_trust(const platform::Environment& env, std::string_view key_hex);
// UTC date "%Y-%m-%d"; "1970-01-01" when out of range.
std::string timestamp_to_date(std::int64_t seconds);
// 64 hex digits (either case) or npub1..., trimmed; the key in lower-case hex.
std::optional<std::string> normalize_key_id(std::string_view text);

}  // namespace git_sign_nostr
