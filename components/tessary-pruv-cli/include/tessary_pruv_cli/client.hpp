#pragma once
// The command-line client's one connection object to the relay: signs
// events (adding the owner attestation exactly once), submits them to
// /events with bounded retry, and queries /query page by page. Every call
// is blocking: one process runs one command.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Filters and events are nlohmann::json values; callers of the functions
// that take or return them include "platform/json.hpp".
#include <nlohmann/json_fwd.hpp>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/http.hpp"
#include "tessary_pruv_cli/error.hpp"

namespace tessary_pruv_ws_client::connection {
struct PublishLimits;
}

namespace tessary_pruv_cli {

struct BlobDescriptor;  // media.hpp

inline constexpr std::uint64_t DEFAULT_TIMEOUT_SECS = 30;
inline constexpr std::uint64_t DEFAULT_CONNECT_TIMEOUT_SECS = 15;
inline constexpr const char* TIMEOUT_ENV = "TESSARY_PRUV_TIMEOUT_SECS";
inline constexpr const char* CONNECT_TIMEOUT_ENV = "TESSARY_PRUV_CONNECT_TIMEOUT_SECS";
inline constexpr const char* AUTH_TAG_ENV = "TESSARY_PRUV_AUTH_TAG";
// Test knob: caps every wait between attempts (milliseconds), so that
// process-level tests of retried commands never wait for real.
inline constexpr const char* RETRY_MAX_WAIT_ENV = "TESSARY_PRUV_RETRY_MAX_WAIT_MS";

// Attempts per request: the first and at most two repetitions.
inline constexpr int RETRY_MAX_ATTEMPTS = 3;
// Longest wait taken from a relay's "retry in Ns" hint.
inline constexpr std::chrono::seconds RETRY_HINT_CAP{30};
// Largest relay answer read (a full page of 500 events of the largest
// content fits well within it).
inline constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024 * 1024;
// Events per page of a paged query.
inline constexpr std::uint32_t QUERY_PAGE_SIZE = 500;
// Bounds of one paged walk: a relay that keeps answering full pages with an
// advancing cursor must not keep the client reading forever.
inline constexpr std::uint32_t QUERY_MAX_PAGES = 200;
inline constexpr std::uint64_t QUERY_MAX_EVENTS = std::uint64_t{QUERY_MAX_PAGES} * QUERY_PAGE_SIZE;

// A time-out in whole seconds from an environment variable: unsigned
// decimal with an optional leading '+'; unset, malformed or 0 gives the
// default.
std::chrono::seconds env_duration_secs(const char* name, std::uint64_t default_secs);
// The same rule applied to a value (nullopt: unset).
std::chrono::seconds duration_secs_from(std::optional<std::string_view> value, std::uint64_t default_secs);

// Waiting between attempts, injectable so that tests never sleep.
struct RetryHooks {
  // Blocks for the given time. Default: std::this_thread::sleep_for.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // A uniform number in [0, 1). Default: a per-thread generator.
  std::function<double()> uniform;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{DEFAULT_TIMEOUT_SECS * 1000};
  std::chrono::milliseconds connect_timeout{DEFAULT_CONNECT_TIMEOUT_SECS * 1000};
  RetryHooks hooks;
  // Upper bound of every wait between attempts; none by default.
  std::optional<std::chrono::milliseconds> max_retry_wait;
  // Largest answer read, and the bounds of a paged walk (smaller in tests).
  std::size_t max_answer_bytes = MAX_ANSWER_BYTES;
  std::uint32_t max_query_pages = QUERY_MAX_PAGES;
  std::uint64_t max_query_events = QUERY_MAX_EVENTS;
  // Time-outs from TESSARY_PRUV_TIMEOUT_SECS and
  // TESSARY_PRUV_CONNECT_TIMEOUT_SECS, the wait cap from
  // TESSARY_PRUV_RETRY_MAX_WAIT_MS (digits only), default hooks.
  static ClientOptions from_env();
};

// HTTP form of a relay URL: wss:// -> https://, ws:// -> http:// (anywhere
// in the text), trailing '/' removed.
std::string normalize_relay_url(std::string_view url);
// WebSocket form: https:// -> wss://, http:// -> ws://; trailing '/' kept.
std::string to_ws_url(std::string_view url);

class TessaryPruvClient {
 public:
  // `auth_tag` and `auth_tag_json` are both present or both absent; the
  // JSON text is sent unchanged in the x-auth-tag header. A header text
  // holding CR, LF or NUL is refused as a user error.
  static CliResult<TessaryPruvClient> create(std::string base_url, nostr::Keys keys,
                                             std::optional<nostr::Tag> auth_tag,
                                             std::optional<std::string> auth_tag_json,
                                             ClientOptions options = ClientOptions::from_env());

  const nostr::Keys& keys() const { return keys_; }
  const std::string& base_url() const { return base_url_; }
  const std::optional<nostr::Tag>& auth_tag() const { return auth_tag_; }
  const std::optional<std::string>& auth_tag_json() const { return auth_tag_json_; }
  const platform::http::Client& http() const { return http_; }
  const RetryHooks& hooks() const { return hooks_; }

  // Adds x-auth-tag when an attestation is configured.
  platform::http::Request& with_auth_tag(platform::http::Request& request) const;
  // The owner's public key (element 1 of the attestation tag), if any.
  std::optional<std::string> auth_tag_owner_hex() const;

  // Appends the attestation (when configured), signs, and checks that the
  // signed event carries exactly the expected number of `auth` tags.
  CliResult<nostr::Event> sign_event(nostr::UnsignedEvent builder) const;
  // The same at the given creation time (a rewrite that must carry its own).
  CliResult<nostr::Event> sign_event_at(nostr::UnsignedEvent builder, std::int64_t created_at) const;
  // Signs the builder as it is (the self-tag rule still applies).
  CliResult<nostr::Event> sign_event_unchecked(const nostr::UnsignedEvent& builder) const;

  // Posts the event to /events. Moderation kinds 9040-9044 are never resent
  // once they may have arrived; every other kind is resent under the shared
  // policy, and an exhausted retry that leaves the outcome open is
  // DeliveryUnknown. A 2xx answer with "accepted": false is a refusal:
  // Conflict for "duplicate:" (unless an earlier attempt may have stored the
  // event, which makes it a delivery), Relay otherwise. When given,
  // `delivered_by_resend` tells whether a "duplicate" answer was the relay
  // holding our own earlier attempt of this very event.
  CliResult<std::string> submit_event(const nostr::Event& event, bool* delivered_by_resend = nullptr) const;

  // Posts the filters (JSON objects) to /query; returns the answer text.
  CliResult<std::string> query_multi(const std::vector<nlohmann::json>& filters) const;
  // Walks the filter page by page (at most 500 events per page) with the
  // (until, before_id) cursor, up to `max` events when given. A walk that
  // would go past the page or event bound stops with an error.
  CliResult<std::vector<nlohmann::json>> query_pages(nlohmann::json filter,
                                                     std::optional<std::uint32_t> max) const;
  // The same walk, handing each page to `on_page` as it arrives (the page is
  // the callee's to take apart) instead of keeping every page: memory stays
  // at one page however long the walk. An error from `on_page` ends it.
  CliResult<void> for_each_query_page(
      nlohmann::json filter, std::optional<std::uint32_t> max,
      const std::function<CliResult<void>(std::vector<nlohmann::json>& page)>& on_page) const;
  // Authenticated GET of base URL + path (path begins with '/').
  CliResult<std::string> get_authed(std::string_view path) const;

  // Media (media.hpp). Uploads the file to /upload, repeating the upload on
  // /media/upload when /upload answers 404 or 405.
  CliResult<BlobDescriptor> upload_file(const std::filesystem::path& path) const;
  // Reads a blob from the relay's own origin; redirects are not followed.
  CliResult<std::string> download_media(std::string_view input) const;
  // The same, written to a temporary file beside `target` that replaces it
  // only once complete: a failed read leaves an existing file untouched.
  CliResult<void> download_media_to_file(std::string_view input, const std::filesystem::path& target) const;

  // Publishes a signed ephemeral event over a WebSocket opened for it alone,
  // after NIP-42 authentication. Returns {"accepted":true,"event_id":..,
  // "message":..}; a refusal of the event is a Relay error with status 400.
  CliResult<std::string> publish_ephemeral_event(const nostr::Event& event) const;
  // The same under other time limits (tests).
  CliResult<std::string> publish_ephemeral_event(const nostr::Event& event,
                                                 const tessary_pruv_ws_client::connection::PublishLimits& limits) const;

 private:
  TessaryPruvClient(std::string base_url, nostr::Keys keys, std::optional<nostr::Tag> auth_tag,
                    std::optional<std::string> auth_tag_json, ClientOptions options);

  // One attempt's outcome: a result, or an error to be judged by the policy.
  using Attempt = std::function<CliResult<std::string>()>;
  CliResult<std::string> run_with_retry(const Attempt& attempt, bool* ambiguous_seen = nullptr) const;
  // A request to the relay carrying its NIP-98 authorization (over the
  // JSON body when there is one) and the attestation header.
  CliResult<platform::http::Request> signed_request(std::string_view method, const std::string& url,
                                                    std::optional<std::string_view> json_body) const;
  CliResult<std::string> post_signed(const std::string& url, const std::string& body,
                                     int* status_out = nullptr) const;
  CliResult<std::string> submit_moderation(const nostr::Event& event, const std::string& url,
                                           const std::string& body) const;
  void wait(std::chrono::nanoseconds delay) const;

  nostr::Keys keys_;
  std::optional<nostr::Tag> auth_tag_;
  std::optional<std::string> auth_tag_json_;
  platform::http::Client http_;
  std::string base_url_;
  RetryHooks hooks_;
  std::optional<std::chrono::milliseconds> max_retry_wait_;
  std::uint32_t max_query_pages_;
  std::uint64_t max_query_events_;
};

// ---- authorization headers -------------------------------------------------

// "Nostr " + standard base64 of a kind-27235 event with u, method, nonce
// and (when a body is given, even an empty one) payload tags.
CliResult<std::string> sign_nip98(const nostr::Keys& keys, std::string_view method, std::string_view url,
                                  std::optional<std::string_view> body);

// Media authorization (kind 24242), "Nostr " + URL-safe base64 without
// padding. Uploads expire after 600 s (3600 s for video/ types) and name the
// relay's authority when it can be derived; reads expire after 600 s and
// need the media URL's authority.
inline constexpr std::int64_t MEDIA_AUTH_EXPIRY_SECS = 600;
inline constexpr std::int64_t MEDIA_AUTH_VIDEO_EXPIRY_SECS = 3600;
CliResult<std::string> sign_blossom_upload(const nostr::Keys& keys, std::string_view sha256_hex,
                                           std::string_view mime_type, std::string_view relay_base_url);
CliResult<std::string> sign_blossom_get(const nostr::Keys& keys, std::string_view media_url);

// ---- answers -----------------------------------------------------------------

bool resp_was_success(int status);
// The body of a 2xx answer, or the error the answer means.
CliResult<std::string> handle_response(const platform::http::Response& response);
// The random wait before attempt n + 1 (n is 0 or 1).
std::chrono::nanoseconds jitter_delay(int attempt, const std::function<double()>& uniform);
// Seconds of the first "retry in Ns" in the text.
std::optional<std::uint64_t> parse_retry_hint_text(std::string_view text);
bool is_stored_event_exhaustion_ambiguous(const CliError& error);
// `error` (when a string), else `message` (when a string) of a JSON answer.
std::optional<std::string> extract_relay_message_field(std::string_view body);
// A field of the JSON carried in a "response:"-prefixed `message`.
std::optional<std::string> extract_relay_response_field(std::string_view body, std::string_view field);
// {"accepted":..,"event_id":..,"message":..} or the answer unchanged.
std::string normalize_write_response(std::string_view body);
// The `accepted` flag (true only for a JSON true) and the `message` (when a
// string) of a write answer; an answer that is not JSON is an error.
struct WriteAnswer {
  bool accepted = false;
  std::string message;
};
CliResult<WriteAnswer> read_write_answer(std::string_view body);
// Prints the answer with the id field set (and accepted: true when absent).
void print_create_response(std::string_view body, std::string_view id_field, std::string_view id_value);
void print_create_response(std::string_view body, std::string_view id_field, std::string_view id_value,
                           std::ostream& out);

// ---- reading events ------------------------------------------------------

// Sets until and before_id from the last event of a full page.
CliResult<void> advance_query_cursor(nlohmann::json& filter, const std::vector<nlohmann::json>& page);
// Compact JSON array of normalized events (content, created_at, id, kind,
// pubkey, tags).
std::string normalize_events(const std::vector<nlohmann::json>& events);
std::string extract_d_tag(const nlohmann::json& event);
std::string extract_tag_value(const nlohmann::json& event, std::string_view name);
// [{pubkey, role}] from the `p` tags.
nlohmann::json extract_p_tags(const nlohmann::json& event);

}  // namespace tessary_pruv_cli
