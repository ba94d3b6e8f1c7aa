/*
 * Implements bech32 and the NIP-19 entities built on it: npub, nsec and note carry 32 bytes
 * directly, while nevent, nprofile and naddr carry type-length-value entries. Encoding regroups
 * bytes into 5-bit words, appends six checksum words computed by polymod over the expanded prefix
 * and the words, and maps each word through kCharset. bech32_decode reverses this after checks on
 * length, characters, case, checksum and padding, wiping its intermediate buffers. decode then
 * dispatches on the prefix, validating keys through PublicKey::from_bytes and
 * SecretKey::from_bytes. decode_uri strips the nostr: scheme and refuses secret keys.
 */
#include "nostr/nip19.hpp"

#include <cstring>

#include "nostr/hex.hpp"

namespace nostr::nip19 {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// Long enough for TLV entities carrying several relay URLs, short enough to
// bound the work on hostile input.
constexpr std::size_t kMaxLength = 5000;

// The table is built once and maps each kCharset character to its index, and everything else to
// -1. Uppercase letters map to -1 too, so callers must lowercase first, as bech32_decode does.
// Bytes of 128 or more never index the table.
int charset_value(char c) {
  static const auto table = [] {
    std::array<std::int8_t, 128> t{};
    t.fill(-1);
    for (int i = 0; i < 32; ++i) t[static_cast<unsigned char>(kCharset[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  auto u = static_cast<unsigned char>(c);
  return u < 128 ? table[u] : -1;
}

// Folds the words into the checksum state, starting at 1. A valid string run through it in full,
// checksum included, gives exactly 1.
std::uint32_t polymod(std::span<const std::uint8_t> values, std::uint32_t chk = 1) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                           0x2a1462b3};
  for (std::uint8_t v : values) {
    // The top five bits of the 30-bit state shift out, and each set bit among them XORs in its
    // generator.
    std::uint8_t top = static_cast<std::uint8_t>(chk >> 25);
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Example: "npub" expands to the high bits 3,3,3,3, then 0, then the low bits 14,16,21,2.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

// Regroups bits; `pad` for encoding. Decoding refuses leftover non-zero bits
// and more than four bits of padding.
bool convert_bits(std::span<const std::uint8_t> in, int from, int to, bool pad,
                  std::vector<std::uint8_t>& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t maxv = (1u << to) - 1;
  for (std::uint8_t value : in) {
    // Input wider than the from-bit group is refused, for example a 5-bit word of 32 or more.
    if ((value >> from) != 0) return false;
    acc = (acc << from) | value;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  // Encoding 32 bytes (256 bits) gives 51 full words and 1 leftover bit, which is shifted up into
  // a 52nd word.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return false;
  }
  return true;
}

std::unexpected<Error> bad(std::string message) {
  return fail(ErrorCode::InvalidBech32, std::move(message));
}

// TLV reading: type, length, value, repeated.
struct TlvEntry {
  std::uint8_t type;
  std::span<const std::uint8_t> value;
};

// Each value is a span into data, so entries stay valid only while data lives. A zero-length value
// is accepted, and a lone trailing byte is rejected.
Result<std::vector<TlvEntry>> parse_tlv(std::span<const std::uint8_t> data) {
  std::vector<TlvEntry> out;
  std::size_t i = 0;
  while (i < data.size()) {
    if (data.size() - i < 2) return bad("truncated TLV entry");
    std::uint8_t type = data[i];
    std::size_t len = data[i + 1];
    i += 2;
    if (data.size() - i < len) return bad("TLV value runs past the end");
    out.push_back({type, data.subspan(i, len)});
    i += len;
  }
  return out;
}

void put_tlv(std::vector<std::uint8_t>& out, std::uint8_t type, std::span<const std::uint8_t> value) {
  // A TLV length is one byte; longer values (absurd relay URLs) are cut.
  std::size_t len = std::min<std::size_t>(value.size(), 255);
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(len));
}

void put_tlv(std::vector<std::uint8_t>& out, std::uint8_t type, std::string_view value) {
  put_tlv(out, type,
          std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

// Big-endian, for example 30023 gives 00 00 75 47.
std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::string as_string(std::span<const std::uint8_t> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> words;
  words.reserve(data.size() * 8 / 5 + 1);
  convert_bits(data, 8, 5, true, words);
  auto values = hrp_expand(hrp);
  values.insert(values.end(), words.begin(), words.end());
  // Six zero words hold the checksum's place. XOR with 1 makes polymod over the finished string
  // come out as 1, which is what bech32_decode tests.
  values.insert(values.end(), 6, 0);
  std::uint32_t mod = polymod(values) ^ 1;
  std::string out;
  out.reserve(hrp.size() + 1 + words.size() + 6);
  out.append(hrp);
  out.push_back('1');
  for (std::uint8_t w : words) out.push_back(kCharset[w]);
  // The 30 checksum bits are read out high group first, five bits per character.
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

Result<Bech32Data> bech32_decode(std::string_view text) {
  // The length bound is checked before any allocation.
  if (text.size() > kMaxLength) return bad("bech32 text is too long");
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Only printable ASCII other than space is accepted.
    if (u < 33 || u > 126) return bad("invalid character in bech32 text");
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return bad("mixed case in bech32 text");
  std::string lowered = ascii_lower(text);
  // The prefix may itself contain '1', so the separator is the last one.
  auto sep = lowered.rfind('1');
  if (sep == std::string::npos || sep == 0) return bad("missing bech32 prefix");
  // At least six characters must follow the separator for the checksum; the data part itself may
  // be empty.
  if (lowered.size() - sep - 1 < 6) return bad("bech32 checksum too short");
  std::string hrp = lowered.substr(0, sep);
  std::vector<std::uint8_t> values = hrp_expand(hrp);
  std::vector<std::uint8_t> words;
  words.reserve(lowered.size() - sep - 1);
  for (std::size_t i = sep + 1; i < lowered.size(); ++i) {
    int v = charset_value(lowered[i]);
    if (v < 0) return bad("invalid bech32 character");
    words.push_back(static_cast<std::uint8_t>(v));
  }
  values.insert(values.end(), words.begin(), words.end());
  if (polymod(values) != 1) return bad("bech32 checksum mismatch");
  // The checksum words are dropped before regrouping into bytes.
  words.resize(words.size() - 6);
  Bech32Data out;
  out.hrp = std::move(hrp);
  // The result is kept so that the wipes below run whether or not the padding is valid.
  bool padding_ok = convert_bits(words, 5, 8, false, out.data);
  // The text may carry a secret key: leave no copies behind.
  secure_wipe(lowered.data(), lowered.size());
  secure_wipe(words.data(), words.size());
  secure_wipe(values.data(), values.size());
  if (!padding_ok) {
    secure_wipe(out.data.data(), out.data.size());
    return bad("invalid bech32 padding");
  }
  return out;
}

std::string encode_note(const EventId& id) { return bech32_encode("note", id); }

std::string encode_nevent(const EventPointer& pointer) {
  std::vector<std::uint8_t> tlv;
  put_tlv(tlv, 0, pointer.id);
  for (const auto& relay : pointer.relays) put_tlv(tlv, 1, relay);
  if (pointer.author) put_tlv(tlv, 2, pointer.author->bytes());
  if (pointer.kind) put_tlv(tlv, 3, be32(*pointer.kind));
  return bech32_encode("nevent", tlv);
}

std::string encode_nprofile(const ProfilePointer& pointer) {
  std::vector<std::uint8_t> tlv;
  put_tlv(tlv, 0, pointer.pubkey.bytes());
  for (const auto& relay : pointer.relays) put_tlv(tlv, 1, relay);
  return bech32_encode("nprofile", tlv);
}

std::string encode_naddr(const AddressPointer& pointer) {
  std::vector<std::uint8_t> tlv;
  put_tlv(tlv, 0, pointer.identifier);
  for (const auto& relay : pointer.relays) put_tlv(tlv, 1, relay);
  put_tlv(tlv, 2, pointer.pubkey.bytes());
  put_tlv(tlv, 3, be32(pointer.kind));
  return bech32_encode("naddr", tlv);
}

Result<Entity> decode(std::string_view text) {
  auto decoded = bech32_decode(text);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string& hrp = decoded->hrp;
  std::vector<std::uint8_t>& data = decoded->data;

  if (hrp == "npub") {
    if (data.size() != 32) return fail(ErrorCode::InvalidLength, "npub must hold 32 bytes");
    auto key = PublicKey::from_bytes(data);
    if (!key) return std::unexpected(key.error());
    return Entity{*key};
  }
  if (hrp == "nsec") {
    // Starts as the length error so that each path reaches the one wipe of the decoded bytes.
    Result<Entity> out = fail(ErrorCode::InvalidLength, "nsec must hold 32 bytes");
    if (data.size() == 32) {
      auto key = SecretKey::from_bytes(data);
      out = key ? Result<Entity>(Entity{*key}) : std::unexpected(key.error());
    }
    secure_wipe(data.data(), data.size());
    return out;
  }
  if (hrp == "note") {
    if (data.size() != 32) return fail(ErrorCode::InvalidLength, "note must hold 32 bytes");
    EventId id{};
    std::memcpy(id.data(), data.data(), 32);
    return Entity{id};
  }
  // Only the three TLV prefixes get past this point.
  if (hrp != "nevent" && hrp != "nprofile" && hrp != "naddr")
    return bad("unknown bech32 prefix \"" + hrp + "\"");

  auto entries = parse_tlv(data);
  if (!entries) return std::unexpected(entries.error());
  const TlvEntry* special = nullptr;
  const TlvEntry* author = nullptr;
  const TlvEntry* kind = nullptr;
  std::vector<std::string> relays;
  // For types 0, 2 and 3 the first entry wins and later duplicates are ignored. Every type 1 entry
  // is kept, in order. The pointers refer into *entries, which lives until return.
  for (const auto& e : *entries) {
    switch (e.type) {
      case 0:
        if (special == nullptr) special = &e;
        break;
      case 1:
        relays.push_back(as_string(e.value));
        break;
      case 2:
        if (author == nullptr) author = &e;
        break;
      case 3:
        if (kind == nullptr) kind = &e;
        break;
      default:
        break;  // unknown entries are skipped, as the format asks
    }
  }
  // Entry 0 is required by all three prefixes, but its meaning differs: an event id, a public key,
  // or an naddr identifier, which may have any length, even zero.
  if (special == nullptr) return bad("missing TLV entry 0 in " + hrp);
  auto read_author = [&](const TlvEntry& e) -> Result<PublicKey> {
    if (e.value.size() != 32) return bad("TLV author must be 32 bytes");
    return PublicKey::from_bytes(e.value);
  };
  auto read_kind = [&](const TlvEntry& e) -> Result<std::uint32_t> {
    if (e.value.size() != 4) return bad("TLV kind must be 4 bytes");
    // The inverse of be32.
    return std::uint32_t{e.value[0]} << 24 | std::uint32_t{e.value[1]} << 16 |
           std::uint32_t{e.value[2]} << 8 | std::uint32_t{e.value[3]};
  };

  if (hrp == "nevent") {
    if (special->value.size() != 32) return bad("TLV event id must be 32 bytes");
    EventPointer p;
    std::memcpy(p.id.data(), special->value.data(), 32);
    p.relays = std::move(relays);
    // Author and kind are optional in nevent, but if present they must be well formed.
    if (author) {
      auto a = read_author(*author);
      if (!a) return std::unexpected(a.error());
      p.author = *a;
    }
    if (kind) {
      auto k = read_kind(*kind);
      if (!k) return std::unexpected(k.error());
      p.kind = *k;
    }
    return Entity{std::move(p)};
  }
  if (hrp == "nprofile") {
    if (special->value.size() != 32) return bad("TLV public key must be 32 bytes");
    auto key = PublicKey::from_bytes(special->value);
    if (!key) return std::unexpected(key.error());
    ProfilePointer p;
    p.pubkey = *key;
    p.relays = std::move(relays);
    return Entity{std::move(p)};
  }
  // naddr
  if (author == nullptr) return bad("missing TLV author in naddr");
  if (kind == nullptr) return bad("missing TLV kind in naddr");
  AddressPointer p;
  p.identifier = as_string(special->value);
  auto a = read_author(*author);
  if (!a) return std::unexpected(a.error());
  p.pubkey = *a;
  auto k = read_kind(*kind);
  if (!k) return std::unexpected(k.error());
  p.kind = *k;
  p.relays = std::move(relays);
  return Entity{std::move(p)};
}

// The text is not checked to be valid bech32.
std::string to_uri(std::string_view bech32) { return "nostr:" + std::string(bech32); }

Result<Entity> decode_uri(std::string_view uri) {
  constexpr std::string_view scheme = "nostr:";
  if (!uri.starts_with(scheme)) return bad("not a nostr: URI");
  auto entity = decode(uri.substr(scheme.size()));
  if (!entity) return entity;
  // The entity has already been fully decoded, secret key included, when it is refused here.
  if (std::holds_alternative<SecretKey>(*entity))
    return bad("secret keys are not allowed in nostr: URIs");
  return entity;
}

}  // namespace nostr::nip19
