// Media upload and media reads against the relay's blob store.
#include "tessary_pruv_cli/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "nostr/crypto.hpp"
#include "nostr/hex.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_core/agent_turn_metric.hpp"

namespace tessary_pruv_cli {

namespace {

using platform::ordered_json;

// Matched as a prefix of the MIME type, so "video/mp4" and any other "video/..." type get the
// video limit and timeout.
constexpr std::string_view kVideoPrefix = "video/";
constexpr std::string_view kMediaPrefix = "/media/";
// Used only as the "expected ..." text in the error when a descriptor's JSON is not an object,
// e.g. "invalid type: sequence, expected struct BlobDescriptor".
constexpr std::string_view kBlobReader = "struct BlobDescriptor";

bool is_video(std::string_view mime_type) { return mime_type.starts_with(kVideoPrefix); }

// Brands of the ISO base media files that are MP4 video.
bool is_mp4_brand(std::string_view brand) {
  // Each entry is compared byte for byte with the four bytes after "ftyp". Case and trailing
  // spaces count, so every entry is exactly four characters.
  static constexpr std::string_view kBrands[] = {"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41", "mp42",
                                                 "mp4v", "avc1", "dash", "mmp4", "mp71", "MSNV", "F4V ", "F4P "};
  for (auto b : kBrands)
    if (brand == b) return true;
  return false;
}

// Names a JSON value's kind for error text. The JSON library stores a parsed non-negative integer
// as number_unsigned, so number_integer only ever holds negative values here.
std::string_view json_type_name(const platform::json& v) {
  switch (v.type()) {
    case platform::json::value_t::null: return "null";
    case platform::json::value_t::boolean: return "boolean";
    case platform::json::value_t::string: return "string";
    case platform::json::value_t::array: return "sequence";
    case platform::json::value_t::object: return "map";
    case platform::json::value_t::number_float: return "floating point";
    case platform::json::value_t::number_unsigned: return "integer";
    case platform::json::value_t::number_integer: return "negative integer";
    default: return "value";
  }
}

// Example: a string where a count is needed gives "invalid type: string, expected u64".
std::string invalid_type(const platform::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_type_name(v), expected);
}

// A refused media request: the status and the whole body, unchanged.
CliError refused(const platform::http::Response& response) {
  // When the body could not be read, the error carries the status with empty text rather than a
  // partial body. Invalid UTF-8 is replaced, not refused.
  std::string text = response.body_error ? std::string() : validate::lossy_utf8(response.body);
  return CliError::relay(static_cast<std::uint16_t>(response.status), std::move(text));
}

// Precondition: i < s.size(). On a match, len receives the byte length of the character found: 1
// for ASCII, 2 or 3 for the wide entries.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  // ASCII space plus tab through carriage return (0x09..0x0d).
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
    len = 1;
    return true;
  }
  // Non-ASCII White_Space characters, as UTF-8.
  static constexpr std::string_view kWide[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto w : kWide)
    if (s.substr(i).starts_with(w)) {
      len = w.size();
      return true;
    }
  return false;
}

// Returns a view into the caller's storage, so the input must outlive the result.
std::string_view trim_space(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, len)) s.remove_prefix(len);
  // UTF-8 cannot be matched backward, so each pass tries a character starting 1, 2 or 3 bytes
  // before the end. len == back requires that character to end exactly at the end of s. For a tail
  // of tab then 'x', back == 2 finds the tab with len 1 and is rejected, since that would cut the
  // 'x'.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      if (is_space_at(s, s.size() - back, len) && len == back) {
        s.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// Gives the system's message followed by " (os error 2)" when err is 2.
std::string system_text(int err) { return std::system_category().message(err) + fmt::format(" (os error {})", err); }

// Reads the open file to its end, but stops once more than `limit` bytes are in: a
// file that grows while it is read is cut there and refused by the size
// check instead of filling memory. False with errno set on failure.
bool read_all(int fd, std::string& out, std::size_t expected, std::size_t limit) {
  out.clear();
  // The reservation is capped at limit, so a huge st_size does not allocate that much up front.
  out.reserve(std::min(expected, limit));
  char buffer[1 << 16];
  // The size is checked only before each read, so out can end up to one 64 KiB buffer past limit.
  // That excess is what lets the caller's size check see the file as too large.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file is success, even when nothing was read.
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Closes the descriptor on scope exit. Setting fd to -1 takes ownership away, as
// download_media_to_file does before its own checked close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- descriptor ------------------------------------------------------------------

namespace {
// ordered_json keeps insertion order, so fields appear as url, sha256, size, type, uploaded, then
// the optional fields that are set. Unset optionals are omitted, not written as null.
ordered_json descriptor_value(const BlobDescriptor& b) {
  ordered_json out = ordered_json::object();
  out["url"] = b.url;
  out["sha256"] = b.sha256;
  out["size"] = b.size;
  out["type"] = b.type;
  out["uploaded"] = b.uploaded;
  if (b.dim) out["dim"] = *b.dim;
  if (b.blurhash) out["blurhash"] = *b.blurhash;
  if (b.thumb) out["thumb"] = *b.thumb;
  if (b.duration) out["duration"] = *b.duration;
  return out;
}
}  // namespace

std::string BlobDescriptor::to_json() const { return platform::dump(descriptor_value(*this)); }
std::string BlobDescriptor::to_json_pretty() const { return platform::dump_pretty(descriptor_value(*this)); }

std::expected<BlobDescriptor, std::string> BlobDescriptor::from_json(std::string_view text) {
  // parse_strict rejects repeated keys. That error is reworded below.
  auto parsed = platform::parse_strict(text);
  if (!parsed) {
    const std::string& e = parsed.error();
    // 15 is the length of "duplicate key: ". The text after that prefix is kept and put behind
    // "duplicate field ".
    if (e.starts_with("duplicate key: ")) return std::unexpected("duplicate field " + e.substr(15));
    return std::unexpected(e);
  }
  const auto& v = *parsed;
  if (!v.is_object()) return std::unexpected(invalid_type(v, kBlobReader));
  BlobDescriptor out;
  // Each field reader returns an error text or nullopt, and writes into out only on success. A
  // required text field reports a missing key; an optional one skips it.
  auto text_field = [&](const char* name, std::string& into, bool required) -> std::optional<std::string> {
    auto it = v.find(name);
    if (it == v.end()) {
      if (required) return fmt::format("missing field `{}`", name);
      return std::nullopt;
    }
    if (!it->is_string()) return invalid_type(*it, "a string");
    into = it->get<std::string>();
    return std::nullopt;
  };
  // size and uploaded are required and must be JSON unsigned integers. A negative number or a
  // float such as 12.0 is refused as "expected u64".
  auto u64_field = [&](const char* name, std::uint64_t& into) -> std::optional<std::string> {
    auto it = v.find(name);
    if (it == v.end()) return fmt::format("missing field `{}`", name);
    if (!it->is_number_unsigned()) return invalid_type(*it, "u64");
    into = it->get<std::uint64_t>();
    return std::nullopt;
  };
  auto optional_text = [&](const char* name, std::optional<std::string>& into) -> std::optional<std::string> {
    auto it = v.find(name);
    // For optional text, an explicit null counts as absent.
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return invalid_type(*it, "a string");
    into = it->get<std::string>();
    return std::nullopt;
  };
  // A braced list is evaluated left to right, so every reader runs in this order and the loop
  // reports the first problem in it. For example, a missing url is reported ahead of a bad size.
  // Keys not named here are ignored.
  for (auto problem : {text_field("url", out.url, true), text_field("sha256", out.sha256, true),
                       u64_field("size", out.size), text_field("type", out.type, true),
                       u64_field("uploaded", out.uploaded), optional_text("dim", out.dim),
                       optional_text("blurhash", out.blurhash), optional_text("thumb", out.thumb)}) {
    if (problem) return std::unexpected(*problem);
  }
  if (auto it = v.find("duration"); it != v.end() && !it->is_null()) {
    // Accepts any JSON number, integers included, and converts it to double.
    if (!it->is_number()) return std::unexpected(invalid_type(*it, "f64"));
    out.duration = it->get<double>();
  }
  return out;
}

// ---- types and limits --------------------------------------------------------------

std::string_view detect_mime_type(std::string_view b) {
  // The offset is clamped to the size, so testing a magic past the end of a short buffer just
  // fails instead of throwing.
  auto at = [&](std::size_t offset, std::string_view magic) { return b.substr(std::min(offset, b.size())).starts_with(magic); };
  if (at(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (at(0, "\xff\xd8\xff")) return "image/jpeg";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  // The brand is the four bytes at 8..12, so fewer than 12 bytes can never be MP4, and the size
  // test keeps substr(8, 4) four bytes long.
  if (b.size() >= 12 && at(4, "ftyp") && is_mp4_brand(b.substr(8, 4))) return "video/mp4";
  // This fallback is not among the accepted upload types, so unrecognised content is refused for
  // upload.
  return MEDIA_OCTET_STREAM;
}

// Exactly the types detect_mime_type can name, leaving out the octet-stream fallback.
bool is_accepted_upload_type(std::string_view t) {
  return t == "image/png" || t == "image/gif" || t == "image/jpeg" || t == "image/webp" || t == "video/mp4";
}

std::uint64_t upload_limit_for(std::string_view mime_type) {
  return is_video(mime_type) ? MEDIA_VIDEO_MAX_BYTES : MEDIA_IMAGE_MAX_BYTES;
}

CliResult<void> check_upload_size(std::string_view mime_type, std::uint64_t size) {
  const std::uint64_t limit = upload_limit_for(mime_type);
  // The limit is inclusive: a size equal to the limit passes.
  if (size > limit) return fail(CliError::user(fmt::format("file too large: {} bytes (max {})", size, limit)));
  return {};
}

// After the "imeta" marker, entries are "key value" strings in a fixed order: url, m (type), x
// (sha256), size, then dim, blurhash, thumb and duration only when set.
std::vector<std::string> build_imeta_tag(const BlobDescriptor& blob) {
  std::vector<std::string> out = {"imeta", "url " + blob.url, "m " + blob.type, "x " + blob.sha256,
                                  fmt::format("size {}", blob.size)};
  if (blob.dim) out.push_back("dim " + *blob.dim);
  if (blob.blurhash) out.push_back("blurhash " + *blob.blurhash);
  if (blob.thumb) out.push_back("thumb " + *blob.thumb);
  if (blob.duration) out.push_back("duration " + tessary_pruv_core::agent_turn_metric::display_number(*blob.duration));
  return out;
}

// ---- media names and URLs ------------------------------------------------------------

bool is_lower_hex_sha256(std::string_view text) {
  // Only lowercase hex is accepted, so an uppercase digest is refused.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_safe_media_path_segment(std::string_view text) {
  // Splits on every dot and keeps empty pieces, so "h." gives {"h", ""}. parts always has at least
  // one element.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!is_lower_hex_sha256(parts[0])) return false;
  // Accepted shapes are: the bare digest; the digest plus one extension of 1 to 8 lowercase
  // letters or digits; or exactly digest.thumb.jpg. Four or more pieces are refused.
  if (parts.size() == 1) return true;
  if (parts.size() == 2) {
    if (parts[1].empty() || parts[1].size() > 8) return false;
    for (char c : parts[1])
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
  }
  return parts.size() == 3 && parts[1] == "thumb" && parts[2] == "jpg";
}

CliResult<std::string> media_url_from_input(std::string_view relay_base_url, std::string_view raw_input) {
  // Surrounding whitespace, including the wide characters is_space_at knows, is dropped before any
  // check.
  const std::string_view input = trim_space(raw_input);
  // A full URL is checked, not rewritten: once its path and origin pass, the trimmed input is
  // returned as given.
  if (input.starts_with("http://") || input.starts_with("https://")) {
    auto url = platform::parse_url(input);
    if (!url) return fail(CliError::user("invalid media URL: " + url.error()));
    if (!url->path.starts_with(kMediaPrefix)) return fail(CliError::user("media URL must point at a /media/ path"));
    // Only the text after the first "/media/" is checked. A path such as /media/media/<hash> is
    // therefore refused here, while the bare-input branch strips repeated prefixes.
    if (!is_safe_media_path_segment(std::string_view(url->path).substr(kMediaPrefix.size())))
      return fail(CliError::user("media path must be sha256, sha256.ext, or sha256.thumb.jpg"));
    auto relay = platform::parse_url(relay_base_url);
    if (!relay) return fail(CliError::user("invalid relay URL: " + relay.error()));
    // A missing port falls back to the scheme's default, so https with an explicit :443 and https
    // with no port are the same origin.
    auto port_of = [](const platform::Url& u) { return u.port ? u.port : platform::default_port(u.scheme); };
    // The GET is signed for the relay, so any URL off the relay's scheme, host or port is refused
    // before anything is signed.
    if (url->scheme != relay->scheme || url->host != relay->host || port_of(*url) != port_of(*relay))
      return fail(CliError::user("refusing to sign media GET for a non-relay origin"));
    return std::string(input);
  }
  if (input.find("://") != std::string_view::npos)
    return fail(CliError::user("media URL must use http:// or https://"));
  std::string_view rest = input;
  while (rest.starts_with(kMediaPrefix)) rest.remove_prefix(kMediaPrefix.size());
  if (rest.empty()) return fail(CliError::user("media input must be a URL or sha256[.ext]"));
  if (!is_safe_media_path_segment(rest))
    return fail(CliError::user("media input must be sha256, sha256.ext, or sha256.thumb.jpg"));
  std::string_view base = relay_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(kMediaPrefix) + std::string(rest);
}

// ---- upload ----------------------------------------------------------------------------

CliResult<BlobDescriptor> TessaryPruvClient::upload_file(const std::filesystem::path& path) const {
  const std::string shown = path.string();
  // stat follows symbolic links, so a link to a regular file is accepted. Directories and devices
  // are refused.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(CliError::other(fmt::format("cannot access {}: {}", shown, system_text(errno))));
  if (!S_ISREG(st.st_mode)) return fail(CliError::user(fmt::format("{} is not a file", shown)));

  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(CliError::other(fmt::format("failed to read {}: {}", shown, system_text(errno))));
  // The type and the limit are judged from the leading bytes and the size
  // before the whole file is read, so a refused file is never loaded.
  char head[MIME_SNIFF_BYTES];
  ssize_t head_len;
  // pread at offset 0 does not move the file offset, so read_all below still starts at the first
  // byte. Interrupted reads are retried.
  do head_len = ::pread(file.fd, head, sizeof head, 0);
  while (head_len < 0 && errno == EINTR);
  if (head_len < 0) return fail(CliError::other(fmt::format("failed to read {}: {}", shown, system_text(errno))));
  // A short file just gives a shorter head; detect_mime_type handles any length, including zero.
  std::string mime(detect_mime_type(std::string_view(head, static_cast<std::size_t>(head_len))));
  if (!is_accepted_upload_type(mime)) return fail(CliError::user(fmt::format("unsupported file type: {}", mime)));
  if (auto ok = check_upload_size(mime, static_cast<std::uint64_t>(st.st_size)); !ok) return fail(ok.error());

  platform::http::Request request;
  request.method = "PUT";
  request.body.emplace();
  // The read cap is the video limit whatever the type, because the type is judged again after
  // reading. An image that grew meanwhile is then refused against the image limit.
  if (!read_all(file.fd, *request.body, static_cast<std::size_t>(st.st_size), MEDIA_VIDEO_MAX_BYTES))
    return fail(CliError::other(fmt::format("failed to read {}: {}", shown, system_text(errno))));
  std::string_view content = *request.body;
  // The file may have changed since it was looked at: judge what was read.
  mime = detect_mime_type(content);
  if (!is_accepted_upload_type(mime)) return fail(CliError::user(fmt::format("unsupported file type: {}", mime)));
  if (auto ok = check_upload_size(mime, content.size()); !ok) return fail(ok.error());

  // The digest is of exactly the bytes sent. It goes into X-SHA-256 and into every upload
  // authorization.
  const std::string hash = nostr::to_hex(nostr::sha256(content));
  request.timeout = is_video(mime) ? MEDIA_VIDEO_UPLOAD_TIMEOUT : MEDIA_IMAGE_UPLOAD_TIMEOUT;
  // Authorization must stay first: each attempt overwrites headers[0] with a fresh signature.
  request.headers = {{"Authorization", ""}, {"Content-Type", mime}, {"X-SHA-256", hash}};
  with_auth_tag(request);

  // One pass of attempts against one URL; the content is shared by every
  // attempt and both passes.
  auto pass = [&](std::string url) -> CliResult<std::string> {
    request.url = std::move(url);
    return run_with_retry([&]() -> CliResult<std::string> {
      // A new authorization is signed for every attempt rather than reused across retries.
      auto authorization = sign_blossom_upload(keys_, hash, mime, base_url_);
      if (!authorization) return fail(authorization.error());
      request.headers[0].second = std::move(*authorization);
      auto response = http_.send(request);
      if (!response) return fail(CliError::network(std::move(response.error())));
      if (!resp_was_success(response->status)) return fail(refused(*response));
      if (response->body_error) return fail(CliError::network(*response->body_error));
      // The body is checked as a descriptor inside the attempt. An undecodable answer thus becomes
      // a Decode transport error, which run_with_retry retries.
      if (auto blob = BlobDescriptor::from_json(response->body); !blob) {
        platform::http::TransportError decode;
        decode.kind = platform::http::TransportKind::Decode;
        decode.message = "error decoding response body";
        decode.causes = {blob.error()};
        return fail(CliError::network(std::move(decode)));
      }
      return std::move(response->body);
    });
  };
  // If /upload is refused with 404 or 405, one more full pass goes to /media/upload. Any other
  // failure from the first pass is returned as is.
  auto result = pass(base_url_ + "/upload");
  if (!result && result.error().kind() == CliError::Kind::Relay &&
      (result.error().status() == 404 || result.error().status() == 405))
    result = pass(base_url_ + "/media/upload");
  if (!result) return fail(result.error());
  auto blob = BlobDescriptor::from_json(*result);
  if (!blob) return fail(CliError::other(blob.error()));  // unreachable: checked in the attempt
  return std::move(*blob);
}

// ---- reads ------------------------------------------------------------------------------

CliResult<std::string> TessaryPruvClient::download_media(std::string_view input) const {
  // The input is resolved and its origin checked before any signing, so no authorization is made
  // for an off-relay URL.
  auto url = media_url_from_input(base_url_, input);
  if (!url) return fail(url.error());
  // A client of its own: a read never follows a redirect, so the
  // authorization never reaches another origin.
  platform::http::ClientConfig config = http_.config();
  config.timeout = MEDIA_READ_TIMEOUT;
  config.connect_timeout = MEDIA_READ_TIMEOUT;
  config.follow_redirects = false;
  // The body cap is the video limit for every media read, whatever the type.
  config.max_body_bytes = MEDIA_VIDEO_MAX_BYTES;
  const platform::http::Client media_http(config);
  return run_with_retry([&]() -> CliResult<std::string> {
    // Signed inside the attempt, so every retry carries a fresh authorization for the same URL.
    auto authorization = sign_blossom_get(keys_, *url);
    if (!authorization) return fail(authorization.error());
    platform::http::Request request;
    request.method = "GET";
    request.url = *url;
    request.follow_redirects = false;
    request.headers = {{"Authorization", std::move(*authorization)}};
    with_auth_tag(request);
    auto response = media_http.send(request);
    if (!response) return fail(CliError::network(std::move(response.error())));
    if (!resp_was_success(response->status)) return fail(refused(*response));
    if (response->body_error) return fail(CliError::network(*response->body_error));
    // Returned as raw bytes with no UTF-8 conversion, unlike handle_response.
    return std::move(response->body);
  });
}

CliResult<void> TessaryPruvClient::download_media_to_file(std::string_view input,
                                                          const std::filesystem::path& target) const {
  // The whole download is held in memory before the disk is touched, so a failed download leaves
  // the target as it was.
  auto bytes = download_media(input);
  if (!bytes) return fail(bytes.error());
  const std::string shown = target.string();
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the target's directory so the final rename stays on one file
  // system. mkstemp fills the six X's to make the name unique.
  std::string temp = (dir / ("." + target.filename().string() + ".part-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(CliError::other(fmt::format("failed to write {}: {}", shown, system_text(errno))));
  Fd guard{fd};
  auto give_up = [&](int err) {
    ::unlink(temp.c_str());
    return fail(CliError::other(fmt::format("failed to write {}: {}", shown, system_text(err))));
  };
  // mkstemp makes the file private; a downloaded file gets the usual mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return give_up(errno);
  std::string_view rest = *bytes;
  // write may take fewer bytes than asked. The loop resumes with what remains and retries on
  // EINTR.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Data reaches the disk before the rename, so the target never names a file whose contents were
  // not written out.
  if (::fsync(fd) != 0) return give_up(errno);
  // The guard gives up the descriptor first, so it is closed only once, here, where a close error
  // can still be reported.
  guard.fd = -1;
  if (::close(fd) != 0) return give_up(errno);
  // rename replaces an existing target in one step. On failure the temporary file is removed and
  // the target is unchanged.
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno);
  return {};
}

}  // namespace tessary_pruv_cli
