#include "nostr/crypto.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Init and friends, see Sha256 below
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <sys/random.h>

#include <cerrno>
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

namespace {

// SHA-256 through OpenSSL's direct interface rather than EVP: the first
// EVP fetch starts OpenSSL's providers (reading its configuration file and
// building its name tables), which cost 40% of a whole `messages send` whose
// only use of OpenSSL is hashing. The direct interface is the same code
// without that set-up; OpenSSL 3 marks it deprecated but keeps it.
class Sha256 {
 public:
  Sha256() {
    if (SHA256_Init(&ctx_) != 1) fatal("SHA-256 init failed");
  }
  ~Sha256() { OPENSSL_cleanse(&ctx_, sizeof ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(const void* data, std::size_t size) {
    if (size != 0 && SHA256_Update(&ctx_, data, size) != 1) fatal("SHA-256 update failed");
    return *this;
  }
  Hash32 finish() {
    Hash32 out;
    if (SHA256_Final(out.data(), &ctx_) != 1) fatal("SHA-256 final failed");
    return out;
  }

 private:
  SHA256_CTX ctx_;
};

constexpr std::size_t kBlock = 64;

}  // namespace

Hash32 sha256(std::span<const std::uint8_t> data) {
  return Sha256().update(data.data(), data.size()).finish();
}

Hash32 sha256(std::string_view data) {
  return Sha256().update(data.data(), data.size()).finish();
}

// RFC 2104 over SHA-256.
Hash32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::uint8_t pad[kBlock] = {};
  if (key.size() > kBlock) {
    Hash32 hashed = sha256(key);
    std::memcpy(pad, hashed.data(), hashed.size());
    secure_wipe(hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  for (auto& b : pad) b ^= 0x36;
  Hash32 inner = Sha256().update(pad, kBlock).update(data.data(), data.size()).finish();
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Hash32 out = Sha256().update(pad, kBlock).update(inner.data(), inner.size()).finish();
  secure_wipe(pad, sizeof pad);
  secure_wipe(inner.data(), inner.size());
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
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  OPENSSL_cleanse(data, size);
}

namespace {
class SystemRng final : public Rng {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // Straight from the kernel: OpenSSL's generator would first seed itself,
    // which costs a fifth of a short command's run for 32 bytes.
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        fatal("the system random source failed");
      }
      done += static_cast<std::size_t>(n);
    }
  }
};
}  // namespace

Rng& system_rng() {
  static SystemRng rng;
  return rng;
}

}  // namespace nostr
