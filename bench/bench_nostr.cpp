// Event library costs next to the raw libsecp256k1 calls they build on.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>

#include "nostr/event.hpp"
#include "nostr/nip44.hpp"

namespace {

// Generated on the first call and kept for the process, so every benchmark here, raw or library,
// signs and derives with the same secret key.
const nostr::Keys& bench_keys() {
  static const nostr::Keys k = nostr::Keys::generate();
  return k;
}

// Each benchmark that drafts an event gets this same one: kind 9, one "h" tag and 200 bytes of
// content, so their costs compare on equal input.
nostr::UnsignedEvent sample_event() {
  return nostr::UnsignedEvent{
      9,
      {nostr::Tag{"h", "0f8fad5b-d9cb-469f-a165-70867728950e"}},
      std::string(200, 'x'),
  };
}

// A context of our own for the raw calls, randomized as the library does.
secp256k1_context* raw_context() {
  // The lambda runs once, on the first call; a failed randomization aborts the whole run rather
  // than timing calls on an unrandomized context.
  static secp256k1_context* ctx = [] {
    auto* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    nostr::system_rng().fill(seed);
    if (secp256k1_context_randomize(c, seed) != 1) std::abort();
    return c;
  }();
  return ctx;
}

void BM_Secp256k1SchnorrsigSign32(benchmark::State& state) {
  secp256k1_keypair keypair;
  // The keypair is built once, outside the timed loop, so only signing is measured; a rejected
  // secret key aborts.
  if (secp256k1_keypair_create(raw_context(), &keypair, bench_keys().secret_key().bytes().data()) != 1)
    std::abort();
  nostr::Hash32 msg = nostr::sha256(std::string_view("message"));
  unsigned char sig[64];
  unsigned char aux[32];
  for (auto _ : state) {
    nostr::system_rng().fill(aux);  // the library draws fresh aux randomness too
    benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(raw_context(), sig, msg.data(), &keypair, aux));
  }
}
BENCHMARK(BM_Secp256k1SchnorrsigSign32);

void BM_Secp256k1SchnorrsigVerify(benchmark::State& state) {
  secp256k1_keypair keypair;
  if (secp256k1_keypair_create(raw_context(), &keypair, bench_keys().secret_key().bytes().data()) != 1)
    std::abort();
  secp256k1_xonly_pubkey xonly;
  if (secp256k1_keypair_xonly_pub(raw_context(), &xonly, nullptr, &keypair) != 1) std::abort();
  nostr::Hash32 msg = nostr::sha256(std::string_view("message"));
  unsigned char sig[64];
  // Signed once with null aux randomness before timing, so the loop measures verification of one
  // fixed signature alone.
  if (secp256k1_schnorrsig_sign32(raw_context(), sig, msg.data(), &keypair, nullptr) != 1) std::abort();
  // The 32 passed below is the message length in bytes, the size of the SHA-256 digest held in
  // msg.
  for (auto _ : state)
    benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(raw_context(), sig, msg.data(), 32, &xonly));
}
BENCHMARK(BM_Secp256k1SchnorrsigVerify);

void BM_EventIdAndSign(benchmark::State& state) {
  const auto draft = sample_event();
  // The fixed creation time keeps the id input identical on every iteration; each iteration pays
  // for both the id hash and the signature.
  for (auto _ : state) benchmark::DoNotOptimize(nostr::sign_event(draft, bench_keys(), 1700000000));
}
BENCHMARK(BM_EventIdAndSign);

void BM_EventId(benchmark::State& state) {
  const auto draft = sample_event();
  // Same inputs as BM_EventIdAndSign but with no signature, so the two results can be set side by
  // side.
  const auto& pub = bench_keys().public_key();
  for (auto _ : state)
    benchmark::DoNotOptimize(nostr::compute_event_id(pub, 1700000000, draft.kind, draft.tags, draft.content));
}
BENCHMARK(BM_EventId);

void BM_EventVerify(benchmark::State& state) {
  const auto event = nostr::sign_event(sample_event(), bench_keys(), 1700000000);
  for (auto _ : state) benchmark::DoNotOptimize(event.verify());
}
BENCHMARK(BM_EventVerify);

void BM_EventToJson(benchmark::State& state) {
  const auto event = nostr::sign_event(sample_event(), bench_keys(), 1700000000);
  for (auto _ : state) benchmark::DoNotOptimize(event.to_json());
}
BENCHMARK(BM_EventToJson);

void BM_EventFromJson(benchmark::State& state) {
  const auto text = nostr::sign_event(sample_event(), bench_keys(), 1700000000).to_json();
  for (auto _ : state) benchmark::DoNotOptimize(nostr::Event::from_json(text));
}
BENCHMARK(BM_EventFromJson);

void BM_Nip44ConversationKey(benchmark::State& state) {
  // The peer key is generated once; each iteration derives the shared key from our secret and that
  // peer anew.
  const auto peer = nostr::Keys::generate().public_key();
  for (auto _ : state)
    benchmark::DoNotOptimize(nostr::nip44::conversation_key(bench_keys().secret_key(), peer));
}
BENCHMARK(BM_Nip44ConversationKey);

nostr::nip44::ConversationKey known_conversation_key() {
  nostr::nip44::ConversationKey key{};
  // A fixed key, not derived: byte i is i*7+1, so key[0]=1, key[1]=8, key[2]=15, and every run
  // encrypts under the same key.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

void BM_Nip44Encrypt(benchmark::State& state) {
  const auto key = known_conversation_key();
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) benchmark::DoNotOptimize(nostr::nip44::encrypt(key, plaintext));
  // Bytes per iteration is the plaintext length, so 1024 iterations of the 1024 argument report
  // 1,048,576 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Nip44Encrypt)->Arg(1024)->Arg(65535);

void BM_Nip44Decrypt(benchmark::State& state) {
  const auto key = known_conversation_key();
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  // Encrypted once before timing, so the loop decrypts the same payload each time; the result is
  // dereferenced unchecked, so encrypting this plaintext must succeed.
  const auto payload = *nostr::nip44::encrypt(key, plaintext);
  for (auto _ : state) benchmark::DoNotOptimize(nostr::nip44::decrypt(key, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Nip44Decrypt)->Arg(1024)->Arg(65535);

}  // namespace

BENCHMARK_MAIN();
