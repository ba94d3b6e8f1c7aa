/*
 * Declares the signature envelope with its armor and signing hash. build_envelope writes compact
 * JSON, armor wraps its base64 between two marker lines, unarmor and parse_envelope undo and
 * validate this, and compute_signing_hash gives the hash that the envelope's signature covers.
 */
#pragma once
// The signature envelope (compact JSON), its three-line armor and the hash
// that is signed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "git_sign_nostr/attestation.hpp"
#include "nostr/crypto.hpp"

namespace git_sign_nostr {

inline constexpr std::string_view kArmorBegin = "-----BEGIN SIGNED MESSAGE-----";
inline constexpr std::string_view kArmorEnd = "-----END SIGNED MESSAGE-----";
// Upper bounds enforced by unarmor (the armored base64 line and the decoded JSON) and by
// parse_envelope (t, the largest 32-bit unsigned value).
inline constexpr std::size_t kMaxBase64Line = 4096;
inline constexpr std::size_t kMaxEnvelopeBytes = 2048;
inline constexpr std::uint64_t kMaxSignatureTime = 4294967295ULL;

struct Envelope {
  std::string pk;
  std::string sig;
  // Empty when the envelope has no "oa" member.
  std::optional<Attestation> oa;
  std::uint64_t t = 0;
};

std::string build_envelope(std::string_view pk, std::string_view sig, std::uint64_t t,
                           const std::optional<Attestation>& oa);
std::string armor(std::string_view envelope);
std::expected<std::string, std::string> unarmor(std::string_view text);
bool has_non_string_whitespace(std::string_view text);
std::expected<Envelope, std::string> parse_envelope(std::string_view text);
std::optional<std::string> validate_hex_field(std::string_view value, std::size_t expected,
                                              std::string_view field);
std::optional<std::string> extract_pk_best_effort(std::string_view text);
nostr::Hash32 compute_signing_hash(std::uint64_t t, const std::optional<Attestation>& oa,
                                   std::string_view payload);

}  // namespace git_sign_nostr
