#pragma once
// The TOML rules file of the "config" subscribe mode: read once at start-up,
// checked as a whole, every filter compiled.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_acp/config/config.hpp"
#include "tessary_pruv_acp/filter/rule.hpp"

namespace tessary_pruv_acp::config {

inline constexpr std::size_t kMaxRules = 100;
// The rules file is read up to this size.
inline constexpr std::size_t kMaxRulesFileBytes = 16 * 1024 * 1024;

// Reads, parses and checks the file; the rules come back in file order. List
// entries of `channels` that are UUIDs are stored in canonical form.
std::expected<std::vector<filter::SubscriptionRule>, ConfigError> load_rules(const std::string& path);

// The same checks on a TOML text (the path is only named in the log).
std::expected<std::vector<filter::SubscriptionRule>, ConfigError> load_rules_from_text(
    std::string_view text, const std::string& path);

}  // namespace tessary_pruv_acp::config
