#pragma once
// A small blocking HTTP client. One request is one call; the caller's thread
// waits for the answer. The connection is kept open for the next request to
// the same server (copies of a client share it; calls may come from several
// threads). Failures below HTTP come back as a
// TransportError whose kind tells where the request broke, which the relay
// client needs to decide whether a write may have reached the server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_headers.hpp"

namespace platform::http {

namespace detail {
struct ConnectionCache;
}

// Where a request failed. Exactly one kind per error; `timed_out` is kept
// apart because a connect attempt can also end by a time-out, and the
// connection test must come first.
enum class TransportKind {
  Connect,   // no connection was made (refused, unresolvable host, TLS handshake)
  Timeout,   // the request time-out elapsed after the connection was made
  Send,      // the connection broke while the request was being sent, or
             // before any answer header arrived
  BodyRead,  // the status and headers arrived, the body did not (fully)
  Decode,    // the body arrived but could not be decoded
  Build,     // the request itself is unusable (URL, header text)
  Redirect,  // a redirect could not be followed (too many, bad target)
  Other,
};

struct TransportError {
  TransportKind kind = TransportKind::Other;
  bool timed_out = false;
  // One-line description, without causes.
  std::string message;
  // Underlying causes, outermost first (libcurl's detail, then the
  // operating system's reason when there is one).
  std::vector<std::string> causes;
  // The answer exceeded the body size bound: asking again would only fetch
  // the same answer, so this is never a transient failure.
  bool too_large = false;

  bool is_connect() const { return kind == TransportKind::Connect; }
  bool is_timeout() const { return timed_out || kind == TransportKind::Timeout; }
  // The message followed by each cause not already contained in the text
  // gathered so far, joined by ": ".
  std::string chain_text() const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Overrides of the client's settings for this one request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<bool> follow_redirects;
};

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in arrival order
  std::string body;
  // Set when the status and headers arrived but the body could not be read
  // (or exceeded the size bound); `body` then holds what did arrive.
  std::optional<TransportError> body_error;

  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientConfig {
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{15'000};
  bool follow_redirects = true;
  std::size_t max_redirects = 10;
  // Bodies larger than this are cut off and reported as a body error.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // When false, proxy settings of the environment are ignored (for requests
  // whose address must be pinned).
  bool use_env_proxy = true;
  std::string user_agent = "tessary-pruv";
};

class Client {
 public:
  explicit Client(ClientConfig config = {});
  const ClientConfig& config() const { return config_; }

  // Sends the request and waits for the whole answer. A non-2xx status is a
  // Response, not an error. Header names or values holding CR, LF or NUL are
  // refused as a Build error before anything is sent.
  std::expected<Response, TransportError> send(const Request& request) const;

 private:
  ClientConfig config_;
  std::shared_ptr<detail::ConnectionCache> connections_;
};

std::string_view kind_name(TransportKind kind);

}  // namespace platform::http
