// A short demonstration of the event library, and two key helpers for the
// demonstration script:
//   tessary-demo          a fresh key signs a text note, printed as its relay
//                         JSON with the author's npub (the secret never shown)
//   tessary-demo keygen   prints a fresh secret key in hex, for a script to
//                         hand to the client through its environment
//   tessary-demo pubkey   reads a secret key (hex or nsec) from standard
//                         input and prints its public key: hex, then npub
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/crypto.hpp"
#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"

namespace {

// A key file or pipe holds far less; anything longer is not a key.
constexpr std::size_t MAX_KEY_INPUT_BYTES = 1024;

int note() {
  const nostr::Keys keys = nostr::Keys::generate();
  const nostr::UnsignedEvent note{1, {nostr::Tag{"t", "demo"}}, "Hello from Tessary Pruv \xf0\x9f\x91\x8b"};
  const nostr::Event event = nostr::sign_event(note, keys, nostr::unix_now());
  if (!event.verify()) {
    std::fputs("the signed event did not verify\n", stderr);
    return 1;
  }
  std::printf("npub: %s\n", keys.public_key().to_npub().c_str());
  std::printf("%s\n", event.to_json().c_str());
  return 0;
}

int keygen() {
  const nostr::Keys keys = nostr::Keys::generate();
  std::printf("%s\n", keys.secret_key().to_secret_hex().c_str());
  return 0;
}

// The secret key on standard input, trimmed; `mode` names the caller in messages.
std::optional<nostr::Keys> read_keys(const char* mode) {
  std::string text;
  char c;
  while (text.size() <= MAX_KEY_INPUT_BYTES && std::cin.get(c)) text += c;
  if (text.size() > MAX_KEY_INPUT_BYTES) {
    std::fprintf(stderr, "%s: standard input is too long for a key\n", mode);
    return std::nullopt;
  }
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  const std::string_view trimmed =
      first == std::string::npos ? std::string_view{} : std::string_view(text).substr(first, last - first + 1);
  auto keys = nostr::Keys::parse(trimmed);
  if (!keys) {
    std::fprintf(stderr, "%s: standard input holds no secret key\n", mode);
    return std::nullopt;
  }
  return std::move(*keys);
}

int pubkey() {
  auto keys = read_keys("pubkey");
  if (!keys) return 1;
  std::printf("%s\n%s\n", keys->public_key().to_hex().c_str(), keys->public_key().to_npub().c_str());
  return 0;
}

// The owner signs SHA-256 of "nostr:agent-auth:" + agent hex + ":" + the
// conditions, which stay empty here: the attestation holds for every event.
int attest(std::string_view agent_text) {
  auto agent = nostr::PublicKey::from_hex(agent_text);
  if (!agent) {
    std::fputs("attest: the agent's public key must be 64 hex digits\n", stderr);
    return 1;
  }
  auto owner = read_keys("attest");
  if (!owner) return 1;
  const std::string preimage = "nostr:agent-auth:" + agent->to_hex() + ":";
  const auto signature = owner->sign_schnorr(nostr::sha256(preimage));
  std::printf("[\"auth\",\"%s\",\"\",\"%s\"]\n", owner->public_key().to_hex().c_str(),
              nostr::to_hex(signature).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc <= 1) return note();
  if (argc == 2 && mode == "keygen") return keygen();
  if (argc == 2 && mode == "pubkey") return pubkey();
  if (argc == 3 && mode == "attest") return attest(argv[2]);
  std::fputs("usage: tessary-demo [keygen | pubkey | attest AGENT_PUBKEY_HEX]\n", stderr);
  return 2;
}
