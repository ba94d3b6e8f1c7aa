#include "tessary_pruv_dev_mcp/view_image.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "image_codec.hpp"
#include "nostr/base64.hpp"
#include "platform/utf8.hpp"

namespace tessary_pruv_dev_mcp::view_image {
namespace {

using image::Format;

constexpr std::string_view kTimes = "\xC3\x97";  // ×

std::size_t colour_table_size(std::uint8_t flags) { return 3u << ((flags & 7) + 1); }

std::optional<Format> sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::Png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return Format::Jpeg;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return Format::Gif;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::Webp;
  return std::nullopt;
}

std::string_view mime_of(Format f) {
  switch (f) {
    case Format::Png: return "image/png";
    case Format::Jpeg: return "image/jpeg";
    case Format::Gif: return "image/gif";
    case Format::Webp: return "image/webp";
  }
  return "";
}

struct Encoded {
  std::string bytes;
  std::string mime;
  std::uint32_t width = 0, height = 0;
};

std::expected<Encoded, std::string> encode_resized(const image::Pixels& src, std::uint32_t target,
                                                   std::uint32_t w, std::uint32_t h) {
  std::uint32_t nw, nh;
  if (w >= h) {
    nw = target;
    nh = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t(h) * target / w));
  } else {
    nh = target;
    nw = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t(w) * target / h));
  }
  auto resized = image::resize_lanczos3(src, nw, nh);
  if (src.channels == 4) {
    auto png = image::encode_png(resized);
    if (!png) return std::unexpected(png.error());
    return Encoded{std::move(*png), "image/png", nw, nh};
  }
  auto jpeg = image::encode_jpeg(resized, kJpegQuality);
  if (!jpeg) return std::unexpected(jpeg.error());
  return Encoded{std::move(*jpeg), "image/jpeg", nw, nh};
}

}  // namespace

std::string human_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1'048'576) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.2f} MiB", static_cast<double>(n) / 1'048'576.0);
}

std::expected<std::string, std::string> decode_data_url(std::string_view s) {
  if (s.size() <= 4 || !s.starts_with("data:")) return std::unexpected(std::string("not a data: URL"));
  const auto rest = s.substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string("malformed data: URL (no comma)"));
  const auto meta = rest.substr(0, comma);
  auto payload = rest.substr(comma + 1);
  const auto semi = meta.find(';');
  const auto media = meta.substr(0, semi);
  if (media.size() < 6 || !media.starts_with("image/")) {
    return std::unexpected(fmt::format("data: URL is not an image (got `{}`)", media));
  }
  bool base64 = false;
  for (auto params = semi == std::string_view::npos ? std::string_view{} : meta.substr(semi + 1); !base64;) {
    const auto next = params.find(';');
    const auto piece = params.substr(0, next);
    if (piece.size() == 6 && std::equal(piece.begin(), piece.end(), "base64", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? char(a + 32) : a) == b;
        })) {
      base64 = true;
    }
    if (next == std::string_view::npos) break;
    params.remove_prefix(next + 1);
  }
  if (!base64) {
    return std::unexpected(std::string(
        "data: URL must be base64-encoded (non-base64 / percent-encoded forms are not supported)"));
  }
  payload = platform::trim_unicode(payload);
  if (payload.size() > kMaxDataUrlChars) {
    return std::unexpected(fmt::format("data: URL payload is {} base64 chars (limit ~{} = {} raw bytes)",
                                       payload.size(), kMaxDataUrlChars, kMaxPayloadBytes));
  }
  auto bytes = nostr::base64_decode(payload);
  if (!bytes) return std::unexpected(fmt::format("data: URL base64 decode failed: {}", bytes.error().message));
  return std::string(bytes->begin(), bytes->end());
}

bool is_animated_gif(std::string_view b) {
  if (b.size() <= 12) return false;
  std::size_t i = 13;
  const auto flags = std::uint8_t(b[10]);
  if (flags & 0x80) i += colour_table_size(flags);
  auto skip_sub_blocks = [&](std::size_t at) -> std::optional<std::size_t> {
    while (at < b.size()) {
      const std::size_t len = std::uint8_t(b[at]);
      if (len == 0) return at + 1;
      at += 1 + len;
    }
    return std::nullopt;
  };
  int images = 0;
  while (i < b.size()) {
    const auto tag = std::uint8_t(b[i]);
    if (tag == 0x2C) {
      if (images >= 1) return true;
      if (i + 10 > b.size()) return false;
      std::size_t at = i + 10;
      const auto local = std::uint8_t(b[i + 9]);
      if (local & 0x80) at += colour_table_size(local);
      at += 1;  // LZW minimum code size
      auto end = skip_sub_blocks(at);
      if (!end) return false;
      i = *end;
      ++images;
    } else if (tag == 0x21) {
      auto end = skip_sub_blocks(i + 2);
      if (!end) return false;
      i = *end;
    } else {
      return false;
    }
  }
  return false;
}

bool is_animated_webp(std::string_view b) {
  return b.size() > 20 && b.substr(12, 4) == "VP8X" && (std::uint8_t(b[20]) & 2) != 0;
}

std::expected<PreparedImage, std::string> prepare(std::string_view b, std::uint32_t limit) {
  if (b.empty()) return std::unexpected(std::string("empty image payload"));
  const auto format = sniff(b);
  if (!format) return std::unexpected(std::string("unsupported image format (recognised: png, jpeg, gif, webp)"));
  if ((*format == Format::Gif && is_animated_gif(b)) || (*format == Format::Webp && is_animated_webp(b))) {
    return std::unexpected(std::string("animated images not supported; provide a still frame"));
  }
  auto size = image::read_size(b, *format);
  if (!size) return std::unexpected(size.error());
  const std::uint32_t w = size->width, h = size->height;
  const std::uint64_t pixels = std::uint64_t(w) * h;
  if (pixels > kMaxPixels) {
    return std::unexpected(fmt::format("image is {}{}{} = {} pixels (limit {} pixels)", w, kTimes, h, pixels, kMaxPixels));
  }
  const std::uint32_t longer = std::max(w, h);
  if (b.size() <= kMaxSendBytes && longer <= limit) {
    return PreparedImage{std::string(b), fmt::format("{}{}{}, {}", w, kTimes, h, human_bytes(b.size())),
                         std::string(mime_of(*format))};
  }
  const std::uint32_t target = std::min(longer, limit);
  // The largest size either attempt below asks for: a JPEG may decode at a
  // reduced scale that still covers it.
  const image::Size need{w >= h ? target : static_cast<std::uint32_t>(std::uint64_t(w) * target / h),
                         w >= h ? static_cast<std::uint32_t>(std::uint64_t(h) * target / w) : target};
  auto pixels_in = image::decode(b, *format, kMaxDecodeBytes, need);
  if (!pixels_in) return std::unexpected(pixels_in.error());
  auto enc = encode_resized(*pixels_in, target, w, h);
  if (!enc) return std::unexpected(enc.error());
  if (enc->bytes.size() > kMaxSendBytes) {
    const auto second = std::max<std::uint32_t>(64, static_cast<std::uint32_t>(static_cast<float>(target) * 0.75f));
    enc = encode_resized(*pixels_in, second, w, h);
    if (!enc) return std::unexpected(enc.error());
    if (enc->bytes.size() > kMaxSendBytes) {
      return std::unexpected(fmt::format("image still {} after resize; max allowed is {}", human_bytes(enc->bytes.size()),
                                         human_bytes(kMaxSendBytes)));
    }
  }
  const auto note = fmt::format("{}{}{}, {} (resized from {}{}{})", enc->width, kTimes, enc->height,
                                human_bytes(enc->bytes.size()), w, kTimes, h);
  return PreparedImage{std::move(enc->bytes), note, std::move(enc->mime)};
}

}  // namespace tessary_pruv_dev_mcp::view_image
