/*
 * Parses and verifies owner-attestation auth tags given as JSON text of the form ["auth", owner,
 * conditions, signature]. parse_auth_tag checks shape and format (lowercase hex, valid conditions)
 * and returns a tag. verify_auth_tag decodes the hex and rejects an owner equal to the agent. It
 * then hashes build_preimage's output with SHA-256 and checks the owner's Schnorr signature over
 * that digest, returning the owner key. Conditions are '&'-joined clauses of kind=, created_at< or
 * created_at>, each with a canonical decimal value.
 */
#include "tessary_pruv_sdk/nip_oa.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "nostr/hex.hpp"
#include "nostr/util.hpp"
#include "platform/json.hpp"

namespace tessary_pruv_sdk::nip_oa {
namespace {

std::unexpected<SdkError> invalid(std::string message) {
  return sdk_fail(SdkError::invalid_input(std::move(message)));
}

// Accepts only 0-9 and a-f, so "AB" fails; an empty string passes.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Array, four elements, element 0 the string "auth".
SdkResult<std::vector<nlohmann::json>> read_tag_frame(std::string_view text) {
  auto elements = parse_json_array(text);
  // A parse failure is passed back unchanged.
  if (!elements) return elements;
  if (elements->size() != 4)
    return invalid(fmt::format("auth tag must have 4 elements, got {}", elements->size()));
  const auto& first = (*elements)[0];
  if (!first.is_string()) return invalid("element 0 must be a string");
  if (first.get_ref<const std::string&>() != "auth")
    return invalid(fmt::format("first element must be \"auth\", got \"{}\"",
                               first.get_ref<const std::string&>()));
  return elements;
}

// Indexed by element position. verify_auth_tag loops over 1..3, and read_tag_frame reports element
// 0 with its own message.
const char* kNotString[4] = {"element 0 must be a string", "element 1 (owner pubkey) must be a string",
                             "element 2 (conditions) must be a string",
                             "element 3 (signature) must be a string"};

}  // namespace

SdkResult<std::vector<nlohmann::json>> parse_json_array(std::string_view text) {
  auto value = platform::parse(text);
  if (!value) return invalid(fmt::format("invalid JSON: {}", value.error()));
  if (!value->is_array()) return invalid("auth tag must be a JSON array");
  // Copies each element out of the parsed array.
  return std::vector<nlohmann::json>(value->begin(), value->end());
}

SdkResult<nostr::Tag> parse_auth_tag(std::string_view json_text) {
  auto elements = read_tag_frame(json_text);
  if (!elements) return std::unexpected(elements.error());
  const auto& e = *elements;

  if (!e[1].is_string()) return invalid(kNotString[1]);
  const auto& owner = e[1].get_ref<const std::string&>();
  // Stricter than verify_auth_tag: exactly 64 characters, lowercase only.
  if (owner.size() != 64 || !is_lower_hex(owner))
    return invalid(fmt::format("owner pubkey must be 64 hex chars, got {}", nostr::quoted(owner)));

  if (!e[2].is_string()) return invalid(kNotString[2]);
  const auto& conditions = e[2].get_ref<const std::string&>();
  if (auto r = validate_conditions(conditions); !r) return std::unexpected(r.error());

  if (!e[3].is_string()) return invalid(kNotString[3]);
  const auto& signature = e[3].get_ref<const std::string&>();
  if (signature.size() != 128 || !is_lower_hex(signature))
    return invalid(fmt::format("signature must be 128 hex chars, got length {}", signature.size()));

  // Returns the strings as given; nothing is decoded.
  return nostr::Tag{"auth", owner, conditions, signature};
}

SdkResult<nostr::PublicKey> verify_auth_tag(std::string_view json_text,
                                            const nostr::PublicKey& agent) {
  auto elements = read_tag_frame(json_text);
  if (!elements) return std::unexpected(elements.error());
  const auto& e = *elements;
  // All three string checks run before any decoding.
  for (int i = 1; i <= 3; ++i)
    if (!e[i].is_string()) return invalid(kNotString[i]);
  const auto& owner_hex = e[1].get_ref<const std::string&>();
  const auto& conditions = e[2].get_ref<const std::string&>();
  const auto& signature_hex = e[3].get_ref<const std::string&>();

  // Hex of either case; whether the bytes are a curve point is judged later.
  std::array<std::uint8_t, 32> owner{};
  if (auto r = nostr::from_hex_into(owner_hex, owner); !r)
    return invalid(fmt::format("invalid owner pubkey: {}", r.error().message));

  if (auto r = validate_conditions(conditions); !r) return std::unexpected(r.error());

  // Compared as raw bytes, before any signature work.
  if (owner == agent.bytes())
    return invalid("owner and agent pubkeys must differ (self-attestation rejected)");

  std::array<std::uint8_t, 64> signature{};
  if (auto r = nostr::from_hex_into(signature_hex, signature); !r)
    return invalid(fmt::format("invalid signature hex: {}", r.error().message));

  // Example preimage: "nostr:agent-auth:" + agent hex + ":kind=1". With empty conditions it ends
  // in ':'.
  const nostr::Hash32 digest = nostr::sha256(build_preimage(agent, conditions));

  auto owner_key = nostr::PublicKey::from_bytes(owner);
  if (!owner_key)
    return invalid(fmt::format("owner pubkey xonly conversion failed: {}", owner_key.error().message));

  // The owner key is returned only when the signature checks out.
  if (!nostr::verify_schnorr(*owner_key, digest, signature))
    return invalid("signature verification failed: signature failed verification");
  return *owner_key;
}

std::string build_preimage(const nostr::PublicKey& agent, std::string_view conditions) {
  std::string out = "nostr:agent-auth:";
  out += agent.to_hex();
  out += ':';
  out.append(conditions);
  return out;
}

SdkResult<void> validate_conditions(std::string_view conditions) {
  // Whitespace anywhere rejects the whole string before it is split.
  for (char c : conditions)
    if (is_ascii_whitespace(c)) return invalid("conditions must not contain whitespace");
  // Empty conditions are valid and mean no clauses.
  if (conditions.empty()) return {};

  std::size_t start = 0;
  for (;;) {
    std::size_t end = conditions.find('&', start);
    // Splits on '&'; e.g. "kind=1&created_at<100" gives "kind=1", then "created_at<100".
    std::string_view clause =
        conditions.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // "kind=1&", "&kind=1" and "kind=1&&kind=2" each yield an empty clause.
    if (clause.empty()) return invalid("empty clause in conditions (leading/trailing/double '&')");
    SdkResult<void> r;
    if (clause.starts_with("kind=")) {
      r = validate_canonical_decimal(clause.substr(5), 65535, "kind");
    } else if (clause.starts_with("created_at<") || clause.starts_with("created_at>")) {
      // 11 is the length of "created_at<"; the label keeps the operator for error messages.
      r = validate_canonical_decimal(clause.substr(11), UINT64_MAX, clause.substr(0, 11));
    } else {
      r = invalid(fmt::format("unsupported clause: {}", nostr::quoted(clause)));
    }
    if (!r) return r;
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

SdkResult<void> validate_canonical_decimal(std::string_view value, std::uint64_t max,
                                           std::string_view label) {
  if (value.empty()) return invalid(fmt::format("{} value must not be empty", label));
  // "0" is allowed, but "01" is rejected.
  if (value.size() > 1 && value[0] == '0')
    return invalid(fmt::format("{} value has leading zero: {}", label, nostr::quoted(value)));
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : value) {
    if (c < '0' || c > '9')
      return invalid(fmt::format("{} value is not a valid decimal: {}", label, nostr::quoted(value)));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // n > (MAX - digit) / 10 means n * 10 + digit would pass UINT64_MAX, e.g. for
    // "18446744073709551616". The loop keeps going, so a later non-digit is still reported as not
    // decimal.
    if (n > (UINT64_MAX - digit) / 10) overflow = true;
    else n = n * 10 + digit;
  }
  if (overflow)
    return invalid(fmt::format("{} value out of range: number too large to fit in target type", label));
  // For kind, 65536 fails with "out of range [0, 65535]".
  if (n > max) return invalid(fmt::format("{} value {} out of range [0, {}]", label, n, max));
  return {};
}

}  // namespace tessary_pruv_sdk::nip_oa
