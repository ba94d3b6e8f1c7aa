#pragma once
// Requests the relay acts on: community moderation (ban, time-out, report
// resolution) and identity archiving.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_sdk::builders {

inline constexpr std::size_t MAX_ARCHIVE_REASON_CODE_BYTES = 64;

// The four texts of an owner-attestation tag, in tag order.
struct OwnerAttestationParts {
  std::string label;  // must be "auth"
  std::string owner_pubkey;
  std::string conditions;
  std::string signature;  // 128 hex digits
};

BuildResult build_moderation_ban(std::string_view target_pubkey, std::optional<std::uint64_t> expiration,
                                 const std::optional<std::string>& reason);
BuildResult build_moderation_unban(std::string_view target_pubkey);
BuildResult build_moderation_timeout(std::string_view target_pubkey, std::uint64_t expiration,
                                     const std::optional<std::string>& reason);
BuildResult build_moderation_untimeout(std::string_view target_pubkey);
// status: "resolved" or "dismissed"; action: "delete", "kick", "ban",
// "timeout", "dismiss" or "escalate".
BuildResult build_moderation_resolve_report(std::string_view report_event_id, std::string_view status,
                                            std::string_view action, const std::optional<std::string>& reason);

// ["-"], ["p", target], then reason, replaced-by and auth tags when given.
SdkResult<Tags> identity_archive_tags(std::string_view target_pubkey, const std::optional<std::string>& reason_code,
                                      const std::optional<std::string>& replaced_by,
                                      const std::optional<OwnerAttestationParts>& owner_attestation);
// Both requests keep a `p` tag naming the signer when signed: archiving
// one's own identity is legitimate.
BuildResult build_archive_identity_request(std::string_view target_pubkey, std::string_view note,
                                           const std::optional<std::string>& reason_code,
                                           const std::optional<std::string>& replaced_by,
                                           const std::optional<OwnerAttestationParts>& owner_attestation);
BuildResult build_unarchive_identity_request(std::string_view target_pubkey, std::string_view note,
                                             const std::optional<std::string>& reason_code,
                                             const std::optional<OwnerAttestationParts>& owner_attestation);

}  // namespace tessary_pruv_sdk::builders
