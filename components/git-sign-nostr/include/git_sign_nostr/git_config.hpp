#pragma once
// Reading single git configuration values through `git config --get`, so
// every source git knows counts (files, -c, GIT_CONFIG_COUNT pairs).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/run_sync.hpp"

namespace git_sign_nostr {

inline constexpr std::size_t kMaxGitConfigOutput = 8192;

// The environment handed to `git config`: what git needs to find its
// configuration and repository, never the key variables.
std::vector<std::string> git_child_environment(const platform::Environment& env);

// Lenient: every failure (no git, unset key, bad output) gives nothing.
std::optional<std::string> git_config(const platform::Environment& env, std::string_view key);

// Strict: an unset key gives nothing; other failures give an error text.
std::expected<std::optional<std::string>, std::string> git_config_strict(
    const platform::Environment& env, std::string_view key);

}  // namespace git_sign_nostr
