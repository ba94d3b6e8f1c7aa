/*
 * Builds and reads the signature envelope. build_envelope writes compact JSON with the fixed
 * member order v, pk, sig, t and an optional oa, and armor wraps its base64 between the BEGIN and
 * END lines. unarmor checks the three-line layout and size limits before decoding, and
 * parse_envelope validates every field. compute_signing_hash gives the hash the signature covers,
 * built from t, the attestation and the payload.
 */
#include "git_sign_nostr/envelope.hpp"

#include <nlohmann/json.hpp>

#include "io_util.hpp"
#include "nostr/base64.hpp"
#include "nostr/keys.hpp"

namespace git_sign_nostr {

std::string build_envelope(std::string_view pk, std::string_view sig, std::uint64_t t,
                           const std::optional<Attestation>& oa) {
  std::string out;
  // The base size covers the fixed text, the 64-digit pk, the 128-digit sig and t. The extra 200
  // covers the 64-digit owner, the 128-digit signature and the punctuation around them, leaving
  // conditions as the only variable part.
  out.reserve(256 + (oa ? 200 + oa->conditions.size() : 0));
  out += R"({"v":1,"pk":")";
  out += pk;
  out += R"(","sig":")";
  out += sig;
  out += R"(","t":)";
  out += std::to_string(t);
  if (oa) {
    // The attestation is written without its "auth" label, as the array [owner, conditions,
    // signature].
    out += R"(,"oa":[")";
    out += oa->owner;
    out += R"(",")";
    out += oa->conditions;
    out += R"(",")";
    out += oa->signature;
    out += R"("])";
  }
  out += '}';
  return out;
}

std::string armor(std::string_view envelope) {
  std::string out;
  out += kArmorBegin;
  out += '\n';
  out += nostr::base64_encode(envelope);
  out += '\n';
  out += kArmorEnd;
  out += '\n';
  return out;
}

std::expected<std::string, std::string> unarmor(std::string_view text) {
  // The armor must end with exactly one newline. Removing it first lets the split below yield
  // exactly the three lines BEGIN, base64 and END.
  if (text.empty() || text.back() != '\n') return std::unexpected("armor must end with a newline");
  text.remove_suffix(1);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() != 3) {
    return std::unexpected("armor must have exactly 3 lines (BEGIN, base64, END), got " +
                           std::to_string(lines.size()));
  }
  // A CRLF file fails here, because its '\r' stays on the marker line.
  if (lines[0] != kArmorBegin) return std::unexpected("missing or malformed BEGIN marker");
  if (lines[2] != kArmorEnd) return std::unexpected("missing or malformed END marker");
  // The marker lines were already matched exactly, so in effect only the base64 line can fail this
  // check.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) {
      char c = lines[i].back();
      if (c == ' ' || c == '\t' || c == '\r') {
        return std::unexpected("trailing whitespace on line " + std::to_string(i + 1));
      }
    }
  }
  // The line length is checked before decoding, which bounds the work done. 4096 base64 characters
  // can still decode to more than 2048 bytes, hence the second limit.
  if (lines[1].size() > kMaxBase64Line) {
    return std::unexpected("base64 line exceeds " + std::to_string(kMaxBase64Line) + " bytes");
  }
  auto decoded = nostr::base64_decode(lines[1]);
  if (!decoded) return std::unexpected("invalid base64: " + decoded.error().message);
  if (decoded->size() > kMaxEnvelopeBytes) {
    return std::unexpected("decoded JSON exceeds " + std::to_string(kMaxEnvelopeBytes) + " bytes");
  }
  std::string out(decoded->begin(), decoded->end());
  if (!detail::is_utf8(out)) return std::unexpected("decoded bytes are not valid UTF-8");
  return out;
}

// Tracks whether each character lies inside a JSON string, honouring backslash escapes. Any JSON
// whitespace outside a string returns true: {"a": 1} gives true, {"a":"x y"} gives false.
bool has_non_string_whitespace(std::string_view text) {
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      return true;
    }
  }
  return false;
}

// Returns an error text, or nothing when the value has exactly the expected length and is all
// lowercase hex. Length is checked first.
std::optional<std::string> validate_hex_field(std::string_view value, std::size_t expected,
                                              std::string_view field) {
  if (value.size() != expected) {
    return std::string(field) + " must be exactly " + std::to_string(expected) +
           " characters, got " + std::to_string(value.size());
  }
  if (!detail::is_lower_hex(value)) return std::string(field) + " must be lowercase hex";
  return std::nullopt;
}

namespace {

// The digits after the last `key` (outside an escape) when they form a plain
// non-negative integer token.
std::optional<std::string> raw_integer_token(std::string_view text, std::string_view key) {
  // Takes the last occurrence of key that is not preceded by a backslash.
  std::size_t at = std::string_view::npos;
  for (std::size_t pos = text.find(key); pos != std::string_view::npos;
       pos = text.find(key, pos + 1)) {
    if (pos == 0 || text[pos - 1] != '\\') at = pos;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // The digits must be followed by ',', '}' or the end of text. For "t":1.5 the digit "1" is
  // followed by '.', so nothing is returned.
  if (n == 0 || (n < rest.size() && rest[n] != ',' && rest[n] != '}')) return std::nullopt;
  return std::string(rest.substr(0, n));
}

}  // namespace

std::expected<Envelope, std::string> parse_envelope(std::string_view text) {
  using json = nlohmann::json;
  // The JSON lexer ends its input at a NUL byte; nothing may hide behind one.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("invalid JSON: NUL byte");
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid JSON: ") + e.what());
  }
  if (!value.is_object()) return std::unexpected("JSON must be an object");
  // json keeps members in byte order of their names.
  for (const auto& [key, _] : value.items()) {
    // Because the members come in name order, the first unknown key reported is the one with the
    // smallest name.
    if (key != "v" && key != "pk" && key != "sig" && key != "t" && key != "oa") {
      return std::unexpected("unknown key in v=1 envelope: " + detail::quoted(key));
    }
  }
  // Accepts unsigned numbers and signed ones that are not negative, writing the value to out.
  // Floats and negative numbers are refused.
  auto non_negative_integer = [](const json& j, std::uint64_t& out) {
    if (j.is_number_unsigned()) {
      out = j.get<std::uint64_t>();
      return true;
    }
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(j.get<std::int64_t>());
      return true;
    }
    return false;
  };

  Envelope env;
  auto v = value.find("v");
  if (v == value.end()) return std::unexpected("missing required field: v");
  std::uint64_t version = 0;
  if (!non_negative_integer(*v, version)) return std::unexpected("v must be an integer");
  if (version != 1) return std::unexpected("unsupported version: " + std::to_string(version));

  auto pk = value.find("pk");
  if (pk == value.end()) return std::unexpected("missing required field: pk");
  if (!pk->is_string()) return std::unexpected("pk must be a string");
  env.pk = pk->get<std::string>();
  if (auto e = validate_hex_field(env.pk, 64, "pk")) return std::unexpected(*e);

  auto sig = value.find("sig");
  if (sig == value.end()) return std::unexpected("missing required field: sig");
  if (!sig->is_string()) return std::unexpected("sig must be a string");
  env.sig = sig->get<std::string>();
  if (auto e = validate_hex_field(env.sig, 128, "sig")) return std::unexpected(*e);

  auto t = value.find("t");
  if (t == value.end()) return std::unexpected("missing required field: t");
  // For example, "t":18446744073709551616 parses as a float, but its raw token is all digits, so
  // it is reported as out of range. "t":1.5 is reported as a float.
  if (t->is_number_float()) {
    // An integer too large for 64 bits reads as a float; it is out of range,
    // not a float.
    if (auto digits = raw_integer_token(text, "\"t\":")) return std::unexpected("t out of range: " + *digits);
    return std::unexpected("t must be an integer, not a float");
  }
  if (!non_negative_integer(*t, env.t)) return std::unexpected("t must be a non-negative integer");
  if (env.t > kMaxSignatureTime) return std::unexpected("t out of range: " + std::to_string(env.t));

  auto oa = value.find("oa");
  if (oa != value.end()) {
    if (!oa->is_array()) return std::unexpected("oa must be an array");
    if (oa->size() != 3) {
      return std::unexpected("oa must have exactly 3 elements, got " + std::to_string(oa->size()));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (!(*oa)[i].is_string()) {
        return std::unexpected("oa[" + std::to_string(i) + "] must be a string");
      }
    }
    Attestation a{(*oa)[0].get<std::string>(), (*oa)[1].get<std::string>(),
                  (*oa)[2].get<std::string>()};
    // Checks run in this order: owner hex, signature hex, conditions grammar, owner key validity,
    // then owner distinct from pk. This order decides which error a malformed oa reports.
    if (auto e = validate_hex_field(a.owner, 64, "oa[0]")) return std::unexpected(*e);
    if (auto e = validate_hex_field(a.signature, 128, "oa[2]")) return std::unexpected(*e);
    if (!validate_conditions(a.conditions)) {
      return std::unexpected(
          "oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)");
    }
    auto owner = nostr::PublicKey::from_hex(a.owner);
    if (!owner) {
      return std::unexpected("oa[0] is not a valid BIP-340 public key: " + owner.error().message);
    }
    if (a.owner == env.pk) return std::unexpected("oa[0] (owner) must not equal pk (self-attestation)");
    env.oa = std::move(a);
  }
  return env;
}

// Scans the raw text without parsing JSON, so it also works on envelopes parse_envelope refuses.
// It takes the first "pk":" match and needs the 64 lowercase hex characters after it, but not a
// closing quote.
std::optional<std::string> extract_pk_best_effort(std::string_view text) {
  constexpr std::string_view kNeedle = R"("pk":")";
  std::size_t at = text.find(kNeedle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kNeedle.size());
  if (rest.size() < 64) return std::nullopt;
  rest = rest.substr(0, 64);
  if (!detail::is_lower_hex(rest)) return std::nullopt;
  return std::string(rest);
}

// The hashed text is "nostr:git:v1:<t>:", then "<owner>:<conditions>:<signature>:" when there is
// an attestation, then the payload. For example, t=5 with no attestation and payload "abc" hashes
// "nostr:git:v1:5:abc".
nostr::Hash32 compute_signing_hash(std::uint64_t t, const std::optional<Attestation>& oa,
                                   std::string_view payload) {
  std::string data;
  data.reserve(64 + (oa ? 200 + oa->conditions.size() : 0) + payload.size());
  data += "nostr:git:v1:";
  data += std::to_string(t);
  data += ':';
  if (oa) {
    data += oa->owner;
    data += ':';
    data += oa->conditions;
    data += ':';
    data += oa->signature;
    data += ':';
  }
  data += payload;
  return nostr::sha256(data);
}

}  // namespace git_sign_nostr
