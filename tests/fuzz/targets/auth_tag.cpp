// The owner attestation tag (JSON array text from the environment or
// git configuration), read and verified against a fixed agent key.
// fuzz-link: tessary_pruv_sdk
#include "fuzz_target.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_sdk/nip_oa.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nostr::PublicKey agent =
      *nostr::PublicKey::parse("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  const auto input = fuzz::text(data, size);
  (void)tessary_pruv_sdk::nip_oa::parse_auth_tag(input);
  (void)tessary_pruv_sdk::nip_oa::verify_auth_tag(input, agent);
  (void)tessary_pruv_sdk::nip_oa::validate_conditions(input);
  return 0;
}
