/*
 * Builds the relay HTTP client, signs Nostr events with the identity keys, and produces
 * `Authorization` values for NIP-98 requests and for media upload and download.
 * `ClientOptions::from_env` turns environment text into time-outs and a retry-wait cap, falling
 * back to defaults on bad input. `create` checks the owner-attestation pair before the constructor
 * builds the HTTP client and fills in any retry hooks the caller left empty. `sign_event_at` adds
 * the stored attestation tag and rejects a signed event whose count of `auth` tags differs from
 * the one expected. The two URL helpers rewrite `ws`/`wss` schemes to `http`/`https` and back.
 */
#include "tessary_pruv_cli/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>
#include <thread>

#include "nostr/base64.hpp"
#include "nostr/crypto.hpp"
#include "nostr/hex.hpp"
#include "nostr/util.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/relay_authority.hpp"

namespace tessary_pruv_cli {

namespace {

// Longest time-out taken from the environment (keeps milliseconds in range).
constexpr std::uint64_t MAX_TIMEOUT_SECS = 1'000'000'000;

// After each replacement the search resumes past the inserted text, so a `to` that contains `from`
// is not matched again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The real hooks: a blocking thread sleep, and a uniform draw in [0, 1) from a per-thread 64-bit
// Mersenne Twister that is seeded once from `random_device`.
RetryHooks default_hooks() {
  RetryHooks hooks;
  hooks.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  hooks.uniform = [] {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
  return hooks;
}

// Turns any exception thrown by `nostr::sign_event` into a `CliError::other` result, so callers
// only handle results.
CliResult<nostr::Event> sign_with(const nostr::UnsignedEvent& builder, const nostr::Keys& keys,
                                  std::int64_t created_at) {
  try {
    return nostr::sign_event(builder, keys, created_at);
  } catch (const std::exception& e) {
    return fail(CliError::other(fmt::format("signing failed: {}", e.what())));
  }
}

}  // namespace

// Accepts plain decimal digits with at most one leading '+'. Absent, non-UTF-8, empty,
// signed-only, non-digit, overflowing or zero input all give `default_secs`. For example, "+30"
// gives 30 s, "0" gives the default, and "5000000000" is capped at 1000000000 s.
std::chrono::seconds duration_secs_from(std::optional<std::string_view> value, std::uint64_t default_secs) {
  std::chrono::seconds fallback(default_secs);
  if (!value || !validate::is_valid_utf8(*value)) return fallback;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that `n * 10 + d` still fits in 64 bits. On overflow the whole
    // value is rejected rather than wrapped.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
    n = n * 10 + d;
  }
  if (n == 0) return fallback;
  return std::chrono::seconds(std::min(n, MAX_TIMEOUT_SECS));
}

std::chrono::seconds env_duration_secs(const platform::Environment& env, const char* name,
                                       std::uint64_t default_secs) {
  auto value = env.get(name);
  return duration_secs_from(value ? std::optional<std::string_view>(*value) : std::nullopt, default_secs);
}

ClientOptions ClientOptions::from_env(const platform::Environment& env) {
  ClientOptions options;
  options.timeout = env_duration_secs(env, TIMEOUT_ENV, DEFAULT_TIMEOUT_SECS);
  options.connect_timeout = env_duration_secs(env, CONNECT_TIMEOUT_ENV, DEFAULT_CONNECT_TIMEOUT_SECS);
  // The retry cap is taken only from one to nine digits with no sign, so `stoll` cannot overflow;
  // the largest accepted value is 999999999 ms. Any other non-empty text leaves the default cap
  // unchanged.
  if (auto cap = env.get(RETRY_MAX_WAIT_ENV); cap && !cap->empty()) {
    std::string_view text(*cap);
    bool digits = text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) options.max_retry_wait = std::chrono::milliseconds(std::stoll(std::string(text)));
  }
  auto tag = env.get(AUTH_TAG_ENV);
  // Only records that the variable is present and valid UTF-8. The tag's content is not parsed
  // here.
  options.auth_tag_in_environment = tag && validate::is_valid_utf8(*tag);
  return options;
}

// Every occurrence is replaced, not just a leading scheme. All trailing slashes are removed, so a
// URL ending in "//" loses both.
std::string normalize_relay_url(std::string_view url) {
  std::string out(url);
  replace_all(out, "wss://", "https://");
  replace_all(out, "ws://", "http://");
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Only the schemes change in this direction; trailing slashes are kept.
std::string to_ws_url(std::string_view url) {
  std::string out(url);
  replace_all(out, "https://", "wss://");
  replace_all(out, "http://", "ws://");
  return out;
}

TessaryPruvClient::TessaryPruvClient(std::string base_url, nostr::Keys keys, std::optional<nostr::Tag> auth_tag,
                                     std::optional<std::string> auth_tag_json, ClientOptions options)
    : keys_(std::move(keys)),
      auth_tag_(std::move(auth_tag)),
      auth_tag_json_(std::move(auth_tag_json)),
      http_([&] {
        platform::http::ClientConfig config;
        config.timeout = options.timeout;
        config.connect_timeout = options.connect_timeout;
        config.max_body_bytes = options.max_answer_bytes;
        return platform::http::Client(config);
      }()),
      base_url_(std::move(base_url)),
      hooks_(std::move(options.hooks)),
      max_retry_wait_(options.max_retry_wait),
      max_query_pages_(options.max_query_pages),
      max_query_events_(options.max_query_events),
      auth_tag_in_environment_(options.auth_tag_in_environment) {
  // Only empty hooks are replaced, so a caller may supply just one of `sleep` or `uniform` and
  // keep the real other one.
  RetryHooks defaults = default_hooks();
  if (!hooks_.sleep) hooks_.sleep = std::move(defaults.sleep);
  if (!hooks_.uniform) hooks_.uniform = std::move(defaults.uniform);
}

CliResult<TessaryPruvClient> TessaryPruvClient::create(std::string base_url, nostr::Keys keys,
                                                       std::optional<nostr::Tag> auth_tag,
                                                       std::optional<std::string> auth_tag_json,
                                                       ClientOptions options) {
  // The parsed tag and its JSON text must both be present or both absent. Later code relies on
  // this: the header uses the text and signing uses the tag.
  if (auth_tag.has_value() != auth_tag_json.has_value())
    return fail(CliError::other("owner attestation: the tag and its JSON text must be given together"));
  // The JSON text goes into a header exactly as given; a line break or NUL
  // would let it end the header early.
  if (auth_tag_json && auth_tag_json->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return fail(CliError::user("owner-attestation tag must not contain CR, LF or NUL characters"));
  return TessaryPruvClient(std::move(base_url), std::move(keys), std::move(auth_tag), std::move(auth_tag_json),
                           std::move(options));
}

platform::http::Request& TessaryPruvClient::with_auth_tag(platform::http::Request& request) const {
  // Adds the header only when attestation text exists, and returns the same request so the call
  // can be chained.
  if (auth_tag_json_) request.headers.emplace_back("x-auth-tag", *auth_tag_json_);
  return request;
}

std::optional<std::string> TessaryPruvClient::auth_tag_owner_hex() const {
  // The owner sits in the tag's second value; a tag with fewer than two values yields no owner.
  if (!auth_tag_ || auth_tag_->values.size() < 2) return std::nullopt;
  return auth_tag_->values[1];
}

void TessaryPruvClient::wait(std::chrono::nanoseconds delay) const {
  // When a cap is configured, any longer delay is cut down to it before the sleep hook runs.
  if (max_retry_wait_) delay = std::min<std::chrono::nanoseconds>(delay, *max_retry_wait_);
  hooks_.sleep(delay);
}

CliResult<nostr::Event> TessaryPruvClient::sign_event(nostr::UnsignedEvent builder) const {
  return sign_event_at(std::move(builder), nostr::unix_now());
}

CliResult<nostr::Event> TessaryPruvClient::sign_event_at(nostr::UnsignedEvent builder, std::int64_t created_at) const {
  // The builder is taken by value, so appending the attestation does not change the caller's copy.
  if (auth_tag_) builder.tags.push_back(*auth_tag_);
  auto signed_event = sign_with(builder, keys_, created_at);
  if (!signed_event) return signed_event;
  // Counts `auth` tags after signing. With an attestation exactly one is expected, otherwise none.
  // A builder that already held its own `auth` tag therefore fails, and the signed event is
  // discarded.
  std::size_t count = 0;
  for (const auto& tag : signed_event->tags)
    if (!tag.values.empty() && tag.values[0] == "auth") ++count;
  std::size_t expected = auth_tag_ ? 1 : 0;
  if (count != expected)
    return fail(CliError::other(fmt::format(
        "event has {} auth tags — expected {}; callers must not add auth tags manually", count, expected)));
  return signed_event;
}

// Adds no attestation and skips the `auth`-tag count. Archive requests use it because they carry
// the target's attestation instead.
CliResult<nostr::Event> TessaryPruvClient::sign_event_unchecked(const nostr::UnsignedEvent& builder) const {
  return sign_with(builder, keys_, nostr::unix_now());
}

// Builds a kind 27235 event with the URL, the method and a random UUID nonce, plus the body's
// SHA-256 hex when a body is given. The result is "Nostr " followed by the standard base64 of the
// signed event JSON.
CliResult<std::string> sign_nip98(const nostr::Keys& keys, std::string_view method, std::string_view url,
                                  std::optional<std::string_view> body) {
  nostr::UnsignedEvent event;
  event.kind = 27235;
  event.tags.push_back(nostr::Tag{"u", std::string(url)});
  event.tags.push_back(nostr::Tag{"method", std::string(method)});
  event.tags.push_back(nostr::Tag{"nonce", nostr::uuid_v4()});
  if (body) event.tags.push_back(nostr::Tag{"payload", nostr::to_hex(nostr::sha256(*body))});
  try {
    auto signed_event = nostr::sign_event(event, keys, nostr::unix_now());
    return "Nostr " + nostr::base64_encode(signed_event.to_json());
  } catch (const std::exception& e) {
    return fail(CliError::other(fmt::format("NIP-98 signing failed: {}", e.what())));
  }
}

namespace {

// Media authorizations use kind 24242 and base64url encoding, whereas NIP-98 uses standard base64.
CliResult<std::string> sign_media_auth(const nostr::Keys& keys, std::vector<nostr::Tag> tags, std::string content) {
  nostr::UnsignedEvent event;
  event.kind = 24242;
  event.tags = std::move(tags);
  event.content = std::move(content);
  try {
    auto signed_event = nostr::sign_event(event, keys, nostr::unix_now());
    return "Nostr " + nostr::base64url_encode(signed_event.to_json());
  } catch (const std::exception& e) {
    return fail(CliError::other(fmt::format("signing failed: {}", e.what())));
  }
}

}  // namespace

CliResult<std::string> sign_blossom_upload(const nostr::Keys& keys, std::string_view sha256_hex,
                                           std::string_view mime_type, std::string_view relay_base_url) {
  bool video = mime_type.size() >= 6 && mime_type.starts_with("video/");
  // Video MIME types get the longer expiry constant; every other type gets
  // `MEDIA_AUTH_EXPIRY_SECS`.
  std::int64_t expiry = nostr::unix_now() + (video ? MEDIA_AUTH_VIDEO_EXPIRY_SECS : MEDIA_AUTH_EXPIRY_SECS);
  std::vector<nostr::Tag> tags{nostr::Tag{"t", "upload"}, nostr::Tag{"x", std::string(sha256_hex)},
                               nostr::Tag{"expiration", std::to_string(expiry)}};
  // Without an authority the upload still goes ahead, unbound to a server.
  std::string authority = tessary_pruv_sdk::tenant::relay_url_authority(relay_base_url);
  if (!authority.empty()) tags.push_back(nostr::Tag{"server", authority});
  return sign_media_auth(keys, std::move(tags), "Upload file");
}

CliResult<std::string> sign_blossom_get(const nostr::Keys& keys, std::string_view media_url) {
  std::int64_t expiry = nostr::unix_now() + MEDIA_AUTH_EXPIRY_SECS;
  // Unlike upload, a download authorization needs a server authority; an empty authority becomes a
  // user error.
  std::string authority = tessary_pruv_sdk::tenant::relay_url_authority(media_url);
  if (authority.empty()) return fail(CliError::user(fmt::format("invalid media URL: {}", media_url)));
  return sign_media_auth(keys,
                         {nostr::Tag{"t", "get"}, nostr::Tag{"expiration", std::to_string(expiry)},
                          nostr::Tag{"server", authority}},
                         "Get media");
}

}  // namespace tessary_pruv_cli
