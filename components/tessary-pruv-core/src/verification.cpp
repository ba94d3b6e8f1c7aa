/*
 * Checks a signed event in two steps. First, the id recomputed from pubkey, created_at, kind, tags
 * and content must equal the stored id; then the Schnorr signature must verify for pubkey over
 * that id. VerificationError records which step failed, and an id mismatch carries both ids in hex
 * for its message.
 */
#include "tessary_pruv_core/verification.hpp"

#include "nostr/hex.hpp"

namespace tessary_pruv_core {

std::string error::VerificationError::message() const {
  switch (kind_) {
    case Kind::IdMismatch:
      return "invalid event id: computed " + computed_ + ", got " + got_;
    case Kind::InvalidSignature:
      return "invalid schnorr signature";
  }
  return {};
}

std::expected<void, error::VerificationError> verification::verify_event(const nostr::Event& event) {
  const nostr::EventId computed =
      nostr::compute_event_id(event.pubkey, event.created_at, event.kind, event.tags, event.content);
  if (computed != event.id)
    return std::unexpected(
        error::VerificationError::id_mismatch(nostr::to_hex(computed), nostr::to_hex(event.id)));
  // verify_schnorr also refuses a key that is not a valid x-only point.
  if (!nostr::verify_schnorr(event.pubkey, event.id, event.sig))
    return std::unexpected(error::VerificationError::invalid_signature());
  return {};
}

}  // namespace tessary_pruv_core
