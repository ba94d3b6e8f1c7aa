// NIP-44 v2 payloads: decryption of arbitrary payloads under a fixed key,
// and encryption round trips of arbitrary plaintexts.
// fuzz-link: nostr
#include <array>
#include <string>

#include "fuzz_target.hpp"
#include "nostr/nip44.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  nostr::nip44::ConversationKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  (void)nostr::nip44::decrypt(key, input);

  std::array<std::uint8_t, 32> nonce{};
  for (std::size_t i = 0; i < nonce.size() && i < size; ++i) nonce[i] = data[i];
  if (auto sealed = nostr::nip44::encrypt_with_nonce(key, input, nonce)) {
    auto opened = nostr::nip44::decrypt(key, *sealed);
    FUZZ_CHECK(opened && *opened == input);
  }
  return 0;
}
