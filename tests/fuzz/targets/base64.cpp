// Standard and URL-safe base64, as media authorizations and signature
// envelopes carry them.
// fuzz-link: nostr
#include <string>

#include "fuzz_target.hpp"
#include "nostr/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  for (bool url : {false, true}) {
    auto decoded = url ? nostr::base64url_decode(input) : nostr::base64_decode(input);
    if (decoded) {
      std::string bytes(decoded->begin(), decoded->end());
      auto encoded = url ? nostr::base64url_encode(bytes) : nostr::base64_encode(bytes);
      auto again = url ? nostr::base64url_decode(encoded) : nostr::base64_decode(encoded);
      FUZZ_CHECK(again && *again == *decoded);
    }
    // Any bytes survive a round trip.
    auto encoded = url ? nostr::base64url_encode(input) : nostr::base64_encode(input);
    auto back = url ? nostr::base64url_decode(encoded) : nostr::base64_decode(encoded);
    FUZZ_CHECK(back && std::string(back->begin(), back->end()) == input);
  }
  return 0;
}
