// The WebSocket session over Beast. Beast, Asio's SSL layer and OpenSSL stay
// in this file: they are costly to compile and nothing outside needs them.
#include "platform/net/websocket.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <variant>

#include "platform/async/oneshot.hpp"
#include "platform/async/timeout.hpp"
#include "platform/url.hpp"

namespace platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using async::Task;
using error_code = boost::system::error_code;

namespace {

// Completion token that makes every await yield a tuple headed by the error_code instead of
// throwing, so each step can map its own failure to a WsError.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// The job kinds the write loop can run; WsSession::send casts an int to this type, so the order of
// the enumerators matters to its wrappers.
enum class JobType { Text, Ping, Pong, Close };

// Builds the failed side of any std::expected<T, WsError> from a kind and a message; other fields
// keep their defaults.
std::unexpected<WsError> fail(WsErrorKind kind, std::string message) {
  WsError e;
  e.kind = kind;
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

// Errors that mean the peer or the transport ended the byte stream, whether by a clean EOF, a TLS
// truncation or a reset.
bool is_stream_end(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream ||
         ec == asio::error::connection_reset;
}

// Sorts an X509 verification result: true for the CRL-related codes, so that tls_error can report
// InvalidCrl rather than InvalidCertificate.
bool is_crl_problem(long verify) {
  switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
      return true;
    default:
      return false;
  }
}

// A failed TLS handshake, by OpenSSL's reason and the verification result.
WsError tls_error(const error_code& ec, SSL* ssl_handle) {
  WsError e;
  e.kind = WsErrorKind::Io;
  e.tls = WsTlsCause::Other;
  e.message = fmt::format("TLS handshake failed: {}", ec.message());
  if (ec.category() != asio::error::get_ssl_category()) return e;
  // Only errors from the SSL category carry an OpenSSL packed code, from which ERR_GET_REASON
  // extracts the reason; anything else keeps the cause Other.
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED: {
      // The verification result is read from the handle only when there is one; without it the
      // result counts as X509_V_OK, which gives InvalidCertificate and no extra text.
      const long verify = ssl_handle ? SSL_get_verify_result(ssl_handle) : X509_V_OK;
      e.tls = is_crl_problem(verify) ? WsTlsCause::InvalidCrl : WsTlsCause::InvalidCertificate;
      if (verify != X509_V_OK) e.message += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      break;
    }
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_NO_CERTIFICATES_RETURNED:
      e.tls = WsTlsCause::NoCertificates;
      break;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
      e.tls = WsTlsCause::PeerIncompatible;
      break;
    default:
      break;
  }
  return e;
}

// A failure of the upgrade, of a read or of a write.
WsError stream_error(const error_code& ec, bool upgrading) {
  // Maps a Beast or Asio error to a kind, testing in order; the first match wins, so the specific
  // checks must stay ahead of the category checks at the end.
  WsError e;
  e.message = ec.message();
  if (ec == websocket::error::closed) {
    e.kind = WsErrorKind::AlreadyClosed;
  } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    // Aborted or bad-descriptor operations are what abort() produces by closing the socket, so
    // they read as AlreadyClosed.
    e.kind = WsErrorKind::AlreadyClosed;
  } else if (is_stream_end(ec) && ec != asio::error::connection_reset) {
    e.kind = WsErrorKind::Protocol;
    e.protocol =
        upgrading ? WsProtocolCause::HandshakeIncomplete : WsProtocolCause::ResetWithoutClosingHandshake;
  } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow ||
             ec == beast::http::error::header_limit || ec == beast::http::error::body_limit ||
             ec == beast::http::error::buffer_overflow) {
    e.kind = WsErrorKind::Capacity;
  } else if (ec == websocket::error::bad_frame_payload || ec == websocket::error::bad_close_payload) {
    e.kind = WsErrorKind::Utf8;
  } else if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category()) {
    e.kind = WsErrorKind::HttpFormat;
  } else if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    e.kind = WsErrorKind::Protocol;
  } else {
    e.kind = WsErrorKind::Io;
  }
  return e;
}

}  // namespace

namespace detail {

// One request to the write loop; code is used only by Close jobs, and done carries the outcome
// back to the waiting send().
struct WsJob {
  JobType type;
  std::string data;
  std::uint16_t code = 0;
  async::OneshotSender<std::expected<void, WsError>> done;
};

// Held by shared_ptr so the read loop, the write loop and the session all keep it alive; the
// connect timer holds only a weak_ptr.
class WsImpl : public std::enable_shared_from_this<WsImpl> {
 public:
  WsImpl(async::Executor ex, async::TimeSource& clock) : ex_(std::move(ex)), clock_(clock), resolver_(ex_) {}

  async::TimeSource& clock() const { return clock_; }

  Task<std::expected<void, WsError>> connect(const Url& url, const WsOptions& options);
  void start(async::Receiver<WsJob> jobs, async::Sender<WsIncoming> incoming, std::size_t max_message);
  // Closes the socket: every pending operation ends.
  void abort() {
    broken_ = true;
    resolver_.cancel();
    error_code ignored;
    if (auto* s = socket()) {
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  }
  bool broken() const { return broken_; }

 private:
  // Null while ws_ is still monostate, which is the case until handshake builds a stream.
  tcp::socket* socket() {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws_)) return &beast::get_lowest_layer(**p);
    if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws_)) return &beast::get_lowest_layer(**t);
    return nullptr;
  }
  // Requires a stream in ws_: in the monostate std::get throws. Both branches must return the same
  // type for the deduced return.
  template <class F>
  auto visit(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws_)) return f(**p);
    return f(*std::get<std::unique_ptr<TlsWs>>(ws_));
  }

  Task<std::expected<void, WsError>> handshake(const Url& url, const WsOptions& options);
  static Task<void> read_loop(std::shared_ptr<WsImpl> self, async::Sender<WsIncoming> out);
  static Task<void> write_loop(std::shared_ptr<WsImpl> self, async::Receiver<WsJob> jobs);

  async::Executor ex_;
  async::TimeSource& clock_;
  tcp::resolver resolver_;
  // Created per connection only for wss.
  std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
  // Holds the plain or the TLS stream as chosen by the URL scheme; visit and socket() hide the
  // difference.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws_;
  // Set by abort() and by either loop on failure or close; once true, send() and the write loop
  // refuse new work.
  bool broken_ = false;
  bool closing_ = false;  // our close frame went out (or is going out)
};

// Races the handshake against a timer; the timer's handler runs only if the wait completes without
// exception and reports that the deadline was reached.
Task<std::expected<void, WsError>> WsImpl::connect(const Url& url, const WsOptions& options) {
  // The limit closes the socket; the step under way then fails and the
  // result says Timeout.
  auto timed_out = std::make_shared<bool>(false);
  auto stop = std::make_shared<asio::cancellation_signal>();
  std::weak_ptr<WsImpl> weak = weak_from_this();
  asio::co_spawn(ex_, clock_.wait_until(async::deadline_after(clock_.now(), options.connect_timeout)),
                 asio::bind_cancellation_slot(stop->slot(),
                                              [weak, timed_out, stop](std::exception_ptr e, bool reached) {
                                                if (e || !reached) return;
                                                *timed_out = true;
                                                if (auto self = weak.lock()) self->abort();
                                              }));
  auto result = co_await handshake(url, options);
  // Cancels the timer once the handshake has an outcome, so a late deadline cannot abort a
  // connection that is up.
  stop->emit(asio::cancellation_type::all);
  // Checked before the result: whatever error the closed socket gave the step under way is
  // replaced by Timeout.
  if (*timed_out) {
    abort();
    co_return fail(WsErrorKind::Timeout,
                   fmt::format("no connection within {} ms", options.connect_timeout.count()));
  }
  // Any failed step closes the socket so nothing stays half open.
  if (!result) abort();
  co_return result;
}

Task<std::expected<void, WsError>> WsImpl::handshake(const Url& url, const WsOptions& options) {
  const bool secure = url.scheme == "wss";
  std::string host = *url.host;
  // Resolvers and certificates want an IPv6 address without its brackets.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // Default ports: 443 for wss and 80 for ws when the URL names none.
  const std::uint16_t port = url.port.value_or(secure ? 443 : 80);
  // Example: an empty path with query "a=1" gives the target "/?a=1".
  std::string target = url.path.empty() ? "/" : url.path;
  if (url.query) target += "?" + *url.query;

  if (secure) {
    tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    if (options.root_certificates_pem) {
      tls_->add_certificate_authority(asio::buffer(*options.root_certificates_pem), ec);
    } else {
      tls_->set_default_verify_paths(ec);
    }
    // The error may come from either loading the given PEM or loading the system defaults.
    if (ec) co_return fail(WsErrorKind::TlsConfig, fmt::format("root certificates: {}", ec.message()));
    tls_->set_verify_mode(ssl::verify_peer);
    ws_ = std::make_unique<TlsWs>(ex_, *tls_);
  } else {
    ws_ = std::make_unique<PlainWs>(ex_);
  }

  auto [rec, endpoints] = co_await resolver_.async_resolve(host, std::to_string(port), kUseTuple);
  if (rec) {
    // broken_ here means abort() cancelled the lookup, so the failure reads as AlreadyClosed;
    // connect still turns it into Timeout if the timer fired.
    if (broken_) co_return fail(WsErrorKind::AlreadyClosed, rec.message());
    co_return fail(WsErrorKind::Io, fmt::format("failed to lookup address information: {}", rec.message()));
  }
  // Tries each resolved endpoint in turn until one connects.
  auto [cec, endpoint] = co_await asio::async_connect(*socket(), endpoints, kUseTuple);
  if (cec) co_return fail(WsErrorKind::Io, fmt::format("connect: {}", cec.message()));
  // Disables Nagle's algorithm so small frames are sent without delay.
  socket()->set_option(tcp::no_delay(true));

  if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws_)) {
    auto& stream = (*t)->next_layer();
    // Server names are host names: an address literal is sent as none.
    error_code not_an_address;
    (void)asio::ip::make_address(host, not_an_address);
    // make_address succeeds only for an IP literal, leaving not_an_address empty; SNI is then
    // skipped. SSL_set_tlsext_host_name returns 0 on failure.
    if (not_an_address && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
      co_return fail(WsErrorKind::TlsConfig, "could not set the server name");
    // The peer certificate is checked against the bracket-free host, for names and address
    // literals alike.
    stream.set_verify_callback(ssl::host_name_verification(host));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kUseTuple);
    // Passing the native handle lets tls_error read OpenSSL's verification result.
    if (hec) co_return std::unexpected(tls_error(hec, stream.native_handle()));
  }

  const std::string host_header = url.port ? fmt::format("{}:{}", *url.host, *url.port) : *url.host;
  auto result = co_await visit([&](auto& ws) -> Task<std::expected<void, WsError>> {
    // No handshake or idle timeout and no keep-alive pings from Beast; time limits come from
    // connect's timer and send's limit instead.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "tessary-pruv"); }));
    // A larger incoming message fails the read with message_too_big, which stream_error reports as
    // Capacity.
    ws.read_message_max(options.max_message_bytes);
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, host_header, target, kUseTuple);
    if (!ec) co_return std::expected<void, WsError>{};
    // The server answered without upgrading; its status code and reason phrase go into the error.
    if (ec == websocket::error::upgrade_declined) {
      WsError e;
      e.kind = WsErrorKind::HttpResponse;
      e.http_status = response.result_int();
      e.message = fmt::format("HTTP error: {} {}", response.result_int(), std::string(response.reason()));
      co_return std::unexpected(std::move(e));
    }
    co_return std::unexpected(stream_error(ec, true));
  });
  co_return result;
}

// Must run after a successful connect, when ws_ holds a stream. The callback is installed before
// the loops start, so no control frame is read without it.
void WsImpl::start(async::Receiver<WsJob> jobs, async::Sender<WsIncoming> incoming, std::size_t) {
  // Control frames are reported as they are read; the reader's own sends
  // keep their order with the data messages around them.
  auto tx = incoming;
  visit([&](auto& ws) {
    ws.control_callback([tx](websocket::frame_type kind, beast::string_view payload) mutable {
      // A close frame is left to the read loop, which reports it from ws.reason() when the read
      // ends.
      if (kind == websocket::frame_type::close) return;  // reported when the read ends
      WsMessage m;
      m.type = kind == websocket::frame_type::ping ? WsMessage::Type::Ping : WsMessage::Type::Pong;
      m.data = std::string(payload);
      (void)tx.try_send(std::move(m));  // a full channel costs the report, not the answer
    });
  });
  asio::co_spawn(ex_, read_loop(shared_from_this(), std::move(incoming)), asio::detached);
  asio::co_spawn(ex_, write_loop(shared_from_this(), std::move(jobs)), asio::detached);
}

// Reads one whole message per pass into a buffer reused across passes; each exit sets broken_ and
// sends the final item before leaving the loop.
Task<void> WsImpl::read_loop(std::shared_ptr<WsImpl> self, async::Sender<WsIncoming> out) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, text] = co_await self->visit([&](auto& ws) -> Task<std::pair<error_code, bool>> {
      auto [e, n] = co_await ws.async_read(buffer, kUseTuple);
      co_return std::pair{e, ws.got_text()};
    });
    // When we close, Beast ends the pending read as aborted once the peer's
    // close frame is in: that is the close handshake completing.
    if (ec == websocket::error::closed || (ec == asio::error::operation_aborted && self->closing_ && !self->broken_)) {
      WsMessage m;
      m.type = WsMessage::Type::Close;
      self->visit([&](auto& ws) {
        m.close_code = static_cast<std::uint16_t>(ws.reason().code);
        m.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      });
      // Marks the connection finished so the write loop and send() refuse further jobs.
      self->broken_ = true;
      co_await out.send(std::move(m));
      break;
    }
    // Any other read error is reported once, as the last item, and ends the loop.
    if (ec) {
      self->broken_ = true;
      co_await out.send(std::unexpected(stream_error(ec, false)));
      break;
    }
    WsMessage m;
    m.type = text ? WsMessage::Type::Text : WsMessage::Type::Binary;
    m.data = beast::buffers_to_string(buffer.data());
    // Empties the buffer so the next message does not append to this one.
    buffer.consume(buffer.size());
    if (!co_await out.send(std::move(m))) break;  // nobody reads any more
  }
  // The control callback holds a sender too; drop it so the receiver sees
  // the end.
  self->visit([](auto& ws) { ws.control_callback(); });
}

// Runs jobs one at a time in arrival order, so at most one write is in flight; it ends when every
// jobs sender is gone.
Task<void> WsImpl::write_loop(std::shared_ptr<WsImpl> self, async::Receiver<WsJob> jobs) {
  while (auto job = co_await jobs.recv()) {
    // After a failure, queued jobs are answered at once without touching the stream.
    if (self->broken_) {
      job->done.send(fail(WsErrorKind::AlreadyClosed, "the connection is closed"));
      continue;
    }
    auto ec = co_await self->visit([&](auto& ws) -> Task<error_code> {
      switch (job->type) {
        case JobType::Text: {
          // Every data message goes out as a text frame.
          ws.text(true);
          auto [e, n] = co_await ws.async_write(asio::buffer(job->data), kUseTuple);
          co_return e;
        }
        case JobType::Ping:
        case JobType::Pong: {
          websocket::ping_data payload;
          payload.assign(job->data.data(), job->data.size());  // sizes checked by send()
          auto [e] = job->type == JobType::Ping ? co_await ws.async_ping(payload, kUseTuple)
                                                : co_await ws.async_pong(payload, kUseTuple);
          co_return e;
        }
        case JobType::Close: {
          // Set before the close is written, so the read loop treats the aborted read that follows
          // as a completed close handshake.
          self->closing_ = true;
          websocket::close_reason reason;
          reason.code = job->code;
          reason.reason.assign(job->data.data(), job->data.size());
          auto [e] = co_await ws.async_close(reason, kUseTuple);
          co_return e;
        }
      }
      // Reached only for a type outside the four enumerators, which then counts as success.
      co_return error_code{};
    });
    // A failed write marks the connection broken, so the jobs still queued fail with
    // AlreadyClosed.
    if (ec) {
      self->broken_ = true;
      job->done.send(std::unexpected(stream_error(ec, false)));
    } else {
      job->done.send(std::expected<void, WsError>{});
    }
  }
}

}  // namespace detail

std::string_view kind_name(WsErrorKind kind) {
  switch (kind) {
    case WsErrorKind::Closed: return "closed";
    case WsErrorKind::AlreadyClosed: return "already_closed";
    case WsErrorKind::Io: return "io";
    case WsErrorKind::TlsConfig: return "tls_config";
    case WsErrorKind::Capacity: return "capacity";
    case WsErrorKind::Protocol: return "protocol";
    case WsErrorKind::WriteBufferFull: return "write_buffer_full";
    case WsErrorKind::Utf8: return "utf8";
    case WsErrorKind::Url: return "url";
    case WsErrorKind::HttpResponse: return "http_response";
    case WsErrorKind::HttpFormat: return "http_format";
    case WsErrorKind::Timeout: return "timeout";
  }
  // Fallback for a value outside the enumerators.
  return "io";
}

// Validates the URL, connects with the timer, then wires both bounded channels to the loops; the
// session is returned only after the handshake succeeds.
Task<std::expected<WsSession, WsError>> WsSession::connect(std::string url_text, WsOptions options) {
  auto url = parse_url(url_text);
  if (!url) co_return fail(WsErrorKind::Url, fmt::format("invalid URL: {}", url.error()));
  // Only ws and wss URLs with a non-empty host are accepted.
  if ((url->scheme != "ws" && url->scheme != "wss") || !url->host || url->host->empty())
    co_return fail(WsErrorKind::Url, fmt::format("not a ws or wss URL: {}", url_text));

  // The options may supply a clock; otherwise the system clock measures connect and send limits.
  async::TimeSource& clock = options.clock ? *options.clock : async::system_time();
  // The executor first: g++ 12 mishandles temporaries in a full expression
  // that also awaits.
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<detail::WsImpl>(ex, clock);
  auto connected = co_await impl->connect(*url, options);
  if (!connected) co_return std::unexpected(std::move(connected.error()));

  WsSession session;
  // A full jobs queue makes send() fail with WriteBufferFull; a full incoming queue makes the read
  // loop wait, so reading stops until next() drains it.
  auto [jobs_tx, jobs_rx] = async::make_bounded_channel<detail::WsJob>(options.write_queue_capacity);
  auto [in_tx, in_rx] = async::make_bounded_channel<WsIncoming>(options.incoming_capacity);
  impl->start(std::move(jobs_rx), std::move(in_tx), options.max_message_bytes);
  session.impl_ = std::move(impl);
  session.jobs_ = std::move(jobs_tx);
  session.incoming_ = std::move(in_rx);
  session.ended_ = false;
  co_return session;
}

WsSession::WsSession() = default;
WsSession::WsSession(WsSession&&) noexcept = default;
// The current connection is aborted before another is taken over; the source is marked ended so
// its next() reports AlreadyClosed.
WsSession& WsSession::operator=(WsSession&& other) noexcept {
  if (this != &other) {
    abort();
    impl_ = std::move(other.impl_);
    jobs_ = std::move(other.jobs_);
    incoming_ = std::move(other.incoming_);
    ended_ = other.ended_;
    other.ended_ = true;
  }
  return *this;
}
// Dropping the session closes the socket; both loops then end with errors and release the WsImpl.
WsSession::~WsSession() { abort(); }

void WsSession::abort() {
  if (impl_) impl_->abort();
}

// Once an error or a close has been returned, later calls fail with AlreadyClosed without waiting.
Task<WsIncoming> WsSession::next() {
  if (ended_ || !incoming_.valid()) co_return fail(WsErrorKind::AlreadyClosed, "the session has ended");
  auto item = co_await incoming_.recv();
  // An empty receive means the channel closed with nothing left to deliver.
  if (!item) {
    ended_ = true;
    co_return fail(WsErrorKind::AlreadyClosed, "the session has ended");
  }
  if (!*item || (*item)->type == WsMessage::Type::Close) ended_ = true;
  co_return std::move(*item);
}

// Non-blocking form of next(): nullopt means nothing is queued yet, while a closed channel ends
// the session.
std::optional<WsIncoming> WsSession::try_next() {
  if (ended_ || !incoming_.valid()) return WsIncoming(fail(WsErrorKind::AlreadyClosed, "the session has ended"));
  auto item = incoming_.try_recv();
  if (!item) {
    if (item.error() == async::TryRecvError::Empty) return std::nullopt;
    ended_ = true;
    return WsIncoming(fail(WsErrorKind::AlreadyClosed, "the session has ended"));
  }
  if (!*item || (*item)->type == WsMessage::Type::Close) ended_ = true;
  return std::move(*item);
}

// Returns at once on an ended session, so a caller can then call next() and get its error.
Task<void> WsSession::wait_readable() {
  if (ended_ || !incoming_.valid()) co_return;
  co_await incoming_.wait_readable();
}

Task<std::expected<void, WsError>> WsSession::send(int type, std::string data, std::uint16_t code,
                                                   std::chrono::milliseconds limit) {
  // A connection already marked broken fails fast without queueing.
  if (!impl_ || impl_->broken()) co_return fail(WsErrorKind::AlreadyClosed, "the connection is closed");
  // A control frame carries at most 125 bytes; a close frame's code takes two.
  const auto job_type = static_cast<JobType>(type);
  // Example: a 126-byte ping fails here, while a 125-byte ping is queued.
  if ((job_type == JobType::Ping || job_type == JobType::Pong) && data.size() > websocket::ping_data::static_capacity)
    co_return fail(WsErrorKind::Capacity, "a ping or pong carries at most 125 bytes");
  if (job_type == JobType::Close && data.size() > websocket::reason_string::static_capacity)
    co_return fail(WsErrorKind::Capacity, "a close reason has at most 123 bytes");
  auto [done_tx, done_rx] = async::make_oneshot<std::expected<void, WsError>>();
  // try_send never waits: a full queue is reported instead of blocking the caller.
  auto queued = jobs_.try_send(detail::WsJob{job_type, std::move(data), code, std::move(done_tx)});
  if (!queued) {
    if (queued.error().is_full()) co_return fail(WsErrorKind::WriteBufferFull, "the write queue is full");
    co_return fail(WsErrorKind::AlreadyClosed, "the connection is closed");
  }
  // The copy keeps the WsImpl alive across the await even if the session is moved or destroyed
  // meanwhile.
  auto impl = impl_;
  // On timeout the whole connection is aborted, not just this job, so later sends and reads fail.
  auto result = co_await async::timeout(impl->clock(), limit, done_rx.recv());
  if (!result) {
    impl->abort();
    co_return fail(WsErrorKind::Timeout, fmt::format("send not done within {} ms", limit.count()));
  }
  // The job's sender was dropped without an answer, which counts as a closed connection.
  if (!*result) co_return fail(WsErrorKind::AlreadyClosed, "the connection is closed");
  co_return std::move(**result);
}

Task<std::expected<void, WsError>> WsSession::send_text(std::string text, std::chrono::milliseconds limit) {
  // The code argument matters only to Close jobs, so the data-frame wrappers pass 0.
  return send(static_cast<int>(JobType::Text), std::move(text), 0, limit);
}
Task<std::expected<void, WsError>> WsSession::send_ping(std::string payload, std::chrono::milliseconds limit) {
  return send(static_cast<int>(JobType::Ping), std::move(payload), 0, limit);
}
Task<std::expected<void, WsError>> WsSession::send_pong(std::string payload, std::chrono::milliseconds limit) {
  return send(static_cast<int>(JobType::Pong), std::move(payload), 0, limit);
}
Task<std::expected<void, WsError>> WsSession::close(std::uint16_t code, std::string reason,
                                                    std::chrono::milliseconds limit) {
  return send(static_cast<int>(JobType::Close), std::move(reason), code, limit);
}

}  // namespace platform::net
