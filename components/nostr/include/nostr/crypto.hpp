#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nostr {

using Hash32 = std::array<std::uint8_t, 32>;

Hash32 sha256(std::span<const std::uint8_t> data);
Hash32 sha256(std::string_view data);

Hash32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// RFC 5869.
Hash32 hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
std::vector<std::uint8_t> hkdf_expand(std::span<const std::uint8_t> prk,
                                      std::span<const std::uint8_t> info, std::size_t length);

// Compares in time independent of where the inputs differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites memory in a way the optimizer keeps.
void secure_wipe(void* data, std::size_t size);

// Randomness is injected so tests can fix nonces; system_rng() is the CSPRNG.
class Rng {
 public:
  virtual ~Rng() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};
Rng& system_rng();

}  // namespace nostr
