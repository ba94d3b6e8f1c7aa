/*
 * Formats and parses the small text forms the library shares. It makes random version-4 UUIDs from
 * an Rng and normalizes UUIDs from several spellings to lowercase 8-4-4-4-12 form. It also writes
 * RFC 3339 UTC timestamps from Unix seconds, using a floor-divided day count so negative times
 * work. Finally it builds a double-quoted display form of arbitrary bytes by walking them with a
 * private UTF-8 decoder. The functions share no state.
 */
#include "nostr/util.hpp"

#include <cstdio>

#include "nostr/hex.hpp"

namespace nostr {

std::string uuid_v4(Rng& rng) {
  std::array<std::uint8_t, 16> b{};
  rng.fill(b);
  // Sets the version nibble and the two variant bits over random bytes, so sixteen 0xff bytes give
  // ffffffff-ffff-4fff-bfff-ffffffffffff.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::optional<std::string> parse_uuid(std::string_view text) {
  // The URN prefix is 9 characters and the braces are 2, so only 45- or 38-character text around a
  // 36-character body is unwrapped; anything else falls through to the length check below.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      // A hyphen must sit at exactly offsets 8, 13, 18 and 23, and nowhere else.
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  if (!is_hex(digits)) return std::nullopt;
  // Lowercasing comes after the hex check, so the result is canonical whatever case came in.
  digits = ascii_lower(digits);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

std::string rfc3339_utc(std::int64_t unix_seconds) {
  // Days to civil date (proleptic Gregorian), valid over the whole range.
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // Integer division truncates toward zero, so a negative time borrows a day: -1 gives days -1 and
  // secs 86399, which prints as 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Adding 719468 days moves the origin to 0000-03-01 so that leap days fall at the end of a year;
  // an era is 400 years of 146097 days. For 0 this gives era 4, doe 135080, yoe 369, doy 306, mp
  // 10, day 1 and month 1, and January lifts the year from 1969 to 1970.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[64];
  // Years outside 0..9999 carry a sign and at least four digits.
  const char* year_format = (year >= 0 && year <= 9999) ? "%04lld" : "%+05lld";
  int n = std::snprintf(buf, sizeof buf, year_format, static_cast<long long>(year));
  std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3f);
  }
  // Rejects overlong encodings, values above U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}
}  // namespace

std::string quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    std::uint32_t cp = 0;
    std::size_t len = utf8_sequence(value, i, cp);
    if (len == 0) {
      out.append("\xef\xbf\xbd");  // a byte that is not UTF-8 shows as U+FFFD
      // Only the bad byte is replaced; the byte after it is examined afresh.
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case 0: out.append("\\0"); break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out.append(buf);
        } else {
          out.append(value.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace nostr
