#pragma once
// Fixed keys and attestation helpers for the signing program's tests.
#include <string>

#include "git_sign_nostr/attestation.hpp"
#include "nostr/crypto.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"

namespace gitsign_test {

inline nostr::Keys keys_from_byte(std::uint8_t b) {
  return *nostr::Keys::parse(std::string(64, "0123456789abcdef"[b & 0xF]).replace(0, 1, "1"));
}

inline std::string secret_hex(const nostr::Keys& k) { return k.secret_key().to_secret_hex(); }
inline std::string pub_hex(const nostr::Keys& k) { return k.public_key().to_hex(); }

// An owner attestation made by `owner` for `agent_hex` under `conditions`.
inline git_sign_nostr::Attestation make_attestation(const nostr::Keys& owner,
                                                    const std::string& agent_hex,
                                                    const std::string& conditions) {
  auto hash = nostr::sha256("nostr:agent-auth:" + agent_hex + ":" + conditions);
  auto sig = owner.sign_schnorr(hash);
  return {pub_hex(owner), conditions, nostr::to_hex(sig)};
}

inline std::string auth_tag_json(const git_sign_nostr::Attestation& a) {
  return R"(["auth",")" + a.owner + R"(",")" + a.conditions + R"(",")" + a.signature + R"("])";
}

}  // namespace gitsign_test
