#pragma once
// Decoding PNG, JPEG, GIF and WebP into 8-bit pixels, a Lanczos-3 resize,
// and encoding JPEG and PNG; all from and to memory.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessary_pruv_dev_mcp::image {

enum class Format { Png, Jpeg, Gif, Webp };

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Interleaved 8-bit pixels: 3 channels (RGB) or 4 (RGBA).
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::vector<std::uint8_t> data;
};

// The dimensions from the file's header, without decoding.
std::expected<Size, std::string> read_size(std::string_view bytes, Format format);

// Decodes the first (only) frame. Formats without an alpha channel come back
// as RGB, formats with one as RGBA. `max_bytes` bounds the pixel buffer.
// `at_least` lets a JPEG be decoded at a reduced scale (1/2, 1/4, 1/8) as
// long as both edges stay at least that large.
std::expected<Pixels, std::string> decode(std::string_view bytes, Format format, std::size_t max_bytes,
                                          Size at_least = {});

// Lanczos (radius 3) resampling to exactly `width` × `height`.
Pixels resize_lanczos3(const Pixels& src, std::uint32_t width, std::uint32_t height);

std::expected<std::string, std::string> encode_jpeg(const Pixels& rgb, int quality);
std::expected<std::string, std::string> encode_png(const Pixels& rgba);

}  // namespace tessary_pruv_dev_mcp::image
