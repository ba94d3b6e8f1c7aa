// Media names, URLs, type detection, limits and the blob descriptor.
#include <gtest/gtest.h>

#include "tessary_pruv_cli/media.hpp"

namespace tessary_pruv_cli {
namespace {

// kHash is 64 lowercase hex characters, the only form is_lower_hex_sha256 accepts below. The
// invalid cases are built from it by dropping a character, swapping in an uppercase first
// character or adding one more.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The relay origin (scheme, host and port 3000) that a full media URL must match before it is
// accepted.
const std::string kRelay = "http://relay.example:3000";

// Turns success and failure into one string so the tables can compare both. A failure must be of
// kind User and comes back as "ERR " plus its message.
std::string url_or_error(std::string_view base, std::string_view input) {
  auto r = media_url_from_input(base, input);
  if (r) return *r;
  EXPECT_EQ(r.error().kind(), CliError::Kind::User);
  return "ERR " + r.error().message();
}

// As the cases show, a safe segment is the bare digest, the digest plus one dot and 1 to 8
// lowercase alphanumerics (".a1b2c3d4" passes, the 9-character ".abcdefghi" fails), or the exact
// suffix ".thumb.jpg". An empty extension, uppercase, a second dot and "thumb" with any other
// extension are all refused.
TEST(MediaNames, SafeSegments) {
  struct Case {
    std::string text;
    bool safe;
  } cases[] = {
      {kHash, true},
      {kHash + ".png", true},
      {kHash + ".a1b2c3d4", true},
      {kHash + ".thumb.jpg", true},
      {kHash + ".", false},
      {kHash + ".PNG", false},
      {kHash + ".abcdefghi", false},
      {kHash + ".thumb.png", false},
      {kHash + ".a.b", false},
      {kHash + "..png", false},
      {kHash + ".thumb.jpg.x", false},
      {kHash.substr(1), false},
      {"A" + kHash.substr(1), false},
      {"", false},
      {"..", false},
  };
  // Streaming c.text names the failing row, because a table failure otherwise shows only the
  // booleans.
  for (const auto& c : cases) EXPECT_EQ(is_safe_media_path_segment(c.text), c.safe) << c.text;
  EXPECT_TRUE(is_lower_hex_sha256(kHash));
  // A 65th character fails, so the length must be exactly 64.
  EXPECT_FALSE(is_lower_hex_sha256(kHash + "0"));
}

// The accepted rows show the rules. Trailing slashes on the base are dropped. Whitespace around a
// bare name is trimmed, including the non-ASCII byte sequences in the fifth row. A doubled
// "/media/" prefix collapses, and a query string is kept. Origins compare with default ports and
// host case ignored, while the output keeps the input's own text. The error rows show that the
// scheme is matched case-sensitively and that a different port, scheme or host is refused.
TEST(MediaNames, UrlFromInput) {
  struct Case {
    std::string base, input, expected;
  } cases[] = {
      {kRelay, kHash, kRelay + "/media/" + kHash},
      {kRelay + "//", "  " + kHash + ".png\n", kRelay + "/media/" + kHash + ".png"},
      {kRelay, "/media/" + kHash, kRelay + "/media/" + kHash},
      {kRelay, "/media//media/" + kHash, kRelay + "/media/" + kHash},
      {kRelay, "\xe3\x80\x80" + kHash + "\xc2\xa0", kRelay + "/media/" + kHash},
      {kRelay, kHash + ".thumb.jpg", kRelay + "/media/" + kHash + ".thumb.jpg"},
      {kRelay, kRelay + "/media/" + kHash + "?x=1", kRelay + "/media/" + kHash + "?x=1"},
      {"https://relay.example", "https://relay.example:443/media/" + kHash,
       "https://relay.example:443/media/" + kHash},
      {"http://RELAY.example:80", "http://relay.example/media/" + kHash, "http://relay.example/media/" + kHash},
      {kRelay, "ABC" + kHash.substr(3), "ERR media input must be sha256, sha256.ext, or sha256.thumb.jpg"},
      {kRelay, "/media/", "ERR media input must be a URL or sha256[.ext]"},
      {kRelay, "  ", "ERR media input must be a URL or sha256[.ext]"},
      {kRelay, "ftp://relay.example/media/" + kHash, "ERR media URL must use http:// or https://"},
      {kRelay, "HTTPS://relay.example/media/" + kHash, "ERR media URL must use http:// or https://"},
      {kRelay, "http://relay.example:3000/files/" + kHash, "ERR media URL must point at a /media/ path"},
      {kRelay, "http://relay.example:3000/media/" + kHash + "/x",
       "ERR media path must be sha256, sha256.ext, or sha256.thumb.jpg"},
      {kRelay, "http://relay.example:3001/media/" + kHash, "ERR refusing to sign media GET for a non-relay origin"},
      {kRelay, "https://relay.example:3000/media/" + kHash,
       "ERR refusing to sign media GET for a non-relay origin"},
      {kRelay, "http://other.example:3000/media/" + kHash, "ERR refusing to sign media GET for a non-relay origin"},
  };
  // Streaming the input into the failure message identifies the row, since several rows expect the
  // same error.
  for (const auto& c : cases) EXPECT_EQ(url_or_error(c.base, c.input), c.expected) << c.input;
  // Only the prefix is checked: the text after it comes from the URL parser.
  EXPECT_TRUE(url_or_error(kRelay, "http://[::1/media/x").starts_with("ERR invalid media URL: "));
  // The relay base is validated as well, so a bad base fails even when the media URL itself is
  // well formed.
  EXPECT_TRUE(url_or_error("not a url", "http://relay.example/media/" + kHash).starts_with("ERR invalid relay URL: "));
}

TEST(MediaTypes, DetectedFromLeadingBytes) {
  using namespace std::string_literals;
  // Each row pairs leading bytes with the type they must yield. Anything not recognised, including
  // an empty buffer, a prefix too short for a full signature, or a RIFF or ftyp container with a
  // form other than the ones listed, falls back to application/octet-stream.
  struct Case {
    std::string bytes, type;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0"s, "video/mp4"},
      {"\0\0\0\x20" "ftypisom\0\0\x02\0"s, "video/mp4"},
      {"\0\0\0\x14" "ftypqt  "s, "application/octet-stream"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "application/octet-stream"},
      {"hello, world"s, "application/octet-stream"},
      {"%PDF-1.7"s, "application/octet-stream"},
      {""s, "application/octet-stream"},
      {"\x89PN"s, "application/octet-stream"},
  };
  // The type string is streamed because the fallback rows share one expected value, so the bytes
  // can't tell them apart.
  for (const auto& c : cases) EXPECT_EQ(detect_mime_type(c.bytes), c.type) << c.type;
  // The five types detect_mime_type can name, other than its fallback, are the ones accepted for
  // upload.
  for (auto t : {"image/png", "image/gif", "image/jpeg", "image/webp", "video/mp4"})
    EXPECT_TRUE(is_accepted_upload_type(t)) << t;
  // The fallback type, types never detected and the empty string are refused.
  for (auto t : {"application/octet-stream", "video/quicktime", "image/svg+xml", ""})
    EXPECT_FALSE(is_accepted_upload_type(t)) << t;
}

// The limits are 524288000 bytes (500 × 1048576) for video/mp4 and 52428800 bytes (50 × 1048576)
// for image/png. A size equal to the limit passes and one byte more fails, with a message giving
// both the actual size and the maximum.
TEST(MediaTypes, SizeLimitsAreInclusive) {
  EXPECT_TRUE(check_upload_size("video/mp4", 524288000));
  auto video = check_upload_size("video/mp4", 524288001);
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().kind(), CliError::Kind::User);
  EXPECT_EQ(video.error().message(), "file too large: 524288001 bytes (max 524288000)");
  EXPECT_TRUE(check_upload_size("image/png", 52428800));
  EXPECT_EQ(check_upload_size("image/png", 52428801).error().message(), "file too large: 52428801 bytes (max 52428800)");
}

TEST(BlobDescriptorJson, ReadAndWrite) {
  const std::string full =
      R"({"url":"http://r/media/x.png","sha256":"ab","size":12,"type":"image/png","uploaded":1700000000,)"
      R"("dim":"10x20","blurhash":"LKO2","thumb":"http://r/t","duration":12.5})";
  // The output of to_json matches the input byte for byte, which fixes the output key order: url,
  // sha256, size, type and uploaded, then dim, blurhash, thumb and duration when they are present.
  auto blob = BlobDescriptor::from_json(full);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->to_json(), full);
  EXPECT_EQ(blob->duration, 12.5);

  // This input has its keys in another order and an unknown "extra" key. Parsing ignores the
  // unknown key, to_json writes the canonical order, and absent optional fields are left out
  // rather than written as null.
  auto minimal = BlobDescriptor::from_json(
      R"({"extra":[1],"uploaded":5,"type":"video/mp4","size":0,"sha256":"s","url":"u"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->to_json(), R"({"url":"u","sha256":"s","size":0,"type":"video/mp4","uploaded":5})");
  // The pretty form puts each key on its own line with a two-space indent, a space after the colon
  // and no trailing newline.
  EXPECT_EQ(minimal->to_json_pretty(),
            "{\n  \"url\": \"u\",\n  \"sha256\": \"s\",\n  \"size\": 0,\n  \"type\": \"video/mp4\",\n  \"uploaded\": 5\n}");

  // The error texts show what is checked. Every required field must be present, size must be a
  // non-negative integer (not a float), url must be a string, duration must be a number, and the
  // top level must be an object.
  struct Bad {
    std::string json, error;
  } bad[] = {
      {R"({"url":"u","sha256":"s","size":1,"type":"t"})", "missing field `uploaded`"},
      {R"({"url":"u","sha256":"s","size":-1,"type":"t","uploaded":1})", "invalid type: negative integer, expected u64"},
      {R"({"url":"u","sha256":"s","size":1.5,"type":"t","uploaded":1})", "invalid type: floating point, expected u64"},
      {R"({"url":1,"sha256":"s","size":1,"type":"t","uploaded":1})", "invalid type: integer, expected a string"},
      {R"({"url":"u","sha256":"s","size":1,"type":"t","uploaded":1,"duration":"x"})",
       "invalid type: string, expected f64"},
      {R"(["u"])", "invalid type: sequence, expected struct BlobDescriptor"},
  };
  for (const auto& b : bad) {
    auto r = BlobDescriptor::from_json(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error);
  }
  // A repeated key is an error rather than last-one-wins. Only the prefix is compared.
  auto repeated = BlobDescriptor::from_json(R"({"url":"u","url":"v","sha256":"s","size":1,"type":"t","uploaded":1})");
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().starts_with("duplicate field")) << repeated.error();
}

TEST(BlobDescriptorJson, ImetaTag) {
  // The fields are given by position; the four nullopt values leave every optional field unset.
  BlobDescriptor blob{"http://r/media/h.png", "h", 42, "image/png", 1, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt};
  // The first five entries are always present in this order, each written as a key, a space and
  // the value.
  EXPECT_EQ(build_imeta_tag(blob),
            (std::vector<std::string>{"imeta", "url http://r/media/h.png", "m image/png", "x h", "size 42"}));
  blob.duration = 3;
  // A whole-number duration is written without a fractional part: 3 becomes "3", not "3.0".
  EXPECT_EQ(build_imeta_tag(blob).back(), "duration 3");
  blob.duration = 12.5;
  blob.dim = "640x480";
  blob.blurhash = "LKO2";
  blob.thumb = "http://r/t.jpg";
  // The optional entries come after size in a fixed order (dim, blurhash, thumb, duration),
  // whatever order they were assigned in.
  EXPECT_EQ(build_imeta_tag(blob),
            (std::vector<std::string>{"imeta", "url http://r/media/h.png", "m image/png", "x h", "size 42",
                                      "dim 640x480", "blurhash LKO2", "thumb http://r/t.jpg", "duration 12.5"}));
  blob.duration = 0.1;
  // The shortest decimal that round-trips is used, so 0.1 stays "0.1" rather than a long binary
  // expansion.
  EXPECT_EQ(build_imeta_tag(blob).back(), "duration 0.1");
  blob.duration = 1e21;
  // Large values are spelled out in full digits, never in exponent form: 1e21 gives a 1 followed
  // by 21 zeros.
  EXPECT_EQ(build_imeta_tag(blob).back(), "duration 1000000000000000000000");
}

}  // namespace
}  // namespace tessary_pruv_cli
