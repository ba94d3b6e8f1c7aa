// The relay WebSocket of one publish, over Boost.Beast (TCP for ws, OpenSSL
// TLS for wss). Each connection runs its own io_context on the calling
// thread: an operation is started, then the context runs until it completes
// or its deadline passes; at the deadline the socket is closed, which ends
// the operation, and the connection is not used again.
#include "tessary_pruv_ws_client/connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <variant>

#include "nostr/crypto.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"

namespace tessary_pruv_ws_client {
namespace detail {
// PEM text of the built-in root certificates; connect uses it for wss unless ConnectOptions
// supplies its own roots.
std::string_view public_roots_pem();  // generated at build time
}

namespace connection {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using error::WsClientError;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Wraps an error as std::unexpected so that any WsResult<T> can return it directly.
std::unexpected<WsClientError> fail(WsClientError e) { return std::unexpected(std::move(e)); }

// Plain TCP EOF, a TLS stream cut without close_notify, and an HTTP end of stream all count as the
// relay going away; read_frame maps them to ConnectionClosed.
bool is_end_of_stream(const beast::error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

// The default overall deadline, one year ahead. With no publish-wide deadline, bounded() then
// reduces to now + limit.
Clock::time_point far_future() { return Clock::now() + std::chrono::hours(24 * 365); }

}  // namespace

// Holds the state behind the NostrWsConnection handle. Because it lives on the heap, its address
// stays fixed across moves of the handle, which lets the control callback keep a raw pointer to
// it.
struct NostrWsConnection::Impl {
  // A concurrency hint of 1: the context is only ever run on the calling thread.
  net::io_context ioc{1};
  // It is declared before ws, so it is destroyed after the stream that refers to it.
  std::unique_ptr<ssl::context> tls;  // outlives the stream that uses it
  // monostate until connect builds either the plain or the TLS stream.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::string relay_url;
  // Messages read while waiting for something else; later waits search it before reading the wire.
  std::deque<RelayMessage> backlog;
  // An AUTH challenge seen during wait_for_ok; wait_for_auth_challenge returns it before anything
  // else.
  std::optional<std::string> pending_challenge;
  Clock::time_point overall = far_future();
  // Set once an operation timed out or failed at the transport level; read_frame and write_text
  // refuse to run after that.
  bool broken = false;
  beast::flat_buffer buffer;
  // Set by the control callback when the relay's close frame arrives; the
  // read in progress then ends at once (see read_frame).
  bool close_frame = false;
  // Points at the done flag of the read in progress, so the control callback can end run_until's
  // loop; it is null outside read_frame.
  bool* read_stop = nullptr;

  // The TCP stream under either stream type, or null before connect has built one; used for
  // connect and close.
  beast::tcp_stream* lowest() {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return &beast::get_lowest_layer(**p);
    if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws)) return &beast::get_lowest_layer(**t);
    return nullptr;
  }

  template <class F>
  void with_ws(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) f(**p);
    else if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws)) f(**t);
  }

  // The earlier of the overall deadline and now + limit. Example: 20 s left overall and limit 30 s
  // gives the overall deadline.
  Clock::time_point bounded(std::chrono::milliseconds limit) const {
    return std::min(overall, Clock::now() + limit);
  }

  // Errors are ignored: closing is only meant to make any pending operation complete.
  void close_socket() {
    if (auto* s = lowest()) {
      beast::error_code ignored;
      s->socket().shutdown(tcp::socket::shutdown_both, ignored);
      s->socket().close(ignored);
    }
  }

  // Runs the context until `done` or the deadline. At the deadline `cancel`
  // ends the operation, whose handler still runs; returns false then.
  template <class Cancel>
  bool run_until(const bool& done, Clock::time_point deadline, Cancel cancel) {
    ioc.restart();
    while (!done) {
      // run_one_until returns 0 when the deadline passes or the context runs out of work. Before
      // the deadline, with the context not stopped, the loop simply tries again.
      if (ioc.run_one_until(deadline) == 0 && !done) {
        if (Clock::now() < deadline && !ioc.stopped()) continue;
        // After cancelling, the pending handler is drained so that it runs before the caller's
        // stack-captured done and ec go out of scope.
        cancel();
        broken = true;
        ioc.restart();
        while (!done && ioc.run_one() > 0) {
        }
        return false;
      }
    }
    return true;
  }
  bool run_until(const bool& done, Clock::time_point deadline) {
    return run_until(done, deadline, [this] { close_socket(); });
  }

  // One frame: its text, or nothing for a frame to ignore (binary).
  struct Frame {
    bool timed_out = false;
    std::optional<std::string> text;
  };
  // Returns Frame{timed_out} rather than an error on time-out, so each caller can choose its own
  // time-out error.
  error::WsResult<Frame> read_frame(Clock::time_point deadline) {
    if (broken) return fail(WsClientError::websocket("connection is no longer usable"));
    // Clears the leftover bytes of the previous frame; otherwise they would be prepended to this
    // frame's text.
    buffer.clear();
    bool done = false;
    bool handler_ran = false;
    beast::error_code ec;
    // Exposes this read's done flag to the control callback for the duration of run_until only.
    read_stop = &done;
    with_ws([&](auto& s) {
      s.async_read(buffer, [&](beast::error_code e, std::size_t) {
        ec = e;
        handler_ran = true;
        done = true;
      });
    });
    const bool in_time = run_until(done, deadline);
    read_stop = nullptr;
    if (close_frame) {
      // After a close frame the read would answer it and then wait for the
      // relay to drop TCP, which a relay may never do. Nothing more can
      // come: end the read now (its handler still runs) and report the close.
      broken = true;
      // If the handler has not run yet, closing the socket forces it to complete, and the drain
      // keeps it from touching locals after return.
      if (!handler_ran) {
        close_socket();
        ioc.restart();
        while (!handler_ran && ioc.run_one() > 0) {
        }
      }
      return fail(WsClientError::connection_closed());
    }
    // run_until has already marked the connection broken, so any later read fails with "no longer
    // usable".
    if (!in_time) return Frame{true, std::nullopt};
    if (ec == websocket::error::closed || is_end_of_stream(ec)) {
      broken = true;
      return fail(WsClientError::connection_closed());
    }
    if (ec) {
      broken = true;
      return fail(WsClientError::websocket(ec.message()));
    }
    bool text = false;
    with_ws([&](auto& s) { text = s.got_text(); });
    // Binary frames give a Frame with no text; wait skips them.
    if (!text) return Frame{};
    return Frame{false, beast::buffers_to_string(buffer.data())};
  }

  // A write is bounded only by the overall deadline, not by a per-step limit. On expiry it reports
  // Timeout.
  error::WsResult<void> write_text(const std::string& text) {
    if (broken) return fail(WsClientError::websocket("connection is no longer usable"));
    bool done = false;
    beast::error_code ec;
    with_ws([&](auto& s) {
      s.text(true);
      s.async_write(net::buffer(text), [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
      });
    });
    if (!run_until(done, overall)) return fail(WsClientError::timeout());
    if (ec) {
      broken = true;
      return fail(WsClientError::websocket(ec.message()));
    }
    return {};
  }

  // Keeps a message that arrived while waiting for another; false (go on
  // waiting) unless the relay floods the connection.
  error::WsResult<bool> queue(RelayMessage m) {
    // Fails once 10000 messages are already queued, so the 10001st unrelated message ends the wait
    // with a WebSocket error.
    if (backlog.size() >= MAX_BACKLOG_MESSAGES)
      return fail(WsClientError::websocket(
          fmt::format("more than {} unrelated relay messages queued", MAX_BACKLOG_MESSAGES)));
    backlog.push_back(std::move(m));
    return false;
  }

  // The wait of wait_for_auth_challenge and wait_for_ok: reads frames until
  // `take` accepts a message or the deadline passes (`on_timeout`).
  template <class Take>
  error::WsResult<RelayMessage> wait(Clock::time_point deadline, WsClientError on_timeout, Take take) {
    for (;;) {
      // Checked before each read, because messages that keep arriving could otherwise extend the
      // wait past the deadline.
      if (Clock::now() >= deadline) return fail(on_timeout);
      auto frame = read_frame(deadline);
      if (!frame) return fail(frame.error());
      if (frame->timed_out) return fail(on_timeout);
      if (!frame->text) continue;  // binary frames are ignored
      auto message = message::parse_relay_message(*frame->text);
      // A frame that does not parse ends this wait with its Json or UnexpectedMessage error but
      // leaves the connection usable.
      if (!message) return fail(message.error());
      // take returns true to accept the message, false after queuing it, or an error that ends the
      // wait.
      auto taken = take(*message);
      if (!taken) return fail(taken.error());
      if (*taken) return std::move(*message);
    }
  }
};

NostrWsConnection::NostrWsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NostrWsConnection::NostrWsConnection(NostrWsConnection&&) noexcept = default;
NostrWsConnection& NostrWsConnection::operator=(NostrWsConnection&&) noexcept = default;
// impl_ is null after a move or after disconnect; otherwise the socket is closed without a close
// frame.
NostrWsConnection::~NostrWsConnection() {
  if (impl_) impl_->close_socket();
}

const std::string& NostrWsConnection::relay_url() const { return impl_->relay_url; }
std::size_t NostrWsConnection::backlog_size() const { return impl_->backlog.size(); }

WsResult<NostrWsConnection> NostrWsConnection::connect(std::string_view url, ConnectOptions options) {
  auto parsed = platform::parse_url(url);
  if (!parsed) return fail(WsClientError::url_parse(parsed.error()));
  // Any scheme other than ws or wss is rejected before any network work starts.
  const bool secure = parsed->scheme == "wss";
  if (!secure && parsed->scheme != "ws") return fail(WsClientError::websocket("URL error: URL scheme not supported"));
  if (!parsed->host || parsed->host->empty()) return fail(WsClientError::websocket("URL error: no host name in the URL"));

  auto impl = std::make_unique<Impl>();
  impl->relay_url = std::string(url);
  if (options.deadline) impl->overall = *options.deadline;
  std::string host = *parsed->host;
  const bool is_ip_literal = host.starts_with('[') || platform::parse_ipv4(host).has_value();
  // The brackets of an IPv6 literal are removed for the resolver and for certificate checking;
  // is_ip_literal, computed above, keeps SNI from being sent for IP addresses.
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  const std::uint16_t port = parsed->port.value_or(*platform::default_port(parsed->scheme));
  const std::string host_header = parsed->port ? *parsed->host + ":" + std::to_string(port) : *parsed->host;
  std::string target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) target += "?" + *parsed->query;

  // Name resolution.
  tcp::resolver resolver(impl->ioc);
  tcp::resolver::results_type endpoints;
  {
    bool done = false;
    beast::error_code ec;
    resolver.async_resolve(host, std::to_string(port), [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    // There is no socket yet, so on time-out the resolver is cancelled instead of a socket being
    // closed.
    if (!impl->run_until(done, impl->overall, [&] { resolver.cancel(); })) return fail(WsClientError::timeout());
    if (ec) return fail(WsClientError::websocket(ec.message()));
  }

  try {
    if (secure) {
      impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      const std::string_view roots =
          options.root_certificates_pem ? std::string_view(*options.root_certificates_pem) : detail::public_roots_pem();
      beast::error_code ec;
      impl->tls->add_certificate_authority(net::buffer(roots.data(), roots.size()), ec);
      if (ec) return fail(WsClientError::websocket("TLS error: cannot load root certificates: " + ec.message()));
      impl->tls->set_verify_mode(ssl::verify_peer);
      // Verifies the certificate against the host without brackets.
      impl->tls->set_verify_callback(ssl::host_name_verification(host));
      impl->ws = std::make_unique<TlsWs>(impl->ioc, *impl->tls);
      auto& stream = *std::get<std::unique_ptr<TlsWs>>(impl->ws);
      // An SNI failure makes connect return early; the partly built Impl is freed on return.
      if (!is_ip_literal && !SSL_set_tlsext_host_name(stream.next_layer().native_handle(), host.c_str()))
        return fail(WsClientError::websocket("TLS error: cannot set the server name"));
    } else {
      impl->ws = std::make_unique<PlainWs>(impl->ioc);
    }
  } catch (const std::exception& e) {
    return fail(WsClientError::websocket(std::string("TLS error: ") + e.what()));
  }

  // TCP connection.
  {
    bool done = false;
    beast::error_code ec;
    impl->lowest()->async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!impl->run_until(done, impl->overall)) return fail(WsClientError::timeout());
    if (ec) return fail(WsClientError::websocket(ec.message()));
  }

  // TLS handshake.
  if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&impl->ws)) {
    bool done = false;
    beast::error_code ec;
    (*t)->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!impl->run_until(done, impl->overall)) return fail(WsClientError::timeout());
    if (ec) return fail(WsClientError::websocket("TLS error: " + ec.message()));
  }

  // WebSocket upgrade.
  {
    bool done = false;
    beast::error_code ec;
    // raw stays valid because Impl is heap-owned and moved only by pointer.
    impl->with_ws([&, raw = impl.get()](auto& s) {
      s.control_callback([raw](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) return;
        raw->close_frame = true;
        if (raw->read_stop != nullptr) *raw->read_stop = true;
      });
      // A larger message makes the read fail, and read_frame reports a WebSocket error.
      s.read_message_max(MAX_FRAME_BYTES);
      // Beast's own handshake and idle timeouts and its keep-alive pings are off; every deadline
      // comes from run_until.
      s.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
      s.async_handshake(host_header, target, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
    });
    if (!impl->run_until(done, impl->overall)) return fail(WsClientError::timeout());
    if (ec) return fail(WsClientError::websocket(ec.message()));
  }
  spdlog::debug("connected to relay at {}", url);
  return NostrWsConnection(std::move(impl));
}

WsResult<std::string> NostrWsConnection::wait_for_auth_challenge(std::chrono::milliseconds limit) {
  auto& s = *impl_;
  if (s.pending_challenge) {
    std::string challenge = std::move(*s.pending_challenge);
    s.pending_challenge.reset();
    return challenge;
  }
  // An AUTH queued earlier by wait_for_ok is found here, in arrival order.
  for (auto it = s.backlog.begin(); it != s.backlog.end(); ++it) {
    if (auto* auth = std::get_if<message::AuthMsg>(&*it)) {
      std::string challenge = std::move(auth->challenge);
      s.backlog.erase(it);
      return challenge;
    }
  }
  auto found = s.wait(s.bounded(limit), WsClientError::no_auth_challenge(),
                      [&](RelayMessage& m) -> WsResult<bool> {
                        if (auto* auth = std::get_if<message::AuthMsg>(&m)) {
                          if (auth->challenge.size() > MAX_CHALLENGE_BYTES)
                            return fail(WsClientError::auth_failed("challenge exceeds 1024 bytes"));
                          return true;
                        }
                        // Non-AUTH messages are kept for a later wait_for_ok; false continues the
                        // wait.
                        return s.queue(std::move(m));
                      });
  if (!found) return fail(found.error());
  return std::move(std::get<message::AuthMsg>(*found).challenge);
}

WsResult<OkResponse> NostrWsConnection::wait_for_ok(std::string_view event_id, std::chrono::milliseconds limit) {
  auto& s = *impl_;
  for (auto it = s.backlog.begin(); it != s.backlog.end(); ++it) {
    // Only an OK for this event id counts; an OK for another event stays queued.
    if (auto* ok = std::get_if<message::OkMsg>(&*it); ok && ok->event_id == event_id) {
      OkResponse out = std::move(*ok);
      s.backlog.erase(it);
      return out;
    }
  }
  auto found = s.wait(s.bounded(limit), WsClientError::timeout(), [&](RelayMessage& m) -> WsResult<bool> {
    if (auto* ok = std::get_if<message::OkMsg>(&m); ok && ok->event_id == event_id) return true;
    // The challenge is remembered for the next wait_for_auth_challenge and also stays in the
    // backlog.
    if (auto* auth = std::get_if<message::AuthMsg>(&m)) s.pending_challenge = auth->challenge;
    return s.queue(std::move(m));
  });
  if (!found) return fail(found.error());
  return std::move(std::get<message::OkMsg>(*found));
}

WsResult<void> NostrWsConnection::send_raw(const nlohmann::json& value) {
  std::string text;
  try {
    text = platform::dump(value);
  } catch (const std::exception& e) {
    return fail(WsClientError::json(e.what()));
  }
  spdlog::debug("\xe2\x86\x92 relay: {}", text);
  return impl_->write_text(text);
}

WsResult<void> NostrWsConnection::authenticate(const nostr::Keys& keys, std::string_view challenge,
                                               const std::optional<nostr::Tag>& auth_tag,
                                               std::chrono::milliseconds ok_limit) {
  auto event = build_auth_event(challenge, impl_->relay_url, keys, auth_tag);
  if (!event) return fail(event.error());
  // The event JSON text is parsed back into a value so that it is embedded as an object in the
  // array, not as a string.
  auto object = platform::parse(event->to_json());
  if (!object) return fail(WsClientError::json(object.error()));
  if (auto sent = send_raw(platform::json::array({"AUTH", std::move(*object)})); !sent) return sent;
  auto ok = wait_for_ok(event->id_hex(), ok_limit);
  if (!ok) return fail(ok.error());
  // The relay's reason becomes the AuthFailed detail.
  if (!ok->accepted) return fail(WsClientError::auth_failed(ok->message));
  spdlog::debug("NIP-42 authentication successful");
  return {};
}

WsResult<OkResponse> NostrWsConnection::send_event(const nostr::Event& event, std::chrono::milliseconds ok_limit) {
  auto object = platform::parse(event.to_json());
  if (!object) return fail(WsClientError::json(object.error()));
  if (auto sent = send_raw(platform::json::array({"EVENT", std::move(*object)})); !sent) return fail(sent.error());
  // An OK with accepted false is still a success here; the caller decides what a refusal means.
  return wait_for_ok(event.id_hex(), ok_limit);
}

void NostrWsConnection::disconnect() {
  if (!impl_) return;
  auto& s = *impl_;
  // After a failure or time-out the socket may be unusable, so no frame is written; the socket is
  // just closed.
  if (!s.broken) {
    // A masked close frame without status or reason, written as raw bytes:
    // the relay's answer is not awaited.
    std::array<std::uint8_t, 6> frame{0x88, 0x80, 0, 0, 0, 0};
    // The four mask bytes after the two header bytes come from the system RNG.
    nostr::system_rng().fill(std::span(frame).subspan(2));
    bool done = false;
    auto handler = [&](beast::error_code, std::size_t) { done = true; };
    // Writing below the WebSocket layer skips Beast's close handshake, which would wait for the
    // relay's reply.
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&s.ws))
      net::async_write((*p)->next_layer(), net::buffer(frame), handler);
    else if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&s.ws))
      net::async_write((*t)->next_layer(), net::buffer(frame), handler);
    else
      done = true;
    // The close frame gets at most one second, and never more than the overall deadline.
    s.run_until(done, std::min(s.overall, Clock::now() + std::chrono::seconds(1)));
  }
  s.close_socket();
  // Resetting impl_ makes a second disconnect and the destructor do nothing.
  impl_.reset();
}

WsResult<nostr::Event> build_auth_event(std::string_view challenge, std::string_view relay_url, const nostr::Keys& keys,
                                        const std::optional<nostr::Tag>& auth_tag) {
  auto parsed = platform::parse_url(relay_url);
  if (!parsed) return fail(WsClientError::url_parse(parsed.error()));
  if (parsed->scheme != "ws" && parsed->scheme != "wss") return fail(WsClientError::url_parse("Unsupported scheme"));
  const auto separator = relay_url.find("://");
  if (separator != std::string_view::npos && relay_url.find("://", separator + 3) != std::string_view::npos)
    return fail(WsClientError::url_parse("Multiple scheme separators"));

  // The relay-URL form: the serialized URL, with a trailing "/" only when
  // the given text ends with one.
  std::string relay = parsed->scheme + "://";
  if (!parsed->username.empty() || !parsed->password.empty()) {
    relay += parsed->username;
    if (!parsed->password.empty()) relay += ":" + parsed->password;
    relay += "@";
  }
  relay += parsed->authority();
  relay += parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) relay += "?" + *parsed->query;
  if (parsed->fragment) relay += "#" + *parsed->fragment;
  if (relay.ends_with('/') && !relay_url.ends_with('/')) relay.pop_back();

  nostr::UnsignedEvent draft;
  draft.kind = 22242;
  draft.tags = {nostr::Tag{"challenge", std::string(challenge)}, nostr::Tag{"relay", relay}};
  // The attestation tag always comes after "challenge" and "relay".
  if (auth_tag) draft.tags.push_back(*auth_tag);
  try {
    // The event is signed with the current time as created_at.
    return nostr::sign_event(draft, keys, nostr::unix_now());
  } catch (const std::exception& e) {
    return fail(WsClientError::builder(e.what()));
  }
}

WsResult<OkResponse> publish_event(std::string_view url, const nostr::Keys& keys, const nostr::Event& event,
                                   const std::optional<nostr::Tag>& auth_tag, const PublishLimits& limits) {
  // One deadline is computed for the whole run; connect stores it as overall, and every per-step
  // limit is clipped to it.
  const auto deadline = Clock::now() + limits.whole;
  auto run = [&]() -> WsResult<OkResponse> {
    auto connection = NostrWsConnection::connect(url, ConnectOptions{deadline, limits.root_certificates_pem});
    // On any early return the connection is destroyed when the lambda exits, closing its socket
    // without a close frame.
    if (!connection) return fail(connection.error());
    auto challenge = connection->wait_for_auth_challenge(limits.auth_challenge);
    if (!challenge) return fail(challenge.error());
    if (auto ok = connection->authenticate(keys, *challenge, auth_tag, limits.auth_ok); !ok) return fail(ok.error());
    auto ok = connection->send_event(event, limits.event_ok);
    if (!ok) return fail(ok.error());
    connection->disconnect();
    return ok;
  };
  // A step cut short by the overall deadline can report its own error, such as NoAuthChallenge;
  // the check below replaces it with Timeout.
  auto result = run();
  // Whatever step was running when the publish-wide limit passed, the
  // outcome is the time-out.
  if (!result && Clock::now() >= deadline) return fail(WsClientError::timeout());
  return result;
}

}  // namespace connection
}  // namespace tessary_pruv_ws_client
