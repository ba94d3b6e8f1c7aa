/*
 * Sends REST calls to the relay's HTTP side, with a base URL taken from the websocket URL.
 * bridge_post rebuilds and signs the request on every attempt, sends it through the injected
 * transport, and sorts each outcome into an AttemptOutcome. RestRetry then decides between
 * returning, failing and sleeping. query and submit_event sit on top of bridge_post and parse its
 * body as JSON. The transport's clock and wall hooks are optional, and the system clock is used
 * when either one is missing.
 */
#include "tessary_pruv_acp/relay/rest_client.hpp"

#include <chrono>

#include "platform/async/clock.hpp"
#include "platform/net/http_client.hpp"
#include "tessary_pruv_acp/relay/rest.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"

namespace tessary_pruv_acp::relay {

namespace {

using platform::json;
namespace async = platform::async;
namespace net = platform::net;

// The answer's status line as people know it ("503 Service Unavailable"
// reads as "Service Unavailable").
std::string_view reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Any unlisted status gets an empty phrase, so the error text ends right after the number.
    default: return "";
  }
}

std::int64_t unix_secs(WallTime wall) {
  // Whole seconds since the epoch, truncated. This is the created_at value for the auth event.
  return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

}  // namespace

RestClient::RestClient(std::string_view relay_url, nostr::Keys keys,
                       const std::optional<std::vector<std::string>>& auth_tag, RestTransport transport)
    : base_url_(rest_base_url(relay_url)), keys_(std::move(keys)), transport_(std::move(transport)) {
  // The auth tag is turned into JSON once here and reused as the header value on every request.
  if (auth_tag) auth_tag_json_ = platform::dump(json(*auth_tag));
}

async::Task<std::expected<std::string, RelayError>> RestClient::bridge_post(std::string path, std::string body) {
  const std::string url = base_url_ + path;
  auto& clock = transport_.clock ? *transport_.clock : async::system_time();
  // The wall time is read again at each use. Every attempt's signature and jitter then use the
  // current time, not the time the call started.
  const auto wall = [this] { return transport_.wall ? transport_.wall() : std::chrono::system_clock::now(); };
  RestRetry retry("POST", url);
  for (;;) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.connect_timeout = kRestConnectTimeout;
    request.timeout = kRestRequestTimeout;
    // The header is signed again for each attempt, so a retry carries a fresh nonce and timestamp
    // instead of repeating the earlier header.
    request.headers.emplace_back("Authorization", nip98_authorization(keys_, "POST", url, body, unix_secs(wall())));
    request.headers.emplace_back("Content-Type", "application/json");
    if (auth_tag_json_) request.headers.emplace_back(std::string(kAuthTagHeader), *auth_tag_json_);
    // The body is copied because the request is moved into fetch. The original string stays for
    // later retries and their payload hash.
    request.body = body;
    auto answer = co_await transport_.http->fetch(std::move(request));
    AttemptOutcome outcome;
    if (!answer) {
      const auto& error = answer.error();
      // Timeouts and connect, resolve, send or receive failures count as network errors and are
      // retried. Every other transport error kind fails at once.
      const bool network = error.timed_out() || error.kind == net::HttpErrorKind::Connect ||
                           error.kind == net::HttpErrorKind::Resolve || error.kind == net::HttpErrorKind::Send ||
                           error.kind == net::HttpErrorKind::Receive;
      outcome.kind = network ? AttemptOutcome::Kind::NetworkError : AttemptOutcome::Kind::TransportError;
      outcome.error = error.message;
    } else if (answer->status < 200 || answer->status > 299) {
      outcome.kind = AttemptOutcome::Kind::Status;
      outcome.status = static_cast<unsigned>(answer->status);
      outcome.reason = std::string(reason_phrase(answer->status));
    } else {
      // Any 2xx body is returned as it is, even an empty one. The wrappers decide what an empty
      // body means.
      co_return std::move(answer->body);
    }
    const auto decision = retry.after(outcome, wall());
    if (decision.kind == RetryDecision::Kind::Fail) co_return std::unexpected(RelayError::http(decision.error));
    co_await async::sleep_for(clock, decision.wait);
  }
}

async::Task<std::expected<json, RelayError>> RestClient::query(json filters) {
  auto body = co_await bridge_post("/query", platform::dump(filters));
  if (!body) co_return std::unexpected(body.error());
  // The body is parsed without exceptions. An empty body gets a different message from one that is
  // not JSON.
  auto parsed = json::parse(*body, nullptr, false);
  if (parsed.is_discarded())
    co_return std::unexpected(RelayError::http(body->empty() ? "empty answer to /query" : "answer to /query is not JSON"));
  co_return parsed;
}

async::Task<std::expected<json, RelayError>> RestClient::submit_event(nostr::Event event) {
  auto body = co_await bridge_post("/events", event.to_json());
  if (!body) co_return std::unexpected(body.error());
  // An empty answer to /events counts as success and comes back as JSON null. An empty answer to
  // /query is an error.
  if (body->empty()) co_return json(nullptr);
  auto parsed = json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) co_return std::unexpected(RelayError::http("answer to /events is not JSON"));
  co_return parsed;
}

}  // namespace tessary_pruv_acp::relay
