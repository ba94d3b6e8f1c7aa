#pragma once
// The process-wide libsecp256k1 context, created and randomized once.
#include <secp256k1.h>

namespace nostr::detail {

const secp256k1_context* secp_context();

}  // namespace nostr::detail
