#include "nostr/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/crypto.h>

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

// SHA-256 fetched once; one reusable digest context per thread. The one-shot
// helpers of OpenSSL 3 look the algorithm up on every call, which costs more
// than hashing a small message.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) fatal("SHA-256 is not available");
    return m;
  }();
  return md;
}

struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* thread_ctx() {
  thread_local DigestCtx holder;
  if (holder.ctx == nullptr) fatal("digest context allocation failed");
  return holder.ctx;
}

class Sha256 {
 public:
  Sha256() : ctx_(thread_ctx()) {
    if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) fatal("SHA-256 init failed");
  }
  Sha256& update(const void* data, std::size_t size) {
    if (size != 0 && EVP_DigestUpdate(ctx_, data, size) != 1) fatal("SHA-256 update failed");
    return *this;
  }
  Hash32 finish() {
    Hash32 out;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size())
      fatal("SHA-256 final failed");
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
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
