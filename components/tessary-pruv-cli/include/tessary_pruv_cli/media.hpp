#pragma once
// Media on the relay: blobs addressed by their SHA-256, uploaded with a
// kind-24242 authorization (TessaryPruvClient::upload_file) and read back
// from the relay's own /media/ paths only (TessaryPruvClient::download_media),
// so that the client never signs a media authorization for another server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_cli/error.hpp"

namespace tessary_pruv_cli {

// Upload limits by kind of type (inclusive, bytes), per-attempt request
// time-outs and the accepted types.
inline constexpr std::uint64_t MEDIA_IMAGE_MAX_BYTES = 52428800;   // 50 MiB
inline constexpr std::uint64_t MEDIA_VIDEO_MAX_BYTES = 524288000;  // 500 MiB
inline constexpr std::chrono::seconds MEDIA_IMAGE_UPLOAD_TIMEOUT{120};
inline constexpr std::chrono::seconds MEDIA_VIDEO_UPLOAD_TIMEOUT{600};
inline constexpr std::chrono::seconds MEDIA_READ_TIMEOUT{120};
inline constexpr std::string_view MEDIA_OCTET_STREAM = "application/octet-stream";

// The relay's description of a stored blob. Written with the fields in
// declaration order, optional fields left out when absent.
struct BlobDescriptor {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string type;
  std::uint64_t uploaded = 0;
  std::optional<std::string> dim;
  std::optional<std::string> blurhash;
  std::optional<std::string> thumb;
  std::optional<double> duration;

  std::string to_json() const;         // compact
  std::string to_json_pretty() const;  // two-space indentation
  // Required: url, sha256, size, type, uploaded. A missing or repeated
  // field or a wrong JSON type is an error naming it; other keys are
  // ignored.
  static std::expected<BlobDescriptor, std::string> from_json(std::string_view text);

  bool operator==(const BlobDescriptor&) const = default;
};

// MIME type from a file's leading bytes (PNG, GIF, JPEG, WebP, MP4), else
// "application/octet-stream". The name of a file plays no part.
std::string_view detect_mime_type(std::string_view leading_bytes);
// How many leading bytes detect_mime_type looks at, at most.
inline constexpr std::size_t MIME_SNIFF_BYTES = 16;
bool is_accepted_upload_type(std::string_view mime_type);
// 500 MiB for "video/" types, 50 MiB for the rest.
std::uint64_t upload_limit_for(std::string_view mime_type);
// User error "file too large: {size} bytes (max {limit})" over the limit.
CliResult<void> check_upload_size(std::string_view mime_type, std::uint64_t size);

// The elements of a NIP-92 imeta tag: "imeta", "url ..", "m ..", "x ..",
// "size ..", then "dim ..", "blurhash ..", "thumb ..", "duration .." when
// present.
std::vector<std::string> build_imeta_tag(const BlobDescriptor& blob);

// Exactly 64 characters 0-9a-f.
bool is_lower_hex_sha256(std::string_view text);
// A blob name: hash, hash.ext (1-8 of a-z0-9) or hash.thumb.jpg.
bool is_safe_media_path_segment(std::string_view text);
// The absolute URL to read for a media input: a URL on the relay's origin
// under /media/, or a blob name with or without leading "/media/".
CliResult<std::string> media_url_from_input(std::string_view relay_base_url, std::string_view input);

}  // namespace tessary_pruv_cli
