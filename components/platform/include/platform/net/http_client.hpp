#pragma once
// The asynchronous HTTP client of the long-running programs. Many requests
// run at once on one executor; each is a coroutine that can be cancelled
// (Asio per-operation cancellation) at any await, which stops its transfer.
//
// Bodies are streamed: open() returns once the final response head is there
// and the body is then read piece by piece, never more than the request's
// size limit (the transfer stops at the first byte past it). fetch() reads
// the whole body the same way. A non-2xx status is a response, not an error.
//
// Proxy settings of the environment are never used. Time limits run on the
// client's TimeSource (libcurl's own are not used). Use a client only from
// the thread that runs its executor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/clock.hpp"
#include "platform/http_headers.hpp"

namespace platform::net {

using http::Headers;

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultTotalTimeout{60'000};
inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr int kDefaultMaxRedirects = 5;

enum class HttpErrorKind {
  InvalidRequest,  // the request cannot be sent (URL, method, header field, options)
  Resolve,         // the host name did not resolve
  Connect,         // no connection (refused, unreachable)
  ConnectTimeout,  // no connection within the connect time-out
  Tls,             // the TLS handshake or the certificate check failed
  Timeout,         // the total time-out elapsed after the connection was made
  Send,            // the connection broke before the response head arrived
  Receive,         // the connection broke while the body was read
  TooLarge,        // the body is longer than the request allows
  Redirect,        // too many redirects, or a target that cannot be followed
  Decode,          // the body's content encoding could not be decoded
  Cancelled,       // the awaiting operation was cancelled
  Other,
};

std::string_view kind_name(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  // One line: what failed, then libcurl's detail when there is one.
  std::string message;
  // The response status when the head had arrived before the failure.
  int status = 0;
  // TooLarge refused before the body because of this announced length.
  std::optional<std::uint64_t> declared_length;

  bool timed_out() const {
    return kind == HttpErrorKind::Timeout || kind == HttpErrorKind::ConnectTimeout;
  }
  // True when the request cannot have reached the server.
  bool before_connection() const {
    return kind == HttpErrorKind::InvalidRequest || kind == HttpErrorKind::Resolve ||
           kind == HttpErrorKind::Connect || kind == HttpErrorKind::ConnectTimeout ||
           kind == HttpErrorKind::Tls;
  }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https
  Headers headers;
  std::string body;  // sent when not empty, or always for methods other than GET and HEAD
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // Limit for the whole exchange, body included; nothing for a stream that
  // may stay open as long as the caller reads it.
  std::optional<std::chrono::milliseconds> timeout = kDefaultTotalTimeout;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  bool follow_redirects = false;
  int max_redirects = kDefaultMaxRedirects;
  // An IP address (v4 or v6 literal) to connect to instead of resolving the
  // URL's host, for callers that check an address before using it. The TLS
  // check still uses the URL's host name. Such a request never follows a
  // redirect (its target would not be the checked address): the caller
  // checks and follows each one itself.
  std::optional<std::string> connect_address;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // of the final response
  std::string body;
  std::string url;             // the final URL, after followed redirects
  std::string remote_address;  // the IP address the answer came from

  std::optional<std::string_view> header(std::string_view name) const {
    return http::find_header(headers, name);
  }
};

namespace detail {
struct Transfer;
class Engine;
}  // namespace detail

// The body of one response, read piece by piece. Dropping it stops the
// transfer when it is still running.
class HttpBodyStream {
 public:
  // An empty stream: no status, no body.
  HttpBodyStream();
  HttpBodyStream(HttpBodyStream&&) noexcept;
  HttpBodyStream& operator=(HttpBodyStream&&) noexcept;
  ~HttpBodyStream();

  int status() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const {
    return http::find_header(headers(), name);
  }
  const std::string& url() const;
  const std::string& remote_address() const;

  // The next piece of the body, or nothing at its end. An error ends the
  // stream (a body past the size limit is TooLarge once the pieces up to
  // the limit were read).
  async::Task<std::expected<std::optional<std::string>, HttpError>> next();

 private:
  friend class HttpClient;
  explicit HttpBodyStream(std::shared_ptr<detail::Transfer> t);
  std::shared_ptr<detail::Transfer> transfer_;
};

struct HttpClientConfig {
  std::string user_agent = "tessary-pruv";
  // The clock of every time limit; nothing for the system's steady clock.
  async::TimeSource* clock = nullptr;
};

// Copies share one connection pool.
class HttpClient {
 public:
  explicit HttpClient(async::Executor executor);
  HttpClient(async::Executor executor, HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&);
  HttpClient& operator=(const HttpClient&);

  // Sends the request and returns once the final response head arrived.
  async::Task<std::expected<HttpBodyStream, HttpError>> open(HttpRequest request);
  // Sends the request and reads the whole body.
  async::Task<std::expected<HttpResponse, HttpError>> fetch(HttpRequest request);

 private:
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace platform::net
