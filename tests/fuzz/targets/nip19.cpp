// bech32 entities (npub, nsec, note, nevent, nprofile, naddr) and nostr: URIs.
// fuzz-link: nostr
#include "fuzz_target.hpp"
#include "nostr/nip19.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  if (auto raw = nostr::nip19::bech32_decode(input)) {
    // Encoding the decoded parts gives a string that decodes to them again.
    auto again = nostr::nip19::bech32_decode(nostr::nip19::bech32_encode(raw->hrp, raw->data));
    FUZZ_CHECK(again && again->hrp == raw->hrp && again->data == raw->data);
  }
  (void)nostr::nip19::decode(input);
  (void)nostr::nip19::decode_uri(input);
  return 0;
}
