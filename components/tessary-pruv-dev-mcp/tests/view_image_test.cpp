/*
 * Tests the image-viewing tool. The tests cover byte-size formatting, data: URL decoding, format
 * sniffing and pixel limits in prepare, the choice of resize and output format, and the run entry
 * for local files, data URLs and relay media. prepare takes raw bytes and a maximum edge length,
 * and returns data, mime and a note, or an error string. run wraps prepare and answers with a
 * content array holding a text note and the base64 image. Fixture images are made with
 * ImageMagick's convert through magick, and the tests that need one skip when it is missing.
 */
#include "tessary_pruv_dev_mcp/view_image.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "helper_fixture.hpp"
#include "image_codec.hpp"
#include "nostr/base64.hpp"

namespace vi = tessary_pruv_dev_mcp::view_image;
namespace im = tessary_pruv_dev_mcp::image;
using devmcp_test::TempTree;

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes a fixture image with ImageMagick; the tests that need one skip
// without it.
bool magick(const std::string& args) { return std::system(("convert " + args + " 2>/dev/null").c_str()) == 0; }

}  // namespace

// Below 1024 bytes the value is shown in plain bytes. KiB are shown with one decimal and MiB with
// two: 1536 / 1024 = 1.5 KiB, and 3145728 / 1048576 = 3.00 MiB.
TEST(ViewImage, HumanBytes) {
  EXPECT_EQ(vi::human_bytes(1023), "1023 B");
  EXPECT_EQ(vi::human_bytes(1024), "1.0 KiB");
  EXPECT_EQ(vi::human_bytes(1536), "1.5 KiB");
  EXPECT_EQ(vi::human_bytes(1048576), "1.00 MiB");
  EXPECT_EQ(vi::human_bytes(3145728), "3.00 MiB");
}

TEST(ViewImage, DataUrls) {
  // The PNG signature followed by filler bytes. decode_data_url only decodes the payload, so no
  // real image is needed here.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const auto b64 = nostr::base64_encode(png);
  // The base64 marker matches in any case, parameters such as charset may come before it, and
  // whitespace around the payload is tolerated. The "data:" scheme itself must be lowercase.
  struct Case {
    std::string url;
    std::string error;  // empty: decodes to `png`
  } cases[] = {
      {"data:image/png;BASE64," + b64, ""},
      {"data:image/png;charset=x;base64,  " + b64 + " \n", ""},
      {"data:image/png," + b64, "data: URL must be base64-encoded (non-base64 / percent-encoded forms are not supported)"},
      {"data:text/plain;base64," + b64, "data: URL is not an image (got `text/plain`)"},
      {"data:;base64," + b64, "data: URL is not an image (got ``)"},
      {"data:image/png;base64", "malformed data: URL (no comma)"},
      {"data:", "malformed data: URL (no comma)"},
      {"DATA:image/png;base64," + b64, "not a data: URL"},
      {"data:image/png;base64,abc", "data: URL base64 decode failed: "},
  };
  for (const auto& c : cases) {
    auto r = vi::decode_data_url(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(*r, png);
    } else {
      ASSERT_FALSE(r) << c.url;
      // Only the start of each error is compared, because the base64 decoder's own message follows
      // it.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
  // One character over kMaxDataUrlChars is refused before any decoding, and the message reports
  // both the character count and the raw-byte limit.
  auto big = vi::decode_data_url("data:image/png;base64," + std::string(vi::kMaxDataUrlChars + 1, 'A'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "data: URL payload is 27962033 base64 chars (limit ~27962032 = 20971520 raw bytes)");
}

TEST(ViewImage, RefusesUnknownAndEmpty) {
  // Empty input is refused before format sniffing.
  EXPECT_EQ(vi::prepare("", 1568).error(), "empty image payload");
  EXPECT_EQ(vi::prepare("\xFF\xD8", 1568).error(), "unsupported image format (recognised: png, jpeg, gif, webp)");
  // A two-byte prefix and a "BM" header are both reported as unsupported.
  EXPECT_EQ(vi::prepare("BM not a png", 1568).error(), "unsupported image format (recognised: png, jpeg, gif, webp)");
  // A bare PNG signature is recognised, but it fails when the dimensions are read.
  EXPECT_TRUE(vi::prepare(std::string("\x89PNG\r\n\x1a\n", 8) + "xx", 1568).error().starts_with("image dimensions unreadable: "));
}

// The pixel count is taken from the header and checked before any decoding: 9000 × 8000 =
// 72000000, which exceeds the limit of 67108864.
TEST(ViewImage, HeaderPixelLimitBeforeDecoding) {
  // A JPEG header claiming 9000 x 8000 pixels, with no image data at all.
  std::string jpeg("\xFF\xD8\xFF\xC0\x00\x11\x08\x1F\x40\x23\x28\x03", 12);
  // Padding after the header fields, with no image data behind it.
  jpeg += std::string(9, '\0');
  auto r = vi::prepare(jpeg, 1568);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "image is 9000\xC3\x97" "8000 = 72000000 pixels (limit 67108864 pixels)");
}

TEST(InteropViewImage, PassThroughResizeAndAnimations) {
  TempTree t;
  const auto d = t.root();
  if (!magick("-size 1000x800 gradient:yellow-navy " + (d / "rgb.png").string())) GTEST_SKIP() << "no ImageMagick";
  ASSERT_TRUE(magick("-size 1000x800 xc:none -fill red -draw 'circle 500,400 500,100' " + (d / "rgba.png").string()));
  ASSERT_TRUE(magick("-size 3000x1000 gradient:red-blue -alpha set -channel A -evaluate set 50% " + (d / "wide.png").string()));
  ASSERT_TRUE(magick("-size 40x30 xc:green " + (d / "still.gif").string()));
  ASSERT_TRUE(magick("-delay 10 -size 40x30 xc:green xc:blue " + (d / "anim.gif").string()));
  ASSERT_TRUE(magick("-size 40x30 xc:green " + (d / "still.webp").string()));
  ASSERT_TRUE(magick("-delay 10 -size 40x30 xc:green xc:blue " + (d / "anim.webp").string()));

  // Small enough: sent as it is.
  const auto rgb = slurp(d / "rgb.png");
  // 1000×800 already fits within 1568, so the original bytes are returned unchanged in their own
  // format.
  auto r = vi::prepare(rgb, 1568);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->data == rgb);
  EXPECT_EQ(r->mime, "image/png");
  EXPECT_EQ(r->note, "1000\xC3\x97" "800, " + vi::human_bytes(rgb.size()));

  // Resized: JPEG without an alpha channel, PNG with one.
  r = vi::prepare(rgb, 512);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mime, "image/jpeg");
  EXPECT_EQ(r->note, "512\xC3\x97" "409, " + vi::human_bytes(r->data.size()) + " (resized from 1000\xC3\x97" "800)");
  // The rgba.png fixture has transparent areas, so its resized output stays PNG.
  r = vi::prepare(slurp(d / "rgba.png"), 512);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mime, "image/png");
  // The long edge is scaled to 1568, so 1000 × 1568 / 3000 = 522.67 becomes 522. The 50% alpha set
  // when the fixture was made keeps the output PNG.
  r = vi::prepare(slurp(d / "wide.png"), 1568);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->note.starts_with("1568\xC3\x97" "522, ")) << r->note;
  EXPECT_EQ(r->mime, "image/png");

  // Still GIF and WebP images within the limits are passed through byte for byte.
  for (const char* still : {"still.gif", "still.webp"}) {
    const auto bytes = slurp(d / still);
    r = vi::prepare(bytes, 1568);
    ASSERT_TRUE(r) << still << ": " << r.error();
    EXPECT_TRUE(r->data == bytes);
  }
  // Animations are refused rather than reduced to a single frame.
  for (const char* anim : {"anim.gif", "anim.webp"}) {
    r = vi::prepare(slurp(d / anim), 1568);
    ASSERT_FALSE(r) << anim;
    EXPECT_EQ(r.error(), "animated images not supported; provide a still frame");
  }
  // A GIF and a WebP decode when they must be resized.
  for (const char* name : {"still.gif", "still.webp"}) {
    // Asking for a 20-pixel edge forces a decode and a resize. The test accepts a resulting width
    // of either 20 or 64.
    r = vi::prepare(slurp(d / name), 20);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_TRUE(r->note.starts_with("64\xC3\x97") || r->note.starts_with("20\xC3\x97")) << r->note;
  }
}

// Our Lanczos resize beside ImageMagick's on the same picture: the results
// must be close (ImageMagick's own filter support and rounding differ a
// little), and what we write must decode with ImageMagick.
TEST(InteropViewImage, ResizeCloseToImageMagick) {
  TempTree t;
  const auto d = t.root();
  if (!magick("-size 600x450 plasma:fractal -seed 7 -quality 95 " + (d / "src.jpg").string())) GTEST_SKIP();
  // The JPEG bytes are decoded with kMaxDecodeBytes as the size cap.
  auto src = im::decode(slurp(d / "src.jpg"), im::Format::Jpeg, vi::kMaxDecodeBytes);
  ASSERT_TRUE(src) << src.error();
  // The result is treated as three-channel data, because the Pixels built next declares 3
  // channels.
  const auto ours = im::resize_lanczos3(*src, 200, 150);
  auto png = im::encode_png(im::Pixels{ours.width, ours.height, 3, ours.data});
  ASSERT_TRUE(png);
  std::ofstream(d / "ours.png", std::ios::binary) << *png;
  ASSERT_TRUE(magick((d / "src.jpg").string() + " -filter Lanczos -resize 200x150! " + (d / "theirs.png").string()));
  const std::string cmd = "compare -metric PSNR " + (d / "ours.png").string() + " " + (d / "theirs.png").string() +
                          " null: 2>" + (d / "psnr.txt").string();
  (void)std::system(cmd.c_str());
  const double psnr = std::atof(slurp(d / "psnr.txt").c_str());
  // A higher PSNR means closer images. A missing or unreadable value parses as 0 and fails this
  // check.
  EXPECT_GT(psnr, 35.0) << slurp(d / "psnr.txt");
}

#include "../../platform/tests/async_test_support.hpp"
#include "nostr/keys.hpp"
#include "platform/environment.hpp"
#include "platform/http.hpp"
#include "testsupport/dev_relay.hpp"

namespace {

// A uniform 8×6 RGB image encoded as PNG, small enough that it never needs resizing.
std::string small_png() {
  im::Pixels p{8, 6, 3, std::vector<std::uint8_t>(8 * 6 * 3, 200)};
  return *im::encode_png(p);
}

// Runs vi::run to completion on the test's async runner with default fetch options, and returns
// the JSON result or the tool error.
std::expected<platform::ordered_json, tessary_pruv_dev_mcp::ToolError> view(
    const std::filesystem::path& workdir, tessary_pruv_dev_mcp::ViewImageParams p, const platform::Environment& env) {
  return async_test::run([&] {
    tessary_pruv_dev_mcp::web::FetchOptions options;
    return vi::run(workdir, p, env, std::move(options));
  });
}

}  // namespace

TEST(ViewImageTool, LocalSourcesAndRefusals) {
  TempTree t;
  const auto png = small_png();
  t.write("img.png", png);
  t.mkdir("dir");
  platform::MapEnvironment env;
  // Spaces around the source are trimmed. The 10 passed as the second field still leaves the 8×6
  // image unresized, since the expected note has no resize part.
  auto r = view(t.root(), {"  img.png  ", 10, std::nullopt}, env);
  ASSERT_TRUE(r) << r.error().message;
  // The note names the canonical path, so any symlinks in the temporary root are resolved in the
  // expected text.
  const auto path = std::filesystem::canonical(t.root() / "img.png").string();
  EXPECT_EQ((*r)["content"][0]["text"], "8\xC3\x97" "6, " + vi::human_bytes(png.size()) + " (image/png from " + path + ")");
  EXPECT_EQ((*r)["content"][1]["type"], "image");
  EXPECT_EQ((*r)["content"][1]["data"], nostr::base64_encode(png));
  EXPECT_EQ((*r)["content"][1]["mimeType"], "image/png");

  // An inline data: URL is reported with "data:URL" as its origin instead of a path.
  r = view(t.root(), {"data:image/png;base64," + nostr::base64_encode(png), std::nullopt, std::nullopt}, env);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(std::string((*r)["content"][0]["text"]).ends_with("(image/png from data:URL)"));

  // Every refusal carries code -32602. The scheme check is case-sensitive, a directory is not a
  // regular file, and a loopback URL fails the public-address check.
  struct Case {
    std::string source;
    std::string message;
  } cases[] = {
      {"ftp://example.com/x.png", "unsupported URL scheme in `source`: ftp://example.com/x.png"},
      {"HTTP://example.com/x.png", "unsupported URL scheme in `source`: HTTP://example.com/x.png"},
      {"dir", "not a regular file: " + std::filesystem::canonical(t.root() / "dir").string()},
      {"http://127.0.0.1:9/x.png", "URL host 127.0.0.1 is not a public address"},
  };
  for (const auto& c : cases) {
    r = view(t.root(), {c.source, std::nullopt, std::nullopt}, env);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(IntegrationViewImage, RelayMediaIsReadWithTheAgentsAuthorization) {
  testsupport::DevRelay relay;
  const platform::http::Client admin;
  // The admin endpoint stores the PNG and replies with JSON whose url field points at the stored
  // blob.
  auto stored = admin.send({.method = "POST", .url = relay.http_url() + "/admin/media/blob?type=image/png", .body = small_png()});
  ASSERT_TRUE(stored);
  const std::string url = nlohmann::json::parse(stored->body)["url"];
  TempTree t;
  platform::MapEnvironment env;
  env.set("TESSARY_PRUV_RELAY_URL", relay.ws_url());
  // Without a private key the relay answers 401, and the tool's message names the variables to
  // set.
  auto r = view(t.root(), {url, std::nullopt, std::nullopt}, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "fetch " + url + " returned HTTP 401 Unauthorized \xE2\x80\x94 this relay requires authenticated media reads; set TESSARY_PRUV_PRIVATE_KEY (and TESSARY_PRUV_RELAY_URL) to a member identity");
  // A freshly generated key is enough for the development relay to accept the read.
  env.set("TESSARY_PRUV_PRIVATE_KEY", nostr::Keys::generate().secret_key().to_secret_hex());
  r = view(t.root(), {url, std::nullopt, std::nullopt}, env);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(std::string((*r)["content"][0]["text"]).ends_with("(image/png from " + url + ")"));
  // A relay reached over TLS never gets the authorization in the clear.
  env.set("TESSARY_PRUV_RELAY_URL", "wss://127.0.0.1:" + std::to_string(relay.port()));
  // With a wss relay URL, relay_media_get_auth gives no authorization for the plain http media
  // URL.
  EXPECT_FALSE(vi::relay_media_get_auth(*platform::parse_url(url), url, env));
}
