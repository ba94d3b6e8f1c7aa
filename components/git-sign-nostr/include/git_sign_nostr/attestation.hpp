#pragma once
// The owner-attestation tag as the signing program reads and checks it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/run_sync.hpp"

namespace git_sign_nostr {

inline constexpr std::size_t kMaxAuthTagBytes = 1024;

// The tag without its leading "auth": owner key hex, conditions, owner signature hex.
struct Attestation {
  std::string owner;
  std::string conditions;
  std::string signature;
  bool operator==(const Attestation&) const = default;
};

// TESSARY_PRUV_AUTH_TAG (when set and not empty), else git config
// nostr.authtag. Nothing when neither is configured.
std::expected<std::optional<Attestation>, std::string> load_auth_tag(
    const platform::Environment& env);

// Conditions grammar: empty, or "&"-joined clauses kind=N (0..65535),
// created_at<N and created_at>N (0..4294967295), N in canonical decimal.
bool validate_conditions(std::string_view conditions);

// The time bounds (exclusive); an error text for the first violated clause.
std::optional<std::string> enforce_conditions(std::uint64_t t,
                                              std::optional<std::string_view> conditions);

bool has_kind_clause(std::optional<std::string_view> conditions);

// Checks the owner's signature over "nostr:agent-auth:<agent>:<conditions>".
// On false one warning line has been written to err_fd.
bool verify_oa(std::string_view agent_pubkey_hex, const Attestation& oa, int err_fd);

}  // namespace git_sign_nostr
