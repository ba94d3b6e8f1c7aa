#pragma once
#include <expected>

#include "nostr/event.hpp"
#include "tessary_pruv_core/error.hpp"

namespace tessary_pruv_core::verification {

// The event's id must be the NIP-01 hash of its own fields, and its BIP-340
// signature over that id must verify with its author's key. An id mismatch is
// reported alone; the signature is then not looked at.
std::expected<void, error::VerificationError> verify_event(const nostr::Event& event);

}  // namespace tessary_pruv_core::verification
