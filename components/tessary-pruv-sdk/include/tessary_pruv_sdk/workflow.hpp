#pragma once
// Workflow events: the definition (addressable, kind 30620, keyed by the
// workflow's UUID), its deletion (kind 5 by coordinate), a run trigger
// (46020) and the answer to an approval request (46030 approve, 46031 deny).
#include <string_view>

#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_sdk::builders {

// Tags ["d", workflow], ["h", channel]; content is the definition text
// (at most 65536 bytes).
BuildResult build_workflow_update(const Uuid& channel, const Uuid& workflow,
                                  std::string_view definition);
// One tag ["a", "30620:<lowercased author>:<workflow>"].
BuildResult build_workflow_delete(std::string_view author_pubkey, const Uuid& workflow);
// One tag ["d", workflow]; cannot fail.
nostr::UnsignedEvent build_workflow_trigger(const Uuid& workflow);
// One tag ["d", token hash as given]; the hash must be 64 hex digits.
BuildResult build_workflow_approval(std::string_view token_hash, bool approved,
                                    std::string_view note);

}  // namespace tessary_pruv_sdk::builders
