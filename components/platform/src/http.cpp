/*
 * A blocking HTTP client. send first rejects bad heads and URLs holding a NUL. It then routes
 * requests whose scheme has a proxy set in the environment through libcurl and sends all others
 * through the direct transport with a shared connection cache. send_with_curl configures one easy
 * handle and collects headers and body into a Transfer through libcurl callbacks. It maps the
 * result code to a TransportError kind. When a final header block arrived before the failure, the
 * partial response is returned with body_error set instead of failing outright.
 */
#include "platform/http.hpp"

#include "curl_api.hpp"
#include "curl_codes.hpp"
#include "http_head.hpp"
#include "http_transport.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform::http {

namespace {

// Only called once a request has checked that libcurl loaded.
const detail::CurlApi& curl() { return *detail::curl_api(nullptr); }

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  // A body that would grow past this cap stops the transfer.
  std::size_t max_body = 0;
  // Lets a CURLE_WRITE_ERROR from the size cap be told apart from other write errors.
  bool body_too_large = false;
  bool headers_done = false;  // a final (non-1xx) header block was complete
  detail::ResponseHead head;
  std::string body;
};

// libcurl's write callback. Returning fewer bytes than given aborts the transfer; for example,
// with a cap of 10, 8 bytes held and a chunk of 4, the total of 12 stops it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->body.size() + n > t->max_body) {
    t->body_too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

// libcurl's header callback, called once per header line. Returning n accepts the line.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // A new head (after 1xx or a followed redirect) clears the done flag.
  switch (t->head.feed(std::string_view(data, n))) {
    case detail::ResponseHead::Line::Status: t->headers_done = false; break;
    // An interim 1xx head also ends but does not count as final.
    case detail::ResponseHead::Line::End: if (t->head.status >= 200) t->headers_done = true; break;
    default: break;
  }
  return n;
}

std::string describe(TransportKind kind, std::string_view url) {
  switch (kind) {
    case TransportKind::Connect: return fmt::format("connection failed ({})", url);
    case TransportKind::Timeout: return fmt::format("request timed out ({})", url);
    case TransportKind::Send: return fmt::format("error sending request ({})", url);
    case TransportKind::BodyRead: return fmt::format("error reading response body ({})", url);
    case TransportKind::Decode: return fmt::format("error decoding response body ({})", url);
    case TransportKind::Build: return fmt::format("invalid request ({})", url);
    case TransportKind::Redirect: return fmt::format("error following redirect ({})", url);
    case TransportKind::Other: break;
  }
  // Reached only for values outside the enumerators.
  return fmt::format("request failed ({})", url);
}

}  // namespace

TransportError detail::make_error(TransportKind kind, std::string_view url, std::vector<std::string> causes,
                                  bool timed_out) {
  TransportError e;
  e.kind = kind;
  // A Timeout kind is always marked timed out, whatever the caller passes.
  e.timed_out = timed_out || kind == TransportKind::Timeout;
  e.message = describe(kind, url);
  e.causes = std::move(causes);
  return e;
}

namespace {

using detail::make_error;

bool is_connect_code(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
         detail::is_tls_code(rc);
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

}  // namespace

// Skips empty causes and causes already present in the text; for example, a cause of "connection
// failed" adds nothing to "connection failed (u)".
std::string TransportError::chain_text() const {
  std::string text = message;
  for (const auto& cause : causes) {
    if (cause.empty() || text.find(cause) != std::string::npos) continue;
    text += ": ";
    text += cause;
  }
  return text;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string_view kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::Connect: return "connect";
    case TransportKind::Timeout: return "timeout";
    case TransportKind::Send: return "send";
    case TransportKind::BodyRead: return "body";
    case TransportKind::Decode: return "decode";
    case TransportKind::Build: return "build";
    case TransportKind::Redirect: return "redirect";
    case TransportKind::Other: return "other";
  }
  return "other";
}

// The connection cache is held by a shared pointer and handed to the direct transport on every
// send.
Client::Client(ClientConfig config)
    : config_(std::move(config)), connections_(std::make_shared<detail::ConnectionCache>()) {}

namespace {

// A proxy named in the environment for this URL's scheme (the variables
// libcurl reads). Such requests keep going through libcurl, which speaks to
// proxies; everything else goes straight to the server.
bool env_proxy_applies(std::string_view url) {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  // The scheme check is case-sensitive, so "HTTPS:" takes the plain-http branch.
  bool secure = url.starts_with("https:");
  // For plain http only the lowercase variable is checked; all_proxy in either case applies to
  // both schemes.
  if (secure ? (set("https_proxy") || set("HTTPS_PROXY")) : set("http_proxy")) return true;
  return set("all_proxy") || set("ALL_PROXY");
}

}  // namespace

std::expected<Response, TransportError> Client::send(const Request& request) const {
  const std::string& url = request.url;
  // Problems with the head are reported as Build errors before any network use.
  if (auto problem = detail::request_head_problem(request.method, request.headers))
    return std::unexpected(make_error(TransportKind::Build, url, {std::move(*problem)}));
  // A NUL would send the request to a shorter URL than the one signed and
  // checked.
  if (url.find('\0') != std::string::npos)
    return std::unexpected(make_error(TransportKind::Build, url, {"URL holds a NUL character"}));
  // Only this path needs libcurl, so requests that never use a proxy never load it.
  if (config_.use_env_proxy && env_proxy_applies(url)) return detail::send_with_curl(config_, request);
  return detail::send_direct(config_, request, *connections_);
}

std::expected<Response, TransportError> detail::send_with_curl(const ClientConfig& config_,
                                                               const Request& request) {
  const std::string& url = request.url;

  std::string load_error;
  // After this check curl() can dereference the loaded table.
  if (detail::curl_api(&load_error) == nullptr)
    return std::unexpected(make_error(TransportKind::Build, url, {load_error}));
  // EasyDeleter frees the handle on every return.
  std::unique_ptr<CURL, EasyDeleter> handle(curl().easy_init());
  if (!handle)
    return std::unexpected(make_error(TransportKind::Build, url, {"could not create a transfer"}));
  CURL* h = handle.get();

  Transfer transfer;
  transfer.max_body = config_.max_body_bytes;
  // libcurl writes a message here on failure; a first byte of zero means none was written.
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl().slist_append(header_list.get(), line.c_str());
    // The pointer is released before reset because slist_append usually returns the same head, and
    // reset with it would free the list. A null result leaves the old list and drops the header.
    if (next != nullptr) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  // "Name;" is libcurl's form for sending a header with an empty value.
  for (const auto& [name, value] : request.headers)
    add_header(value.empty() ? name + ";" : name + ": " + value);
  add_header("Expect:");  // no 100-continue round trip

  auto timeout = request.timeout.value_or(config_.timeout);
  bool follow = request.follow_redirects.value_or(config_.follow_redirects);

  curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  // Stops libcurl from using signals, which a multi-threaded process cannot share.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Limits both the first request and any redirect target to http and https.
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl().easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(config_.max_redirects));
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
  // An empty string asks for every encoding libcurl supports, and libcurl decodes the body itself.
  curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl().easy_setopt(h, CURLOPT_USERAGENT, config_.user_agent.c_str());
  // An empty proxy disables any proxy, including one named in the environment.
  if (!config_.use_env_proxy) curl().easy_setopt(h, CURLOPT_PROXY, "");
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  // A GET that carries a body falls to the last branch and is sent with a custom GET method.
  if (request.method == "GET" && !request.body) {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // CURLOPT_POST already makes POST the method; any other method, such as PUT, keeps the
    // POST-style body under its own name.
    if (request.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Points into the request, which outlives the transfer.
    static const std::string no_body;
    const std::string* body = request.body ? &*request.body : &no_body;
    curl().easy_setopt(h, CURLOPT_POST, 1L);
    // An explicit size lets the body hold NUL bytes.
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }

  CURLcode rc = curl().easy_perform(h);

  std::vector<std::string> causes;
  if (rc != CURLE_OK) {
    // libcurl's detailed message is preferred over the generic text for the code.
    causes.emplace_back(errbuf[0] != 0 ? std::string(errbuf) : std::string(curl().easy_strerror(rc)));
    long os_errno = 0;
    if (curl().easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
      causes.push_back(fmt::format("{} (os error {})", std::strerror(static_cast<int>(os_errno)),
                                   os_errno));
  }

  auto finish = [&](std::optional<TransportError> body_error) {
    Response response;
    response.status = transfer.head.status;
    response.headers = std::move(transfer.head.headers);
    response.body = std::move(transfer.body);
    response.body_error = std::move(body_error);
    return response;
  };

  if (rc == CURLE_OK) return finish(std::nullopt);

  curl_off_t connect_time = 0;
  curl().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
  // A connect time of zero means the connection was never made. For https the TLS handshake must
  // also have finished before the transfer counts as connected.
  bool connected = connect_time > 0;
  if (connected && url.starts_with("https")) {
    curl_off_t app_time = 0;
    curl().easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &app_time);
    connected = app_time > 0;
  }

  // Connection and TLS codes are classified before the switch.
  if (is_connect_code(rc)) return std::unexpected(make_error(TransportKind::Connect, url, causes));

  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      // A timeout before connecting counts as a Connect failure. After the final headers it
      // returns the partial response with body_error set. Otherwise it is a plain Timeout.
      if (!connected) return std::unexpected(make_error(TransportKind::Connect, url, causes, true));
      if (transfer.headers_done) return finish(make_error(TransportKind::BodyRead, url, causes, true));
      return std::unexpected(make_error(TransportKind::Timeout, url, causes, true));
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
      return std::unexpected(make_error(TransportKind::Send, url, causes));
    case CURLE_WRITE_ERROR:
      if (transfer.body_too_large) {
        // Put first so chain_text leads with the size limit.
        causes.insert(causes.begin(),
                      fmt::format("response body exceeds {} bytes", config_.max_body_bytes));
        auto error = make_error(TransportKind::BodyRead, url, causes);
        error.too_large = true;
        return finish(std::move(error));
      }
      // Other write errors are treated like receive failures.
      [[fallthrough]];
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      // Once final headers have arrived, the response is returned with body_error rather than as a
      // failure.
      if (transfer.headers_done) return finish(make_error(TransportKind::BodyRead, url, causes));
      return std::unexpected(make_error(TransportKind::Send, url, causes));
    case CURLE_BAD_CONTENT_ENCODING:
      if (transfer.headers_done) return finish(make_error(TransportKind::Decode, url, causes));
      return std::unexpected(make_error(TransportKind::Decode, url, causes));
    case CURLE_TOO_MANY_REDIRECTS:
      return std::unexpected(make_error(TransportKind::Redirect, url, causes));
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: {
      long redirects = 0;
      // A bad URL after at least one redirect came from a redirect target, so it is reported as
      // Redirect rather than Build.
      curl().easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
      return std::unexpected(make_error(
          redirects > 0 ? TransportKind::Redirect : TransportKind::Build, url, causes));
    }
    default:
      return std::unexpected(make_error(TransportKind::Other, url, causes));
  }
}

}  // namespace platform::http
