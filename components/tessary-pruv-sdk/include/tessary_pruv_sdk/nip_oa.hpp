#pragma once
// The owner-attestation tag: ["auth", owner pubkey hex, conditions, owner
// signature hex]. The owner signs SHA-256 of
// "nostr:agent-auth:" + agent pubkey hex + ":" + conditions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_sdk/error.hpp"

namespace tessary_pruv_sdk::nip_oa {

// Shape, hex formats (lowercase only) and condition grammar; not the signature.
SdkResult<nostr::Tag> parse_auth_tag(std::string_view json_text);

// Reads the tag text itself and checks the owner's signature for this agent
// key (hex of either case accepted). Returns the owner's public key.
SdkResult<nostr::PublicKey> verify_auth_tag(std::string_view json_text,
                                            const nostr::PublicKey& agent);

// "nostr:agent-auth:" + agent hex (lowercase) + ":" + conditions, unchanged.
std::string build_preimage(const nostr::PublicKey& agent, std::string_view conditions);

// Empty, or clauses joined by '&': kind=N, created_at<N, created_at>N.
SdkResult<void> validate_conditions(std::string_view conditions);

// A canonical decimal between 0 and max; `label` names the clause in messages.
SdkResult<void> validate_canonical_decimal(std::string_view value, std::uint64_t max,
                                           std::string_view label);

// The elements of a top-level JSON array.
SdkResult<std::vector<nlohmann::json>> parse_json_array(std::string_view text);

}  // namespace tessary_pruv_sdk::nip_oa
