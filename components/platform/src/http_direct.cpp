// The blocking client's own transport: HTTP/1.1 over Beast, TLS through
// OpenSSL with the system's roots, no shared library beyond the ones the
// program already loads. Each step (resolve, connect, handshake, write, read)
// is started on the connection's io_context, which then runs on the calling
// thread until the step completes or its deadline passes; at the deadline
// the socket is closed, which ends the step, and the connection is dropped.
#include "http_transport.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <optional>

#include "platform/url.hpp"

namespace platform::http::detail {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = ssl::stream<beast::tcp_stream>;

// Where one request goes: the parts of its URL the transport needs.
struct Target {
  bool secure = false;
  std::string host;         // without IPv6 brackets
  std::string host_header;  // as written in the URL, with the port when given
  std::uint16_t port = 0;
  std::string path;         // path and query
  bool ip_literal = false;
  std::string origin() const { return fmt::format("{}://{}:{}", secure ? "https" : "http", host, port); }
};

std::expected<Target, std::string> target_of(std::string_view url) {
  auto parsed = platform::parse_url(url);
  if (!parsed) return std::unexpected(fmt::format("URL rejected: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(fmt::format("Protocol \"{}\" not supported", parsed->scheme));
  if (!parsed->host || parsed->host->empty()) return std::unexpected(std::string("URL has no host"));
  Target t;
  t.secure = parsed->scheme == "https";
  t.host = *parsed->host;
  t.ip_literal = t.host.starts_with('[') || platform::parse_ipv4(t.host).has_value();
  if (t.host.starts_with('[')) t.host = t.host.substr(1, t.host.size() - 2);
  t.port = parsed->port.value_or(*platform::default_port(parsed->scheme));
  t.host_header = parsed->port ? *parsed->host + ":" + std::to_string(*parsed->port) : *parsed->host;
  t.path = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) t.path += "?" + *parsed->query;
  return t;
}

// The text of a system error with its number, as the OS reason of a cause.
std::string os_reason(const beast::error_code& ec) {
  if (ec.category() == net::error::get_system_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

bool is_end_of_stream(const beast::error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated || ec == bhttp::error::end_of_stream ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

// The outcome of one step: its error, or that its deadline passed.
struct Step {
  bool timed_out = false;
  beast::error_code ec;
  explicit operator bool() const { return !timed_out && !ec; }
};

}  // namespace

struct Connection {
  net::io_context ioc{1};
  std::unique_ptr<ssl::context> tls;  // outlives the stream that uses it
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> secure;
  std::string origin;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  void close() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  // Runs one started step until its handler ran (true) or the deadline
  // passed (false: the socket or `cancel` ended the step, and its handler
  // has run too).
  template <class Cancel>
  bool run_until(const bool& done, Clock::time_point deadline, Cancel cancel) {
    ioc.restart();
    while (!done) {
      if (ioc.run_one_until(deadline) == 0 && !done) {
        if (Clock::now() < deadline && !ioc.stopped()) continue;
        cancel();
        ioc.restart();
        while (!done && ioc.run_one() > 0) {
        }
        return false;
      }
    }
    return true;
  }
  bool run_until(const bool& done, Clock::time_point deadline) {
    return run_until(done, deadline, [this] { close(); });
  }

  // Starts one step (`start` is handed its completion handler) and runs it
  // to its end or the deadline.
  template <class Start>
  Step run_step(Clock::time_point deadline, Start&& start) {
    Step result;
    bool done = false;
    start([&result, &done](beast::error_code e, auto&&...) {
      result.ec = e;
      done = true;
    });
    result.timed_out = !run_until(done, deadline);
    return result;
  }

  // Nothing has arrived and the peer has not closed: poll says the socket
  // is neither readable nor hung up.
  bool quiet() {
    pollfd p{lowest().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  template <class F>
  void with_stream(F&& f) {
    if (secure) f(*secure);
    else f(*plain);
  }
};

ConnectionCache::ConnectionCache() = default;
ConnectionCache::~ConnectionCache() = default;

namespace {

struct Failure {
  TransportKind kind;
  std::vector<std::string> causes;
  bool timed_out = false;
};

std::unique_ptr<ssl::context> make_tls_context(const std::string& host) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  // The system's roots, where OpenSSL's defaults (or SSL_CERT_DIR and
  // SSL_CERT_FILE) put them. The hashed directory is searched per
  // certificate when one is needed, so nothing is parsed up front; a bundle
  // file is read only when named or when the directory cannot be used.
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  const char* file = std::getenv(X509_get_default_cert_file_env());
  X509_STORE* store = SSL_CTX_get_cert_store(tls->native_handle());
  bool have_dir = X509_STORE_load_path(store, dir != nullptr && *dir != '\0' ? dir : X509_get_default_cert_dir()) == 1;
  if (file != nullptr && *file != '\0') X509_STORE_load_file(store, file);
  else if (!have_dir) X509_STORE_load_file(store, X509_get_default_cert_file());
  tls->set_verify_mode(ssl::verify_peer);
  tls->set_verify_callback(ssl::host_name_verification(host));
  return tls;
}

std::expected<std::unique_ptr<Connection>, Failure> open_connection(const Target& target,
                                                                    Clock::time_point deadline) {
  auto c = std::make_unique<Connection>();
  c->origin = target.origin();
  tcp::resolver resolver(c->ioc);
  tcp::resolver::results_type endpoints;
  Step step;
  // An address needs no look-up (which would start the resolver's thread).
  beast::error_code literal_error;
  auto literal = net::ip::make_address(target.host, literal_error);
  if (!literal_error) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(literal, target.port), target.host,
                                                    std::to_string(target.port));
  } else {
    bool done = false;
    resolver.async_resolve(target.host, std::to_string(target.port),
                           [&](beast::error_code e, tcp::resolver::results_type r) {
                             step.ec = e;
                             endpoints = std::move(r);
                             done = true;
                           });
    step.timed_out = !c->run_until(done, deadline, [&] { resolver.cancel(); });
  }
  if (step.timed_out)
    return std::unexpected(Failure{TransportKind::Connect, {fmt::format("Resolving timed out ({})", target.host)}, true});
  if (step.ec)
    return std::unexpected(
        Failure{TransportKind::Connect, {fmt::format("Could not resolve host: {}", target.host), step.ec.message()}});

  if (target.secure) {
    try {
      c->tls = make_tls_context(target.host);
      c->secure = std::make_unique<TlsStream>(c->ioc, *c->tls);
    } catch (const std::exception& e) {
      return std::unexpected(Failure{TransportKind::Connect, {fmt::format("TLS set-up failed: {}", e.what())}});
    }
    if (!target.ip_literal && !SSL_set_tlsext_host_name(c->secure->native_handle(), target.host.c_str()))
      return std::unexpected(Failure{TransportKind::Connect, {"TLS set-up failed: cannot set the server name"}});
  } else {
    c->plain = std::make_unique<beast::tcp_stream>(c->ioc);
  }

  step = c->run_step(deadline, [&](auto handler) { c->lowest().async_connect(endpoints, handler); });
  std::string where = fmt::format("Failed to connect to {} port {}", target.host, target.port);
  if (step.timed_out) return std::unexpected(Failure{TransportKind::Connect, {where + ": timed out"}, true});
  if (step.ec) return std::unexpected(Failure{TransportKind::Connect, {where, os_reason(step.ec)}});
  beast::error_code ignored;
  c->lowest().socket().set_option(tcp::no_delay(true), ignored);

  if (c->secure) {
    step = c->run_step(deadline, [&](auto handler) { c->secure->async_handshake(ssl::stream_base::client, handler); });
    if (step.timed_out)
      return std::unexpected(Failure{TransportKind::Connect, {"TLS handshake timed out"}, true});
    if (step.ec)
      return std::unexpected(Failure{TransportKind::Connect, {"TLS handshake failed", step.ec.message()}});
  }
  return c;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location value points at, seen from `from`.
std::string resolve_location(const Target& from, std::string_view location) {
  std::string scheme = from.secure ? "https" : "http";
  auto colon = location.find(':');
  auto slash = location.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
    return std::string(location);  // absolute
  if (location.starts_with("//")) return scheme + ":" + std::string(location);
  std::string base = scheme + "://" + from.host_header;
  if (location.starts_with('/')) return base + std::string(location);
  std::string dir = from.path.substr(0, from.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return base + dir + std::string(location);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One exchange on one connection. `reply` gets whatever arrived; the
// result says how the exchange ended.
struct Exchange {
  std::optional<Failure> failure;  // before the answer's head was complete
  std::optional<Failure> body_failure;
  bool too_large = false;
  bool keep = false;              // the connection may carry another request
};

Exchange exchange(Connection& c, const bhttp::request<bhttp::string_body>& req, bool head_only,
                  std::size_t max_body, Clock::time_point deadline, Response& reply) {
  Exchange x;
  Step step = c.run_step(deadline, [&](auto handler) {
    c.with_stream([&](auto& s) { bhttp::async_write(s, req, handler); });
  });
  if (step.timed_out) {
    x.failure = Failure{TransportKind::Timeout, {"operation timed out while sending the request"}, true};
    return x;
  }
  if (step.ec) {
    x.failure = Failure{TransportKind::Send, {"failed to send the request", os_reason(step.ec)}};
    return x;
  }

  // Informational answers (1xx) come before the real one.
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    if (head_only) parser->skip(true);
    step = c.run_step(deadline, [&](auto handler) {
      c.with_stream([&](auto& s) { bhttp::async_read_header(s, c.buffer, *parser, handler); });
    });
    if (step.timed_out) {
      x.failure = Failure{TransportKind::Timeout, {"operation timed out waiting for the answer"}, true};
      return x;
    }
    if (step.ec) {
      x.failure = Failure{TransportKind::Send,
                          {is_end_of_stream(step.ec) ? "the server closed the connection without an answer"
                                                     : "failed to read the answer",
                           os_reason(step.ec)}};
      return x;
    }
    int status = static_cast<int>(parser->get().result_int());
    if (status >= 200 || status == 101) break;
  }

  auto& message = parser->get();
  reply.status = static_cast<int>(message.result_int());
  reply.headers.clear();
  for (const auto& field : message)
    reply.headers.emplace_back(lower(field.name_string()), std::string(field.value()));

  if (!parser->is_done()) {
    if (auto length = parser->content_length(); length && *length > max_body) {
      x.too_large = true;
      x.body_failure = Failure{TransportKind::BodyRead, {fmt::format("response body exceeds {} bytes", max_body)}};
      return x;
    }
    parser->body_limit(max_body);
    step = c.run_step(deadline, [&](auto handler) {
      c.with_stream([&](auto& s) { bhttp::async_read(s, c.buffer, *parser, handler); });
    });
    reply.body = std::move(message.body());
    if (step.timed_out) {
      x.body_failure = Failure{TransportKind::BodyRead, {"operation timed out reading the body"}, true};
      return x;
    }
    if (step.ec == bhttp::error::body_limit) {
      x.too_large = true;
      x.body_failure = Failure{TransportKind::BodyRead, {fmt::format("response body exceeds {} bytes", max_body)}};
      return x;
    }
    if (step.ec) {
      x.body_failure = Failure{TransportKind::BodyRead, {"failed to read the body", os_reason(step.ec)}};
      return x;
    }
  } else {
    reply.body = std::move(message.body());
  }
  x.keep = message.keep_alive();
  return x;
}

}  // namespace

std::expected<Response, TransportError> send_direct(const ClientConfig& config, const Request& request,
                                                    ConnectionCache& cache) {
  const auto start = Clock::now();
  const auto deadline = start + request.timeout.value_or(config.timeout);
  const bool follow = request.follow_redirects.value_or(config.follow_redirects);

  std::string url = request.url;
  std::string method = request.method;
  const std::string* body = request.body ? &*request.body : nullptr;
  bool keep_authorization = true;
  std::size_t redirects = 0;

  for (;;) {
    auto target = target_of(url);
    if (!target)
      return std::unexpected(make_error(redirects > 0 ? TransportKind::Redirect : TransportKind::Build, request.url,
                                        {target.error()}));

    bhttp::request<bhttp::string_body> req;
    req.version(11);
    req.method_string(method);
    req.target(target->path);
    for (const auto& [name, value] : request.headers) {
      if (!keep_authorization && beast::iequals(name, "authorization")) continue;
      req.insert(name, value);
    }
    // The request's own Host, User-Agent or Accept replaces the default.
    if (req.find(bhttp::field::host) == req.end()) req.set(bhttp::field::host, target->host_header);
    if (req.find(bhttp::field::user_agent) == req.end()) req.set(bhttp::field::user_agent, config.user_agent);
    if (req.find(bhttp::field::accept) == req.end()) req.set(bhttp::field::accept, "*/*");
    const bool head_only = method == "HEAD";
    if (body != nullptr || (method != "GET" && !head_only)) {
      req.body() = body != nullptr ? *body : std::string();
      req.prepare_payload();
    }
    req.keep_alive(true);

    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(cache.mutex);
      if (cache.idle && cache.idle->origin == target->origin()) c = std::move(cache.idle);
    }
    // A kept connection is used only while the server has said nothing on
    // it: a close (or anything else) arriving unasked means it is done.
    // Requests are never resent here; a write that may have reached the
    // server is for the caller's retry policy to judge.
    if (c && !c->quiet()) c.reset();
    if (!c) {
      auto opened = open_connection(*target, std::min(deadline, Clock::now() + config.connect_timeout));
      if (!opened) {
        auto& f = opened.error();
        return std::unexpected(make_error(f.kind, request.url, std::move(f.causes), f.timed_out));
      }
      c = std::move(*opened);
    }
    Response reply;
    Exchange x = exchange(*c, req, head_only, config.max_body_bytes, deadline, reply);
    if (x.keep && !x.failure && !x.body_failure && c->buffer.size() == 0) {
      std::lock_guard lock(cache.mutex);
      cache.idle = std::move(c);
    }

    if (x.failure)
      return std::unexpected(
          make_error(x.failure->kind, request.url, std::move(x.failure->causes), x.failure->timed_out));
    if (x.body_failure) {
      auto error = make_error(x.body_failure->kind, request.url, std::move(x.body_failure->causes),
                              x.body_failure->timed_out);
      error.too_large = x.too_large;
      reply.body_error = std::move(error);
      return reply;
    }

    auto location = reply.header("location");
    if (!follow || !is_redirect(reply.status) || !location) return reply;
    if (++redirects > config.max_redirects)
      return std::unexpected(make_error(TransportKind::Redirect, request.url,
                                        {fmt::format("Maximum ({}) redirects followed", config.max_redirects)}));
    std::string next = resolve_location(*target, *location);
    if (next.find('\0') != std::string::npos)
      return std::unexpected(make_error(TransportKind::Redirect, request.url, {"redirect target holds a NUL"}));
    // A 303, and a 301 or 302 answering a POST, turn the request into a GET
    // without a body; 307 and 308 repeat it as it was.
    if ((reply.status == 303 && method != "HEAD") || ((reply.status == 301 || reply.status == 302) && method == "POST")) {
      method = "GET";
      body = nullptr;
    }
    auto next_target = target_of(next);
    if (next_target && next_target->origin() != target->origin()) keep_authorization = false;
    url = std::move(next);
  }
}

}  // namespace platform::http::detail
