#pragma once
// The image tool's pipeline: a data: URL to bytes, and any image to one that
// fits an MCP answer (format recognised from the bytes, animations refused,
// sent as it is when small enough, else decoded, resized and re-encoded).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <filesystem>
#include <optional>

#include "platform/async/core.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_dev_mcp/params.hpp"
#include "tessary_pruv_dev_mcp/tool_error.hpp"
#include "tessary_pruv_dev_mcp/web.hpp"

namespace platform {
class Environment;
}

namespace nostr {
class Keys;
}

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

// "Nostr " + URL-safe base64 of a signed kind-24242 media read authorization
// for the relay with this authority.
std::string sign_media_get_auth(const nostr::Keys& keys, std::string_view authority);

// The relay's URL when `image_url` is on its media path (same host and port,
// path under /media/), else nothing.
std::optional<platform::Url> relay_media_origin(const platform::Url& image_url, const platform::Environment& env);

// The Authorization value for an image on the relay's media path, or nothing
// (not the relay's media, no usable key, or a relay reached over TLS while
// the image URL is not: the authorization never travels in the clear).
std::optional<std::string> relay_media_get_auth(const platform::Url& image_url, std::string_view image_url_text,
                                                const platform::Environment& env);

// The tool: the image from a file, a data: URL or an http(s) URL, prepared
// for the answer. Success: [text item, image item].
platform::async::Task<std::expected<platform::ordered_json, ToolError>> run(
    const std::filesystem::path& server_workdir, const ViewImageParams& params, const platform::Environment& env,
    web::FetchOptions options);

}  // namespace tessary_pruv_dev_mcp::view_image
