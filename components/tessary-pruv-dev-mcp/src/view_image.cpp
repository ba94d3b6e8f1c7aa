/*
 * Loads an image from a data: URL, an http(s) URL or a local file, checks it and returns it as a
 * tool result holding a text note and base64 image data. run picks the loader from the form of
 * `source`: decode_data_url, fetch_remote or read_file each return raw bytes plus a label, and all
 * paths meet in prepare. prepare sniffs the format from magic bytes, rejects animated GIF and WebP
 * and oversized pixel counts, and passes the bytes through unchanged when they already fit both
 * the byte and dimension limits. Otherwise it decodes, Lanczos-resizes and re-encodes, trying once
 * more at 75% size if the result is still too large. Relay media URLs get a signed authorization
 * header built from environment settings.
 */
#include "tessary_pruv_dev_mcp/view_image.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "image_codec.hpp"
#include "nostr/base64.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/async/offload.hpp"
#include "platform/environment.hpp"
#include "platform/net/http_client.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_dev_mcp/paths.hpp"
#include "tessary_pruv_sdk/relay_authority.hpp"

namespace tessary_pruv_dev_mcp::view_image {
namespace {

using image::Format;

constexpr std::string_view kTimes = "\xC3\x97";  // ×

// Byte length of a GIF colour table from the low three bits of a packed flags byte: 3 bytes per
// entry times 2^(N+1) entries, so N = 7 gives 3 << 8 = 768 and N = 0 gives 6.
std::size_t colour_table_size(std::uint8_t flags) { return 3u << ((flags & 7) + 1); }

// Identifies the container only from its leading signature bytes; each check first ensures the
// buffer is long enough to hold the signature, so short input yields nullopt rather than reading
// past the end.
std::optional<Format> sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::Png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return Format::Jpeg;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return Format::Gif;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::Webp;
  return std::nullopt;
}

// Every enumerator returns inside the switch; the trailing empty string only satisfies the
// compiler.
std::string_view mime_of(Format f) {
  switch (f) {
    case Format::Png: return "image/png";
    case Format::Jpeg: return "image/jpeg";
    case Format::Gif: return "image/gif";
    case Format::Webp: return "image/webp";
  }
  return "";
}

// Result of one resize-and-encode attempt; width and height are the output dimensions, reported in
// the note that prepare builds.
struct Encoded {
  std::string bytes;
  std::string mime;
  std::uint32_t width = 0, height = 0;
};

// Scales the longer side to `target` and the shorter side proportionally, doing the arithmetic in
// 64 bits to avoid overflow. Example: 4000×3000 with target 1024 gives 1024×768; 5000×1 with
// target 64 gives 0 for the short side, which the max raises to 1. Sources with four channels are
// written as PNG to keep alpha; all others become JPEG at kJpegQuality.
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

// Accepts only "data:image/<subtype>[;params];base64,<payload>". The media type is the text before
// the first ';' in the part before the comma, and it must start with "image/".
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
  // Scans the ';'-separated parameters for "base64", matched case-insensitively by lowering only
  // the input character; "BASE64" or "Base64" match. The loop stops at the first match or after
  // the last parameter.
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
  // The payload is trimmed and its length checked before decoding, so an oversized payload is
  // refused without allocating its decoded form.
  payload = platform::trim_unicode(payload);
  if (payload.size() > kMaxDataUrlChars) {
    return std::unexpected(fmt::format("data: URL payload is {} base64 chars (limit ~{} = {} raw bytes)",
                                       payload.size(), kMaxDataUrlChars, kMaxPayloadBytes));
  }
  auto bytes = nostr::base64_decode(payload);
  if (!bytes) return std::unexpected(fmt::format("data: URL base64 decode failed: {}", bytes.error().message));
  return std::string(bytes->begin(), bytes->end());
}

// Walks the GIF block structure and reports true once a second image descriptor is reached; a
// single frame, a truncated stream or an unknown block byte (including the trailer) ends the scan
// as not animated.
bool is_animated_gif(std::string_view b) {
  if (b.size() <= 12) return false;
  // The 6-byte signature plus the 7-byte logical screen descriptor end at offset 13; byte 10 is
  // the descriptor's packed flags, whose high bit announces a global colour table that follows
  // immediately.
  std::size_t i = 13;
  const auto flags = std::uint8_t(b[10]);
  if (flags & 0x80) i += colour_table_size(flags);
  // Skips a chain of length-prefixed sub-blocks and returns the offset just past the zero-length
  // terminator, or nullopt when the chain runs off the end of the buffer.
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
    // An image descriptor is 10 bytes with its own packed flags at offset 9; a local colour table
    // and the one-byte LZW code size come before the image data sub-blocks.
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

// Reads the flags byte of a VP8X chunk placed right after the 12-byte RIFF/WEBP header; bit value
// 2 marks an animated file. Files without a VP8X chunk there are treated as still.
bool is_animated_webp(std::string_view b) {
  return b.size() > 20 && b.substr(12, 4) == "VP8X" && (std::uint8_t(b[20]) & 2) != 0;
}

// `limit` caps the longer output side. The input is refused, when empty, unrecognised, animated or
// above kMaxPixels, before any decoding is attempted.
std::expected<PreparedImage, std::string> prepare(std::string_view b, std::uint32_t limit) {
  if (b.empty()) return std::unexpected(std::string("empty image payload"));
  const auto format = sniff(b);
  if (!format) return std::unexpected(std::string("unsupported image format (recognised: png, jpeg, gif, webp)"));
  if ((*format == Format::Gif && is_animated_gif(b)) || (*format == Format::Webp && is_animated_webp(b))) {
    return std::unexpected(std::string("animated images not supported; provide a still frame"));
  }
  // The dimensions come from read_size without a full decode, so the pixel limit is enforced
  // before memory is committed to pixels.
  auto size = image::read_size(b, *format);
  if (!size) return std::unexpected(size.error());
  const std::uint32_t w = size->width, h = size->height;
  const std::uint64_t pixels = std::uint64_t(w) * h;
  if (pixels > kMaxPixels) {
    return std::unexpected(fmt::format("image is {}{}{} = {} pixels (limit {} pixels)", w, kTimes, h, pixels, kMaxPixels));
  }
  const std::uint32_t longer = std::max(w, h);
  // Passthrough keeps the original bytes and format, so a small image within the dimension limit
  // is never re-encoded.
  if (b.size() <= kMaxSendBytes && longer <= limit) {
    return PreparedImage{std::string(b), fmt::format("{}{}{}, {}", w, kTimes, h, human_bytes(b.size())),
                         std::string(mime_of(*format))};
  }
  // When only the byte size is too large the longer side is already within the limit, so target
  // equals the current size and the image is merely re-encoded.
  const std::uint32_t target = std::min(longer, limit);
  // The largest size either attempt below asks for: a JPEG may decode at a
  // reduced scale that still covers it.
  const image::Size need{w >= h ? target : static_cast<std::uint32_t>(std::uint64_t(w) * target / h),
                         w >= h ? static_cast<std::uint32_t>(std::uint64_t(h) * target / w) : target};
  // kMaxDecodeBytes bounds the decoder's memory; `need` lets it pick a cheaper decode path as long
  // as the result still covers the requested size.
  auto pixels_in = image::decode(b, *format, kMaxDecodeBytes, need);
  if (!pixels_in) return std::unexpected(pixels_in.error());
  auto enc = encode_resized(*pixels_in, target, w, h);
  if (!enc) return std::unexpected(enc.error());
  if (enc->bytes.size() > kMaxSendBytes) {
    // Second attempt at three quarters of the first target, never below 64 pixels: a target of
    // 1024 becomes 768 and a target of 80 becomes 64.
    const auto second = std::max<std::uint32_t>(64, static_cast<std::uint32_t>(static_cast<float>(target) * 0.75f));
    enc = encode_resized(*pixels_in, second, w, h);
    if (!enc) return std::unexpected(enc.error());
    if (enc->bytes.size() > kMaxSendBytes) {
      return std::unexpected(fmt::format("image still {} after resize; max allowed is {}", human_bytes(enc->bytes.size()),
                                         human_bytes(kMaxSendBytes)));
    }
  }
  // The note reports the final and original dimensions, for example "1024×768, 210.3 KiB (resized
  // from 4000×3000)".
  const auto note = fmt::format("{}{}{}, {} (resized from {}{}{})", enc->width, kTimes, enc->height,
                                human_bytes(enc->bytes.size()), w, kTimes, h);
  return PreparedImage{std::move(enc->bytes), note, std::move(enc->mime)};
}

}  // namespace tessary_pruv_dev_mcp::view_image

// ---- the tool ---------------------------------------------------------------

namespace tessary_pruv_dev_mcp::view_image {
namespace {

using namespace std::chrono_literals;
using platform::async::Task;

// Applies to both connecting and the whole request, on every redirect hop.
constexpr auto kFetchTimeout = 10s;
constexpr int kMaxHops = 5;
// Event kind used for the signed media-read authorization built by sign_media_get_auth.
constexpr std::uint16_t kKindMediaAuth = 24242;
// Seconds until the signed authorization's expiration tag.
constexpr std::int64_t kMediaAuthLifetime = 600;

ToolError invalid(std::string m) { return ToolError{kInvalidParams, std::move(m)}; }
ToolError internal(std::string m) { return ToolError{kInternalError, std::move(m)}; }

std::uint16_t effective_port(const platform::Url& u) {
  return u.port.value_or(platform::default_port(u.scheme).value_or(0));
}

// Raw bytes of a loaded image and the label naming where they came from; run shows the label in
// the text note.
struct Loaded {
  std::string bytes;
  std::string label;
};

// Follows redirects by hand, checking every hop's address like web fetch
// does; the relay's own media origin is exempt (it may live on this machine).
Task<std::expected<Loaded, ToolError>> fetch_remote(const std::string& source, const platform::Environment& env,
                                                    web::FetchOptions options) {
  auto parsed = platform::parse_url(source);
  if (!parsed) co_return std::unexpected(invalid(fmt::format("invalid URL: {} ({})", source, parsed.error())));
  // Authorization is computed once from the original URL and reused on every hop; redirects are
  // only followed when it is absent, so it never travels to another origin.
  const auto auth = relay_media_get_auth(*parsed, source, env);
  // The relay's own media may live on this machine; everything else goes
  // only to public addresses.
  const bool relay_media = relay_media_origin(*parsed, env).has_value();
  const auto executor = co_await boost::asio::this_coro::executor;
  const platform::net::HttpClientConfig config{.user_agent = "Tessary-Pruv/1.0 view-image"};
  platform::net::HttpClient client(executor, config);
  // `url` is the text sent on each hop and `current` its parsed form, kept so a relative Location
  // can be resolved against it.
  std::string url = source;
  platform::Url current = *parsed;
  for (int hop = 0;; ++hop) {
    platform::net::HttpRequest request;
    // Strips any fragment from the text sent in the request.
    request.url = url.substr(0, url.find('#'));
    request.connect_timeout = kFetchTimeout;
    request.timeout = kFetchTimeout;
    // Lets the client abort bodies larger than the payload cap while they stream in.
    request.max_body_bytes = kMaxPayloadBytes;
    // Redirects are handled by this loop so every hop passes through the address check below.
    request.follow_redirects = false;
    if (auth) {
      request.headers.emplace_back("Authorization", *auth);
      if (auto tag = env.get("TESSARY_PRUV_AUTH_TAG"); tag && !platform::trim_unicode(*tag).empty()) {
        request.headers.emplace_back("x-auth-tag", *tag);
      }
    }
    // Only the first hop to relay media skips the public-address check; any redirect target is
    // checked even when the request started at the relay.
    if (!relay_media || hop > 0) {
      auto checked = web::parse_public_url(url);
      if (!checked) co_return std::unexpected(checked.error());
      // An IP literal in the URL was already classified by parse_public_url; a host name is
      // resolved off the coroutine thread and the first address accepted by options.allowed is
      // used.
      std::optional<std::string> address = checked->ip_literal;
      if (!address) {
        const std::string host = *checked->url.host;
        auto lookup = [resolve = options.resolve, host] { return resolve(host); };
        auto resolved = co_await platform::async::offload(std::move(lookup));
        if (!resolved) co_return std::unexpected(internal(fmt::format("fetch failed: {} (could not resolve {}: {})", source, host, resolved.error())));
        for (const auto& a : *resolved)
          if (options.allowed(a)) {
            address = a;
            break;
          }
        if (!address) co_return std::unexpected(invalid(fmt::format("{} does not resolve to a public address", host)));
      } else if (!options.allowed(*address)) {
        co_return std::unexpected(invalid(fmt::format("URL host {} is not a public address", *address)));
      }
      // The checked address is handed to the request as the address to connect to, so no second
      // lookup decides where the connection goes.
      request.connect_address = *address;
    }
    auto stream = co_await client.open(std::move(request));
    // An open failure that carries a declared length means the server announced a body over the
    // cap; that is reported as an input problem rather than a network failure.
    if (!stream && stream.error().declared_length) {
      co_return std::unexpected(invalid(fmt::format("remote image too large: Content-Length {} bytes (limit {})",
                                                    *stream.error().declared_length, kMaxPayloadBytes)));
    }
    if (!stream) co_return std::unexpected(internal(fmt::format("fetch failed: {} ({})", source, stream.error().message)));
    const int status = stream->status();
    const auto location = stream->header("location");
    // After kMaxHops redirects a further 3xx falls through to the non-2xx error below.
    if (!auth && status >= 300 && status <= 399 && location && hop < kMaxHops) {
      auto next = platform::parse_url(*location);
      // A Location that does not parse as an absolute URL is joined to the current scheme, host
      // and port; a target without a leading '/' gets one, so "a.png" resolves to "/a.png" on the
      // same authority.
      if (!next) {
        // A relative target: keep scheme and authority.
        std::string base = current.scheme + "://" + current.host.value_or("");
        if (current.port) base += fmt::format(":{}", *current.port);
        next = platform::parse_url(base + (location->starts_with('/') ? "" : "/") + std::string(*location));
      }
      if (!next) co_return std::unexpected(invalid(fmt::format("invalid URL: {} ({})", *location, next.error())));
      current = *next;
      url = web::serialize_url(current);
      continue;
    }
    // A 401 or 403 without authorization gets a message explaining which environment settings
    // enable authenticated relay reads.
    if (status < 200 || status > 299) {
      if ((status == 401 || status == 403) && !auth) {
        co_return std::unexpected(invalid(fmt::format(
            "fetch {} returned HTTP {} \xE2\x80\x94 this relay requires authenticated media reads; set "
            "TESSARY_PRUV_PRIVATE_KEY (and TESSARY_PRUV_RELAY_URL) to a member identity",
            source, web::status_text(status))));
      }
      co_return std::unexpected(invalid(fmt::format("fetch {} returned HTTP {}", source, web::status_text(status))));
    }
    if (auto length = stream->header("content-length")) {
      const std::string text(platform::trim_unicode(*length));
      // Only an all-digit value under 20 characters is parsed, which keeps std::stoull within 64
      // bits (19 digits is at most 9,999,999,999,999,999,999); other values are ignored and the
      // streaming cap still applies.
      if (!text.empty() && text.size() < 20 && std::all_of(text.begin(), text.end(), ::isdigit) &&
          std::stoull(text) > kMaxPayloadBytes) {
        co_return std::unexpected(invalid(fmt::format("remote image too large: Content-Length {} bytes (limit {})", text,
                                                      kMaxPayloadBytes)));
      }
    }
    // next() yields an error, an empty optional at end of body, or the next chunk.
    std::string body;
    for (;;) {
      auto piece = co_await stream->next();
      if (!piece) {
        if (piece.error().kind == platform::net::HttpErrorKind::TooLarge) {
          co_return std::unexpected(invalid(fmt::format("remote image exceeded {} byte cap mid-stream", kMaxPayloadBytes)));
        }
        co_return std::unexpected(internal("fetch read failed: " + piece.error().message));
      }
      if (!*piece) break;
      body += **piece;
    }
    // The label is the source as given, not the final URL after redirects.
    co_return Loaded{std::move(body), source};
  }
}

// Resolves `source` against `base` through paths::resolve_path, then reads at most
// kMaxPayloadBytes of a regular file.
std::expected<Loaded, ToolError> read_file(const std::filesystem::path& base, const std::string& source) {
  auto path = paths::resolve_path(base, source);
  if (!path) return std::unexpected(invalid(path.error()));
  const std::string p = path->string();
  // stat runs first so directories, devices and files already over the cap are refused without
  // opening them.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return std::unexpected(internal(fmt::format("cannot stat {}: {}", p, std::strerror(errno))));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid(fmt::format("not a regular file: {}", p)));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPayloadBytes) {
    return std::unexpected(invalid(fmt::format("file too large: {} is {} bytes (limit {} bytes)", p, st.st_size, kMaxPayloadBytes)));
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(internal(fmt::format("cannot open {}: {}", p, std::strerror(errno))));
  // The buffer holds one byte more than the cap, so a file that grew after stat shows up as a read
  // longer than the cap.
  std::string bytes(kMaxPayloadBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read sets failbit, which is expected here; only badbit counts as a read error.
  if (in.bad()) return std::unexpected(internal(fmt::format("cannot read {}: {}", p, std::strerror(errno))));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxPayloadBytes) {
    return std::unexpected(invalid(fmt::format("file {} grew past {} byte cap during read", p, kMaxPayloadBytes)));
  }
  return Loaded{std::move(bytes), p};
}

}  // namespace

// Builds a kind-24242 event tagged "t"="get", an expiration kMediaAuthLifetime seconds from now
// and the relay authority, signs it with the same timestamp and returns "Nostr " followed by the
// base64url-encoded event JSON.
std::string sign_media_get_auth(const nostr::Keys& keys, std::string_view authority) {
  const std::int64_t now = nostr::unix_now();
  nostr::UnsignedEvent e;
  e.kind = kKindMediaAuth;
  e.content = "Get tessary-pruv-media";
  e.tags = {nostr::Tag{"t", "get"}, nostr::Tag{"expiration", std::to_string(now + kMediaAuthLifetime)},
            nostr::Tag{"server", std::string(authority)}};
  return "Nostr " + nostr::base64url_encode(nostr::sign_event(e, keys, now).to_json());
}

// Returns the configured relay URL when `u` is an http(s) URL under "/media/" on the same host and
// effective port as TESSARY_PRUV_RELAY_URL; an unset, non-UTF-8 or unparsable relay value yields
// nullopt.
std::optional<platform::Url> relay_media_origin(const platform::Url& u, const platform::Environment& env) {
  const auto relay_text = env.get("TESSARY_PRUV_RELAY_URL");
  if (!relay_text || !platform::is_valid_utf8(*relay_text)) return std::nullopt;
  auto relay = platform::parse_url(*relay_text);
  if (!relay) return std::nullopt;
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  if (!u.path.starts_with("/media/")) return std::nullopt;
  if (!u.host || !relay->host || *u.host != *relay->host) return std::nullopt;
  if (effective_port(u) != effective_port(*relay)) return std::nullopt;
  return *relay;
}

// Produces an Authorization header value only for relay media and only when a usable private key
// is configured; every other case returns nullopt and the fetch goes out unauthenticated.
std::optional<std::string> relay_media_get_auth(const platform::Url& u, std::string_view u_text,
                                                const platform::Environment& env) {
  const auto relay = relay_media_origin(u, env);
  if (!relay) return std::nullopt;
  // A relay reached over TLS gets its authorization over TLS only.
  if ((relay->scheme == "wss" || relay->scheme == "https") && u.scheme != "https") return std::nullopt;
  const auto key = env.get("TESSARY_PRUV_PRIVATE_KEY");
  if (!key) return std::nullopt;
  auto keys = nostr::Keys::parse(platform::trim_unicode(*key));
  if (!keys) {
    // The parser's reason names the kind of fault only, never the key.
    spdlog::warn("TESSARY_PRUV_PRIVATE_KEY invalid; fetching relay media unauthenticated: {}", keys.error().message);
    return std::nullopt;
  }
  // The signed "server" tag carries the authority taken from the requested URL text; an empty
  // authority leaves the request unauthenticated.
  const auto authority = tessary_pruv_sdk::tenant::relay_url_authority(u_text);
  if (authority.empty()) return std::nullopt;
  return sign_media_get_auth(*keys, authority);
}

// `limit` is max_dim clamped to [kMinMaxDim, kMaxMaxDim], or kDefaultMaxDim when absent. Any
// loader error is returned as is; a prepare error is reported as invalid params.
Task<std::expected<platform::ordered_json, ToolError>> run(const std::filesystem::path& server_workdir,
                                                            const ViewImageParams& params,
                                                            const platform::Environment& env, web::FetchOptions options) {
  const std::uint32_t limit =
      params.max_dim ? std::clamp(*params.max_dim, kMinMaxDim, kMaxMaxDim) : kDefaultMaxDim;
  const std::string source(platform::trim_unicode(params.source));
  std::expected<Loaded, ToolError> loaded;
  // Data URLs are decoded in place; their decoded size is checked again because the base64 length
  // limit only approximates the raw byte cap.
  if (source.size() > 4 && source.starts_with("data:")) {
    auto bytes = decode_data_url(source);
    if (!bytes) co_return std::unexpected(invalid(bytes.error()));
    if (bytes->size() > kMaxPayloadBytes) {
      co_return std::unexpected(invalid(fmt::format("data: URL decoded to {} bytes (limit {} bytes)", bytes->size(), kMaxPayloadBytes)));
    }
    loaded = Loaded{std::move(*bytes), "data:URL"};
  } else if ((source.size() > 6 && source.starts_with("http://")) || (source.size() > 7 && source.starts_with("https://"))) {
    loaded = co_await fetch_remote(source, env, std::move(options));
  } else if (source.find("://") != std::string::npos) {
    co_return std::unexpected(invalid(fmt::format("unsupported URL scheme in `source`: {}", source)));
  } else {
    // A relative path is resolved against the caller's workdir when given, otherwise against the
    // server's.
    const std::filesystem::path base = params.workdir ? std::filesystem::path(*params.workdir) : server_workdir;
    loaded = read_file(base, source);
  }
  if (!loaded) co_return std::unexpected(loaded.error());
  auto prepared = prepare(loaded->bytes, limit);
  if (!prepared) co_return std::unexpected(invalid(prepared.error()));
  // The text part reads like "1024×768, 210.3 KiB (image/jpeg from data:URL)"; the image part
  // carries the same MIME type with base64 data.
  platform::ordered_json text{{"type", "text"},
                              {"text", fmt::format("{} ({} from {})", prepared->note, prepared->mime, loaded->label)}};
  platform::ordered_json image{{"type", "image"}, {"data", nostr::base64_encode(prepared->data)}, {"mimeType", prepared->mime}};
  co_return platform::ordered_json{{"content", platform::ordered_json::array({std::move(text), std::move(image)})},
                                   {"isError", false}};
}

}  // namespace tessary_pruv_dev_mcp::view_image
