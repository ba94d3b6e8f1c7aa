/*
 * Tests the base64 codecs and the util helpers. The base64 checks cover RFC 4648 vectors in both
 * alphabets, encoding where the input overlaps the end of its own output buffer, and strict
 * rejection of malformed text. It also checks UUID generation and parsing, RFC 3339 formatting and
 * the quoted display form.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "nostr/base64.hpp"
#include "nostr/util.hpp"
#include "test_rng.hpp"

using namespace nostr;

namespace {
// Turns bytes into a string so decoded output can be compared with literals.
std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }
}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(text(*back), plain);
  }
  const std::uint8_t high[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64_encode(high), "+//+");
  // The URL form swaps + and / for - and _ and drops padding, so fo encodes as Zm8.
  EXPECT_EQ(base64url_encode(high), "-__-");
  EXPECT_EQ(base64url_encode(std::string_view("fo")), "Zm8");
  EXPECT_EQ(text(*base64url_decode("Zm8")), "fo");
  EXPECT_EQ(text(*base64url_decode("-__-")), "\xfb\xff\xfe");
}

TEST(Base64, EncodesInPlaceFromTheEndOfItsOwnBuffer) {
  // The bytes sit at the end of the buffer the encoding fills from its
  // start; every length class (0, 1 and 2 left over) must come out as the
  // ordinary encoding.
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // The buffer is exactly the encoded size and the n input bytes fill its tail, so output
    // written from the front catches up with input near the end. Running n below 40 covers each
    // remainder of n mod 3 many times.
    std::string buffer(nostr::base64_encoded_size(n), '?');
    if (n > 0) std::memcpy(buffer.data() + buffer.size() - n, bytes.data(), n);
    nostr::base64_encode_to(
        std::span(reinterpret_cast<const std::uint8_t*>(buffer.data() + buffer.size() - n), n), buffer.data());
    EXPECT_EQ(buffer, nostr::base64_encode(bytes)) << n;
  }
}

TEST(Base64, StrictDecoding) {
  // Each of these must fail with InvalidBase64: missing or extra padding, nonzero leftover bits
  // (Zh==, Zm9=), whitespace, URL-alphabet characters, and padding before the end.
  const char* bad_standard[] = {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "-__-",
                                "=Zg=", "Z===", "Zm=v"};
  for (const char* t : bad_standard) {
    auto r = base64_decode(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidBase64);
  }
  // The URL decoder refuses padding, a lone leftover character, nonzero leftover bits, the
  // standard alphabet and a trailing space.
  const char* bad_url[] = {"Zg==", "Z", "Zh", "+//+", "Zm8 "};
  for (const char* t : bad_url) EXPECT_FALSE(base64url_decode(t)) << t;
}

TEST(Util, UuidGenerationAndParsing) {
  FixedRng rng({0xff});
  // The expected value is the UUID of sixteen 0xff bytes with the version and variant bits
  // applied.
  EXPECT_EQ(uuid_v4(rng), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  auto random = uuid_v4();
  // Generated UUIDs are already canonical, so parsing returns them unchanged.
  EXPECT_EQ(parse_uuid(random), random);
  EXPECT_NE(random, uuid_v4());

  const std::string canon = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e"})
    EXPECT_EQ(parse_uuid(form), canon) << form;
  // All of these are refused: lengths off by one, a misplaced hyphen, a non-hex digit, an unpaired
  // brace, a leading space and a wrong separator.
  for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                          "0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "{0f8fad5b-d9cb-469f-a165-70867728950e", " 0f8fad5b-d9cb-469f-a165-70867728950e",
                          "0f8fad5b+d9cb-469f-a165-70867728950e"})
    EXPECT_EQ(parse_uuid(bad), std::nullopt) << bad;
}

TEST(Util, Rfc3339Utc) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(1767323045), "2026-01-02T03:04:05Z");
  // 2000 is a leap year because it is a multiple of 400; 253402300799 is the last second of year
  // 9999, the largest year printed with four digits and no sign.
  EXPECT_EQ(rfc3339_utc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339_utc(253402300799), "9999-12-31T23:59:59Z");
}

TEST(Util, QuotedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 'q'", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 'q'\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(nostr::quoted(in), want) << in;
}
