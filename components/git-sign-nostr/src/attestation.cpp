/*
 * Reads and checks NIP-OA owner attestations. load_auth_tag takes the tag text from the
 * environment or from git configuration and checks its JSON shape, the conditions grammar and the
 * hex lengths. validate_conditions, enforce_conditions and has_kind_clause all walk the same
 * "&"-separated clauses through for_each_clause and the three prefix constants. verify_oa checks
 * the owner's Schnorr signature over the agent key and conditions.
 */
#include "git_sign_nostr/attestation.hpp"

#include <nlohmann/json.hpp>

#include "git_sign_nostr/git_config.hpp"
#include "io_util.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"

namespace git_sign_nostr {
namespace {

// Canonical decimal (no sign, no leading zero but "0") not above max.
bool read_number(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  // More than 20 digits cannot fit 64 bits, and a leading zero is refused, so "007" fails while
  // "0" passes.
  if (s.empty() || s.size() > 20) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checks for overflow before multiplying. With max 65535, the input "65536" fails at the last
    // digit because 6553 > (65535 - 6) / 10 = 6552, while "65535" passes because 6553 is not above
    // 6553.
    if (v > (max - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Calls f on every piece between '&' separators, including empty ones. Empty text gives one empty
// clause and "a&" gives "a" and "". The walk stops as soon as f returns false.
template <class F>
void for_each_clause(std::string_view text, F&& f) {
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = text.find('&', start);
    std::string_view clause =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!f(clause)) return;
    if (amp == std::string_view::npos) return;
    start = amp + 1;
  }
}

constexpr std::string_view kKind = "kind=";
constexpr std::string_view kBefore = "created_at<";
constexpr std::string_view kAfter = "created_at>";

// A clause is a known prefix followed by a canonical number within that prefix's range. Anything
// else, an empty clause included, is refused.
bool valid_clause(std::string_view clause) {
  std::uint64_t n = 0;
  if (clause.starts_with(kKind)) return read_number(clause.substr(kKind.size()), 65535, n);
  if (clause.starts_with(kBefore)) return read_number(clause.substr(kBefore.size()), 4294967295ULL, n);
  if (clause.starts_with(kAfter)) return read_number(clause.substr(kAfter.size()), 4294967295ULL, n);
  return false;
}

}  // namespace

// Empty conditions are accepted without splitting, since splitting would produce one empty clause,
// which valid_clause refuses. Otherwise ok holds the result of the last clause checked, and the
// walk stops at the first bad one.
bool validate_conditions(std::string_view conditions) {
  if (conditions.empty()) return true;
  bool ok = true;
  for_each_clause(conditions, [&](std::string_view clause) {
    ok = valid_clause(clause);
    return ok;
  });
  return ok;
}

// Only well-formed created_at clauses are applied; kind clauses and malformed clauses are skipped.
// The bounds are exclusive, so with created_at<100 the time t=100 fails and t=99 passes. The first
// violation ends the walk and is returned.
std::optional<std::string> enforce_conditions(std::uint64_t t,
                                              std::optional<std::string_view> conditions) {
  if (!conditions || conditions->empty()) return std::nullopt;
  std::optional<std::string> error;
  for_each_clause(*conditions, [&](std::string_view clause) {
    std::uint64_t n = 0;
    if (clause.starts_with(kBefore) &&
        read_number(clause.substr(kBefore.size()), 4294967295ULL, n)) {
      if (!(t < n)) {
        error = "timestamp " + std::to_string(t) + " violates auth tag constraint created_at<" +
                std::to_string(n);
      }
    } else if (clause.starts_with(kAfter) &&
               read_number(clause.substr(kAfter.size()), 4294967295ULL, n)) {
      if (!(t > n)) {
        error = "timestamp " + std::to_string(t) + " violates auth tag constraint created_at>" +
                std::to_string(n);
      }
    }
    return !error;
  });
  return error;
}

// True when any clause starts with "kind=". The number after it is not checked, and absent or
// empty conditions give false.
bool has_kind_clause(std::optional<std::string_view> conditions) {
  if (!conditions) return false;
  bool found = false;
  for_each_clause(*conditions, [&](std::string_view clause) {
    found = clause.size() >= kKind.size() && clause.starts_with(kKind);
    return !found;
  });
  return found;
}

// Checks run in a fixed order: owner key parse, message hashing, signature hex decode, length,
// then Schnorr verification. Each failure writes exactly one warning line and returns false.
bool verify_oa(std::string_view agent_pubkey_hex, const Attestation& oa, int err_fd) {
  auto owner = nostr::PublicKey::from_hex(oa.owner);
  if (!owner) {
    detail::write_err(err_fd, "warning: oa owner pubkey is not a valid BIP-340 key");
    return false;
  }
  std::string message = "nostr:agent-auth:";
  message += agent_pubkey_hex;
  message += ':';
  message += oa.conditions;
  nostr::Hash32 hash = nostr::sha256(message);
  auto sig = nostr::from_hex(oa.signature);
  if (!sig) {
    detail::write_err(err_fd, "warning: oa owner signature is invalid hex");
    return false;
  }
  if (sig->size() != 64) {
    detail::write_err(err_fd, "warning: oa owner signature is not a valid BIP-340 signature");
    return false;
  }
  // The owner key is held in x-only form already, so there is no conversion
  // left that could fail here.
  std::span<const std::uint8_t, 64> sig64(sig->data(), 64);
  if (!nostr::verify_schnorr(*owner, hash, sig64)) {
    detail::write_err(err_fd, "warning: NIP-OA owner attestation signature verification failed");
    return false;
  }
  return true;
}

std::expected<std::optional<Attestation>, std::string> load_auth_tag(
    const platform::Environment& env) {
  constexpr std::string_view kVar = "TESSARY_PRUV_AUTH_TAG";
  std::string text;
  auto from_env = env.get(kVar);
  // The variable is used only when it is non-empty and valid UTF-8. Otherwise the strict git read
  // decides: a read failure is an error, and an unset key means no tag.
  if (from_env && !from_env->empty() && detail::is_utf8(*from_env)) {
    text = std::move(*from_env);
  } else {
    auto configured = git_config_strict(env, "nostr.authtag");
    if (!configured) return std::unexpected("failed to read nostr.authtag: " + configured.error());
    if (!*configured) return std::optional<Attestation>{};
    text = std::move(**configured);
  }
  // The size limit applies before the NUL check and before parsing, whichever source the text came
  // from.
  if (text.size() > kMaxAuthTagBytes) {
    return std::unexpected("auth tag exceeds " + std::to_string(kMaxAuthTagBytes) +
                           "-byte size limit");
  }
  // The JSON lexer ends its input at a NUL byte; nothing may hide behind one.
  if (text.find('\0') != std::string::npos)
    return std::unexpected("TESSARY_PRUV_AUTH_TAG is not valid JSON: NUL byte");
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("TESSARY_PRUV_AUTH_TAG is not valid JSON: ") + e.what());
  }
  if (!value.is_array()) return std::unexpected("TESSARY_PRUV_AUTH_TAG must be a JSON array");
  if (value.size() != 4) return std::unexpected("TESSARY_PRUV_AUTH_TAG must have exactly 4 elements");
  if (!value[0].is_string() || value[0].get_ref<const std::string&>() != "auth") {
    return std::unexpected("TESSARY_PRUV_AUTH_TAG[0] must be \"auth\"");
  }
  for (int i = 1; i <= 3; ++i) {
    if (!value[i].is_string()) {
      return std::unexpected("TESSARY_PRUV_AUTH_TAG[" + std::to_string(i) + "] must be a string");
    }
  }
  Attestation oa{value[1].get<std::string>(), value[2].get<std::string>(),
                 value[3].get<std::string>()};
  // The conditions grammar is checked before the owner and signature formats, so a tag with
  // several faults reports the conditions first.
  if (!validate_conditions(oa.conditions)) {
    return std::unexpected("TESSARY_PRUV_AUTH_TAG conditions contain invalid characters");
  }
  if (oa.owner.size() != 64 || !detail::is_lower_hex(oa.owner)) {
    return std::unexpected("TESSARY_PRUV_AUTH_TAG owner must be 64 lowercase hex chars");
  }
  if (oa.signature.size() != 128 || !detail::is_lower_hex(oa.signature)) {
    return std::unexpected("TESSARY_PRUV_AUTH_TAG signature must be 128 lowercase hex chars");
  }
  return std::optional<Attestation>(std::move(oa));
}

}  // namespace git_sign_nostr
