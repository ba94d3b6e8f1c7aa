/*
 * Declares the signing program's size limits, the parsed-argument record and its step functions,
 * so tests can call each step on its own.
 */
#pragma once
// The signing program's steps, visible to its tests.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "git_sign_nostr/run.hpp"
#include "git_sign_nostr/status.hpp"
#include "nostr/keys.hpp"

namespace git_sign_nostr {

// Caps a key environment variable's length before trimming.
inline constexpr std::size_t kMaxKeyEnvBytes = 128;
inline constexpr std::size_t kMaxKeyFileBytes = 1024;
// This is 100 MiB; read_payload_stdin stores at most one byte more to detect overflow.
inline constexpr std::size_t kMaxPayloadBytes = 104'857'600;
// Larger signature files are refused by size before reading, and again if they grow while being
// read.
inline constexpr std::size_t kMaxSignatureFileBytes = 8192;

// After a successful parse_args, exactly one of key_arg and verify_file is set; status_fd stays
// empty unless --status-fd was given.
struct Args {
  std::optional<std::string> key_arg;      // sign mode
  std::optional<std::string> verify_file;  // verify mode
  std::optional<int> status_fd;
};

std::expected<int, std::string> parse_status_fd(std::string_view text);
std::expected<Args, std::string> parse_args(std::span<const std::string> argv);
std::expected<std::string, std::string> read_payload_stdin(int fd, std::size_t limit);
std::expected<nostr::Keys, std::string> load_signing_key(platform::Environment& env);
std::expected<void, std::string> do_sign(const Streams& io, const StatusWriter& status,
                                         const nostr::Keys& keys, const std::string& key_arg);
std::expected<void, std::string> do_verify(const Streams& io, const StatusWriter& status,
                                           const std::string& path);

}  // namespace git_sign_nostr
