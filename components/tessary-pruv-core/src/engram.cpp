/*
 * Encodes, validates, encrypts and checks "engram" events, which are bodies addressed by a slug:
 * either the core slug, carrying a profile, or a memory slug, carrying an optional value. `Body`
 * writes compact JSON with its own escaping and reads it back strictly. `build_event` encrypts
 * that JSON with NIP-44 under the agent–owner conversation key. It tags the event with d, an HMAC
 * of the slug under the same key, and p, the owner. `validate_and_decrypt` undoes this: it checks
 * the envelope, decrypts, parses, and requires the slug to derive the same d tag again. Decrypted
 * and serialized plaintext is wiped after use.
 */
#include "tessary_pruv_core/engram.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "nostr/hex.hpp"
#include "nostr/nip44.hpp"
#include "nostr/util.hpp"

namespace tessary_pruv_core::engram {

namespace {

std::unexpected<EngramError> fail(EngramError e) { return std::unexpected(std::move(e)); }

bool is_lower_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Why a segment of a memory slug is refused, or nothing.
std::optional<std::string_view> segment_problem(std::string_view segment) {
  if (segment.empty()) return "empty";
  if (segment.size() > MAX_SEGMENT_BYTES) return "longer than 64 bytes";
  if (!is_lower_alnum(static_cast<unsigned char>(segment[0]))) return "first byte must be [a-z0-9]";
  for (std::size_t i = 1; i < segment.size(); ++i) {
    const auto c = static_cast<unsigned char>(segment[i]);
    if (!is_lower_alnum(c) && c != '_' && c != '-') return "only [a-z0-9_-] allowed after the first byte";
  }
  return std::nullopt;
}

// This accepts only exactly 64 characters of 0-9a-f. Upper-case hex is refused, unlike the p tag
// check, which lowercases first.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The value of the only tag with this name, or the envelope error naming
// what is wrong with it.
EngramResult<std::string_view> single_tag(const nostr::Event& event, std::string_view name,
                                          std::string_view missing, std::string_view repeated) {
  // The loop fails as soon as a second tag with this name appears. A first tag without a value
  // fails at once as "missing", so a later duplicate is then never seen.
  const nostr::Tag* found = nullptr;
  for (const auto& tag : event.tags) {
    if (tag.name() != name) continue;
    if (found) return fail(EngramError::invalid_envelope(std::string(repeated)));
    found = &tag;
    if (!tag.value()) return fail(EngramError::invalid_envelope(std::string(missing)));
  }
  if (!found) return fail(EngramError::invalid_envelope(std::string(missing)));
  return *found->value();
}

}  // namespace

std::string EngramError::message() const {
  switch (kind_) {
    case Kind::InvalidSlug:
      return "invalid slug: " + detail_;
    case Kind::InvalidBody:
      return "invalid body: " + detail_;
    case Kind::InvalidEnvelope:
      return "invalid envelope: " + detail_;
    case Kind::DecryptFailed:
      // The decrypt failure carries no detail, so every cause reads the same.
      return "decrypt failed";
    case Kind::EncryptFailed:
      return "encrypt failed: " + detail_;
    case Kind::BodyTooLarge:
      return fmt::format("body exceeds {}-byte plaintext limit ({} bytes)", MAX_BODY_BYTES, size_);
    case Kind::SignFailed:
      return "sign failed: " + detail_;
  }
  return {};
}

std::string_view Body::slug() const {
  if (const auto* m = std::get_if<MemoryBody>(&form)) return m->slug;
  return CORE_SLUG;
}

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The key order is fixed with slug first, so the same body always gives the same bytes. A memory
// body with no value writes "value":null instead of leaving the key out.
std::string Body::to_json_bytes() const {
  std::string out = "{\"slug\":";
  if (const auto* c = std::get_if<CoreBody>(&form)) {
    write_json_string(out, CORE_SLUG);
    out += ",\"profile\":";
    write_json_string(out, c->profile);
  } else {
    const auto& m = std::get<MemoryBody>(form);
    write_json_string(out, m.slug);
    out += ",\"value\":";
    if (m.value)
      write_json_string(out, *m.value);
    else
      out += "null";
  }
  out.push_back('}');
  return out;
}

EngramResult<Body> Body::from_json_bytes(std::string_view bytes) {
  // The JSON lexer ends its input at a NUL byte; nothing may hide behind one.
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos)
    return fail(EngramError::invalid_body("invalid JSON body: NUL byte at offset " + std::to_string(nul)));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The reader stops at the first byte after a complete value that is
    // not white space and says it expected the end of input.
    const std::string what = e.what();
    if (what.ends_with("; expected end of input"))
      return fail(EngramError::invalid_body("trailing data after JSON body: " + what));
    return fail(EngramError::invalid_body("invalid JSON body: " + what));
  }
  // Only the keys read below are looked at; any other keys in the object are ignored.
  if (!value.is_object()) return fail(EngramError::invalid_body("top-level not an object"));
  const auto slug_it = value.find("slug");
  if (slug_it == value.end()) return fail(EngramError::invalid_body("missing `slug`"));
  if (!slug_it->is_string()) return fail(EngramError::invalid_body("`slug` is not a string"));
  std::string slug = slug_it->get<std::string>();
  // The slug is validated before the form is chosen, so only the core slug or a well-formed memory
  // slug gets through.
  if (auto ok = validate_slug(slug); !ok) return std::unexpected(ok.error());
  // A core body needs only "profile"; a "value" key next to it is ignored.
  if (slug == CORE_SLUG) {
    const auto it = value.find("profile");
    if (it == value.end()) return fail(EngramError::invalid_body("core missing `profile`"));
    if (!it->is_string()) return fail(EngramError::invalid_body("`profile` is not a string"));
    return Body::core(it->get<std::string>());
  }
  const auto it = value.find("value");
  if (it == value.end()) return fail(EngramError::invalid_body("memory missing `value`"));
  // An explicit null is the one accepted non-string value and means a memory with no value. A
  // missing "value" key is an error.
  if (it->is_null()) return Body::memory(std::move(slug), std::nullopt);
  if (!it->is_string()) return fail(EngramError::invalid_body("`value` is not a string"));
  return Body::memory(std::move(slug), it->get<std::string>());
}

std::string Listing::to_json() const {
  std::string out = "{\"slug\":";
  write_json_string(out, slug);
  out += ",\"event_id\":";
  write_json_string(out, event_id);
  out += ",\"created_at\":" + std::to_string(created_at) + "}";
  return out;
}

EngramResult<void> validate_slug(std::string_view slug) {
  // The core slug is accepted before any length or prefix check.
  if (slug == CORE_SLUG) return {};
  if (slug.size() > MAX_SLUG_BYTES)
    return fail(EngramError::invalid_slug(fmt::format("length {} exceeds {}", slug.size(), MAX_SLUG_BYTES)));
  if (slug.size() < MEMORY_PREFIX.size() || !slug.starts_with(MEMORY_PREFIX))
    return fail(EngramError::invalid_slug("expected `core` or `mem/\xe2\x80\xa6`, got " + nostr::quoted(slug)));
  if (slug == MEMORY_PREFIX) return fail(EngramError::invalid_slug("empty after `mem/`"));
  std::string_view rest = slug.substr(MEMORY_PREFIX.size());
  // `number` counts segments from 1 for the error message. A double or trailing slash yields an
  // empty segment; for example, a memory slug ending in "a/" fails as segment 2, "empty".
  std::size_t number = 1;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (auto problem = segment_problem(segment))
      return fail(EngramError::invalid_slug(
          fmt::format("segment {} ({}): {}", number, nostr::quoted(segment), *problem)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    ++number;
  }
  return {};
}

// A slug that is neither the core slug nor already prefixed gets `MEMORY_PREFIX` put in front of
// it. The whole result is then validated, so normalizing never lets an invalid slug through.
EngramResult<std::string> normalize_slug(std::string_view slug) {
  std::string out = (slug == CORE_SLUG || slug.starts_with(MEMORY_PREFIX)) ? std::string(slug)
                                                                          : std::string(MEMORY_PREFIX) + std::string(slug);
  if (auto ok = validate_slug(out); !ok) return std::unexpected(ok.error());
  return out;
}

EngramResult<ConversationKey> conversation_key(const nostr::SecretKey& secret, const nostr::PublicKey& peer) {
  auto key = nostr::nip44::conversation_key(secret, peer);
  // A key failure is reported as an encrypt failure, because `build_event` is this function's
  // caller.
  if (!key) return fail(EngramError::encrypt_failed(key.error().message));
  return *key;
}

// HMAC-SHA256 over the label, one zero byte and the slug. The zero byte keeps the label and the
// slug apart. The 32-byte tag is written as 64 hex characters, the length `validate_and_decrypt`
// requires. The same key and slug always give the same d tag.
std::string d_tag(const ConversationKey& key, std::string_view slug) {
  std::vector<std::uint8_t> data;
  data.reserve(D_TAG_LABEL.size() + 1 + slug.size());
  data.insert(data.end(), D_TAG_LABEL.begin(), D_TAG_LABEL.end());
  data.push_back(0);
  data.insert(data.end(), slug.begin(), slug.end());
  return nostr::to_hex(nostr::hmac_sha256(key, data));
}

// This keeps timestamps strictly rising for one writer. With previous 100, a now of 90 gives 101
// and a now of 200 gives 200. A previous value of INT64_MAX stays at the maximum instead of
// overflowing.
std::int64_t monotonic_created_at(std::int64_t now, std::optional<std::int64_t> previous) {
  if (!previous) return now;
  const std::int64_t next =
      *previous == std::numeric_limits<std::int64_t>::max() ? *previous : *previous + 1;
  return std::max(now, next);
}

EngramResult<nostr::Event> build_event(const nostr::Keys& agent, const nostr::PublicKey& owner, const Body& body,
                                       std::int64_t created_at, nostr::Rng& rng) {
  std::string json = body.to_json_bytes();
  // The limit applies to the serialized JSON before encryption, and the error reports its byte
  // size.
  if (json.size() > MAX_BODY_BYTES) return fail(EngramError::body_too_large(json.size()));
  auto key = conversation_key(agent.secret_key(), owner);
  if (!key) return std::unexpected(key.error());
  auto content = nostr::nip44::encrypt(*key, json, rng);
  // The wipe comes before the result is checked, so the plaintext copy is cleared on both the
  // success and the failure path.
  nostr::secure_wipe(json.data(), json.size());
  if (!content) return fail(EngramError::encrypt_failed(content.error().message));
  nostr::UnsignedEvent draft;
  draft.kind = KIND_ENGRAM;
  draft.tags = {nostr::Tag{"d", d_tag(*key, body.slug())}, nostr::Tag{"p", owner.to_hex()}};
  draft.content = std::move(*content);
  // An agent that is its own owner keeps its p tag: the event always
  // carries exactly these two tags.
  draft.allow_self_tag = true;
  return nostr::sign_event(draft, agent, created_at, rng);
}

EngramResult<Body> validate_and_decrypt(const nostr::Event& event, const nostr::PublicKey& expected_agent,
                                        const nostr::PublicKey& expected_owner,
                                        const nostr::SecretKey& reader_secret,
                                        const nostr::PublicKey& other_party) {
  // The cheap envelope checks all come before any crypto, so an event that fails both kinds of
  // check reports the envelope error.
  if (event.kind != KIND_ENGRAM)
    return fail(EngramError::invalid_envelope(fmt::format("wrong kind: {}", event.kind)));
  if (event.pubkey != expected_agent) return fail(EngramError::invalid_envelope("pubkey != expected_agent"));
  auto d = single_tag(event, "d", "missing d tag", "multiple d tags");
  if (!d) return std::unexpected(d.error());
  if (!is_lower_hex64(*d)) return fail(EngramError::invalid_envelope("d tag must be 64 lowercase hex chars"));
  auto p = single_tag(event, "p", "missing p tag", "multiple p tags");
  if (!p) return std::unexpected(p.error());
  // The p tag is compared after lowercasing, so upper-case hex is accepted here, while the d tag
  // must already be lower case.
  if (nostr::ascii_lower(*p) != expected_owner.to_hex())
    return fail(EngramError::invalid_envelope("p tag != expected_owner"));

  // The reader passes its own secret and the other side's public key. NIP-44 conversation keys are
  // symmetric, so the agent and the owner derive the same key.
  auto key = nostr::nip44::conversation_key(reader_secret, other_party);
  if (!key) return fail(EngramError::decrypt_failed());
  auto plaintext = nostr::nip44::decrypt(*key, event.content);
  if (!plaintext) return fail(EngramError::decrypt_failed());
  auto body = Body::from_json_bytes(*plaintext);
  // The decrypted plaintext is wiped before the parse result is checked, so it is cleared on both
  // outcomes.
  nostr::secure_wipe(plaintext->data(), plaintext->size());
  if (!body) return std::unexpected(body.error());
  // The slug inside the ciphertext must produce the public d tag again. This ties the encrypted
  // body to the address the event claims.
  if (d_tag(*key, body->slug()) != *d)
    return fail(EngramError::invalid_envelope("body slug does not re-derive to d tag"));
  return body;
}

}  // namespace tessary_pruv_core::engram
