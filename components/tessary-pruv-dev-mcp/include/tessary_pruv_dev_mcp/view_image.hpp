#pragma once
// The image tool's pipeline: a data: URL to bytes, and any image to one that
// fits an MCP answer (format recognised from the bytes, animations refused,
// sent as it is when small enough, else decoded, resized and re-encoded).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessary_pruv_dev_mcp::view_image {

inline constexpr std::size_t kMaxPayloadBytes = 20'971'520;
inline constexpr std::uint32_t kDefaultMaxDim = 1568;
inline constexpr std::uint32_t kMinMaxDim = 64;
inline constexpr std::uint32_t kMaxMaxDim = 2048;
inline constexpr std::size_t kMaxDataUrlChars = 27'962'032;
inline constexpr std::uint64_t kMaxPixels = 67'108'864;
inline constexpr std::size_t kMaxSendBytes = 3'145'728;
inline constexpr std::size_t kMaxDecodeBytes = 268'435'456;
inline constexpr int kJpegQuality = 85;

struct PreparedImage {
  std::string data;
  std::string note;  // "{w}×{h}, {size}" and, after a resize, " (resized from {w}×{h})"
  std::string mime;
};

// "1023 B", "1.5 KiB", "3.00 MiB".
std::string human_bytes(std::uint64_t n);

std::expected<std::string, std::string> decode_data_url(std::string_view url);

// True when the bytes are a GIF with a second image or a WebP flagged as
// animated; read from the structure alone.
bool is_animated_gif(std::string_view bytes);
bool is_animated_webp(std::string_view bytes);

std::expected<PreparedImage, std::string> prepare(std::string_view bytes, std::uint32_t max_edge);

}  // namespace tessary_pruv_dev_mcp::view_image
