/*
 * Encodes and strictly decodes base64, in the standard alphabet with padding and in the URL-safe
 * alphabet without it. Each public function picks an alphabet and a padding mode and goes through
 * one shared encoder and one shared decoder. encoded_size fixes the output length in advance so
 * that encode_into can write every character into storage that is already sized. Each decoder
 * builds its reverse table once, on first use, in a function-local static.
 */
#include "nostr/base64.hpp"

#include <array>

namespace nostr {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Four characters per whole group of three bytes; a leftover of 1 or 2 bytes needs 2 or 3
// characters, or 4 with padding. Example: 5 bytes give 4 + 3 = 7 characters unpadded or 8 padded.
std::size_t encoded_size(std::size_t n, bool pad) {
  const std::size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
}

// Each group of three bytes is read before its characters are written.
void encode_into(std::span<const std::uint8_t> data, const char* alphabet, bool pad, char* o) {
  const std::size_t full = data.size() / 3;
  const std::size_t rest = data.size() - full * 3;
  const std::uint8_t* in = data.data();
  for (std::size_t i = 0; i < full; ++i, in += 3, o += 4) {
    std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  // A lone trailing byte yields two characters, and the low four bits of the second are zero,
  // which decode requires on the way back.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[0]} << 16;
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8;
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    if (pad) o[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Every character is written by encode_into: no zero fill first. (The
  // size is taken from here: this standard library hands the callback the
  // capacity, not the size asked for.)
  const std::size_t size = encoded_size(data.size(), pad);
  out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  encode_into(data, alphabet, pad, out.data());
  return out;
}

std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  // -1 marks every byte outside the alphabet, '=' included, so a stray '=' fails like any other
  // foreign character.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

// Strict decoding: only alphabet characters, padding exactly as the encoder
// writes it (when `padded`), and zero bits after the last byte.
Result<std::vector<std::uint8_t>> decode(std::string_view text, const std::array<std::int8_t, 256>& table,
                                         bool padded) {
  auto bad = [](const char* why) { return fail(ErrorCode::InvalidBase64, why); };
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return bad("base64 length is not a multiple of 4");
    // At most two trailing '=' are stripped; any '=' left elsewhere has no table entry and fails
    // the character check.
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  // One leftover character cannot hold a whole byte. Example: 5 unpadded characters give 5 % 4 ==
  // 1 and are refused; 6 give one quad plus a 2-character tail that decodes to 1 byte.
  if (data_len % 4 == 1) return bad("invalid base64 length");
  const std::size_t quads = data_len / 4;
  const std::size_t tail = data_len % 4;  // 0, 2 or 3 characters
  std::vector<std::uint8_t> out(quads * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  for (std::size_t q = 0; q < quads; ++q, in += 4, o += 3) {
    int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    // The OR of the four lookups is negative exactly when one of them is -1, so a single test
    // covers all four.
    if ((a | b | c | d) < 0) return bad("invalid base64 character");
    std::uint32_t v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (tail != 0) {
    // With a two-character tail c stays 0, so only twelve bits are filled and one byte is taken
    // from them.
    int a = table[in[0]], b = table[in[1]], c = tail == 3 ? table[in[2]] : 0;
    if ((a | b | c) < 0) return bad("invalid base64 character");
    std::uint32_t v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    // The bits below the last whole byte must be zero.
    if ((tail == 2 && (v & 0xffff) != 0) || (tail == 3 && (v & 0xff) != 0))
      return bad("non-zero trailing bits in base64");
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (tail == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStd, true); }
std::size_t base64_encoded_size(std::size_t n) { return encoded_size(n, true); }
void base64_encode_to(std::span<const std::uint8_t> data, char* out) { encode_into(data, kStd, true, out); }
std::string base64_encode(std::string_view data) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Built once on the first call; the URL-safe decoder keeps its own table because its last two
  // characters differ.
  static const auto table = make_table(kStd);
  return decode(text, table, true);
}

std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, kUrl, false); }
std::string base64url_encode(std::string_view data) {
  return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  static const auto table = make_table(kUrl);
  return decode(text, table, false);
}

}  // namespace nostr
