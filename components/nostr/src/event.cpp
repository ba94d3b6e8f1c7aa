/*
 * Writes the NIP-01 id serialization and the wire object for events, and signs and verifies
 * events. serialize_into writes the compact array whose SHA-256 is the event id. It shares the
 * string, integer and tag writers with Event::to_json, so both emit the same bytes for tags and
 * content. sign_event filters the tags, hashes the result and then signs the id; verify repeats
 * the hash before checking the signature.
 */
#include "nostr/event.hpp"

#include <chrono>

#include "json_writer.hpp"
#include "nostr/event_json.hpp"
#include "nostr/hex.hpp"

namespace nostr {

using detail::append_int;
using detail::append_json_string;
using detail::append_tags;

namespace {
// Grows the string once, then fills two lowercase digits per byte in place, high nibble first.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[at + 2 * i] = digits[bytes[i] >> 4];
    out[at + 2 * i + 1] = digits[bytes[i] & 15];
  }
}

void serialize_into(std::string& out, const PublicKey& pubkey, std::int64_t created_at,
                    std::uint16_t kind, const std::vector<Tag>& tags, std::string_view content) {
  // An estimate only: 96 leaves room for the brackets, the 64 key digits and both integers, and an
  // extra eighth of content allows for escapes; growing past it is still correct.
  out.reserve(out.size() + 96 + detail::estimate_tags_size(tags) + content.size() + content.size() / 8);
  out.append("[0,\"");
  append_hex(out, pubkey.bytes());
  out.append("\",");
  append_int(out, created_at);
  out.push_back(',');
  append_int(out, kind);
  out.push_back(',');
  append_tags(out, tags);
  out.push_back(',');
  append_json_string(out, content);
  out.push_back(']');
}
}  // namespace

std::string serialize_for_id(const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind,
                             const std::vector<Tag>& tags, std::string_view content) {
  std::string out;
  serialize_into(out, pubkey, created_at, kind, tags, content);
  return out;
}

EventId compute_event_id(const PublicKey& pubkey, std::int64_t created_at, std::uint16_t kind,
                         const std::vector<Tag>& tags, std::string_view content) {
  std::string text;
  serialize_into(text, pubkey, created_at, kind, tags, content);
  return sha256(text);
}

std::string Event::id_hex() const { return nostr::to_hex(id); }

std::string Event::to_json() const {
  std::string out;
  out.reserve(300 + detail::estimate_tags_size(tags) + content.size() + content.size() / 8);
  out.append("{\"id\":\"");
  append_hex(out, id);
  out.append("\",\"pubkey\":\"");
  append_hex(out, pubkey.bytes());
  out.append("\",\"created_at\":");
  append_int(out, created_at);
  out.append(",\"kind\":");
  append_int(out, kind);
  out.append(",\"tags\":");
  append_tags(out, tags);
  out.append(",\"content\":");
  append_json_string(out, content);
  out.append(",\"sig\":\"");
  append_hex(out, sig);
  out.append("\"}");
  return out;
}

bool Event::verify() const {
  EventId computed = compute_event_id(pubkey, created_at, kind, tags, content);
  // A mismatched id fails before the costlier signature check, which then runs over the stored id,
  // now known to equal the recomputed one.
  if (computed != id) return false;
  return verify_schnorr(pubkey, id, sig);
}

Event sign_event(const UnsignedEvent& unsigned_event, const Keys& keys, std::int64_t created_at,
                 Rng& rng) {
  Event event;
  event.pubkey = keys.public_key();
  event.created_at = created_at;
  event.kind = unsigned_event.kind;
  event.content = unsigned_event.content;
  if (unsigned_event.allow_self_tag) {
    event.tags = unsigned_event.tags;
  } else {
    // A `p` tag naming the signer is dropped (a mention of oneself, an own
    // contact-list entry); the comparison is with the lowercase hex form.
    const std::string self = event.pubkey.to_hex();
    event.tags.reserve(unsigned_event.tags.size());
    for (const auto& tag : unsigned_event.tags) {
      // value() is empty for a one-element tag, so such a `p` tag is kept; a tag holding the key
      // in uppercase hex does not match and is kept too.
      if (tag.name() == "p" && tag.value() == std::string_view(self)) continue;
      event.tags.push_back(tag);
    }
  }
  // The id is computed after filtering, so it covers exactly the tags that are sent.
  event.id = compute_event_id(event.pubkey, event.created_at, event.kind, event.tags, event.content);
  event.sig = keys.sign_schnorr(event.id, rng);
  return event;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace nostr
