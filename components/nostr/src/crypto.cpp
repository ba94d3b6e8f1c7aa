#include "nostr/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nostr {
namespace {
// Failures that cannot happen with a working OpenSSL (or a caller bug such as
// an oversized HKDF output). Continuing without a hash or randomness would be
// worse than stopping.
[[noreturn]] void fatal(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}
}  // namespace

Hash32 sha256(std::span<const std::uint8_t> data) {
  Hash32 out;
  // The one-shot digest avoids the EVP fetch on every call; it is the same
  // OpenSSL 3 implementation underneath.
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Hash32 sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Hash32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Hash32 out{};
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  const void* key_ptr = key.empty() ? &empty : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data.empty() ? &empty : data.data(),
           data.size(), out.data(), &len) == nullptr ||
      len != out.size())
    fatal("HMAC-SHA256 failed");
  return out;
}

Hash32 hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  // RFC 5869: PRK = HMAC-Hash(salt, IKM); an absent salt is HashLen zeros.
  if (salt.empty()) {
    static const std::uint8_t zeros[32] = {};
    return hmac_sha256(zeros, ikm);
  }
  return hmac_sha256(salt, ikm);
}

std::vector<std::uint8_t> hkdf_expand(std::span<const std::uint8_t> prk,
                                      std::span<const std::uint8_t> info, std::size_t length) {
  if (length > 255 * 32) fatal("HKDF-expand length too large");
  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::vector<std::uint8_t> block;
  block.reserve(32 + info.size() + 1);
  Hash32 t{};
  std::size_t t_len = 0;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t_len));
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    t = hmac_sha256(prk, block);
    t_len = t.size();
    std::size_t take = std::min<std::size_t>(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  secure_wipe(t.data(), t.size());
  secure_wipe(block.data(), block.size());
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

void secure_wipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  OPENSSL_cleanse(data, size);
}

namespace {
class SystemRng final : public Rng {
 public:
  void fill(std::span<std::uint8_t> out) override {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
      fatal("the system random source failed");
  }
};
}  // namespace

Rng& system_rng() {
  static SystemRng rng;
  return rng;
}

}  // namespace nostr
