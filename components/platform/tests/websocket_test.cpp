// The WebSocket session against the dev relay's real WebSocket (NIP-42 and
// scripted frames), and against a canned upgrade answer for the failures of
// the handshake.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <thread>

#include "async_test_support.hpp"
#include "nostr/auth_events.hpp"
#include "nostr/event_json.hpp"
#include "platform/net/websocket.hpp"
#include "testsupport/dev_relay.hpp"
#include "testsupport/tls_relay.hpp"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using async::Task;
using testsupport::DevRelay;
namespace asio = boost::asio;

// One listening socket on 127.0.0.1 that answers one upgrade request with
// fixed bytes (or nothing, or a real acceptance), then holds or drops the
// connection. While it holds it never reads.
class CannedServer {
 public:
  enum class After { Hold, Close };
  static constexpr const char* kAccept = "accept";
  CannedServer(std::string answer, After after) : answer_(std::move(answer)), after_(after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    if (client_ >= 0) ::close(client_);
    ::close(fd_);
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/", port_); }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    client_ = c;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer = answer_ == kAccept ? accept(request) : answer_;
    if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (after_ == After::Close) {
      ::shutdown(c, SHUT_RDWR);
      return;
    }
    // Hold: never read again, so what the client writes piles up.
    while (!stop_) {
      pollfd p{c, POLLRDHUP, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
  }

  static std::string accept(const std::string& request) {
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = request.find(field);
    if (at == std::string::npos) return {};
    auto end = request.find("\r\n", at);
    std::string key = request.substr(at + field.size(), end - at - field.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char encoded[64] = {0};
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        reinterpret_cast<const char*>(encoded));
  }

  std::string answer_;
  After after_;
  int fd_ = -1;
  std::atomic<int> client_{-1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class IntegrationWebSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new DevRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void SetUp() override { testsupport::http_request(relay_->port(), "POST", "/admin/ws/reset"); }

  static void plan(const nlohmann::json& p) {
    testsupport::http_request(relay_->port(), "POST", "/admin/ws/plans", nlohmann::json::array({p}).dump(),
                              {{"Content-Type", "application/json"}});
  }
  static nlohmann::json ws_log() {
    return nlohmann::json::parse(testsupport::http_request(relay_->port(), "GET", "/admin/ws/log").body);
  }

  // Connects and collects every item until the last one.
  static std::vector<WsIncoming> drain(std::string url, WsOptions options = {}) {
    return async_test::run([url, options]() -> Task<std::vector<WsIncoming>> {
      std::vector<WsIncoming> items;
      auto session = co_await WsSession::connect(url, options);
      if (!session) {
        items.push_back(std::unexpected(session.error()));
        co_return items;
      }
      for (;;) {
        auto item = co_await session->next();
        const bool last = !item || item->type == WsMessage::Type::Close;
        items.push_back(std::move(item));
        if (last) break;
      }
      items.push_back(co_await session->next());  // after the end
      co_return items;
    });
  }

  static DevRelay* relay_;
};
DevRelay* IntegrationWebSocket::relay_ = nullptr;

// The whole NIP-42 exchange, a ping of ours, and a close handshake.
TEST_F(IntegrationWebSocket, AuthenticatesPingsAndCloses) {
  struct Seen {
    std::string challenge_frame, ok_frame, pong;
    WsMessage close;
    std::optional<WsError> after_close;
  };
  const auto url = relay_->ws_url();
  auto seen = async_test::run([url]() -> Task<Seen> {
    auto describe = [](const WsIncoming& i) {
      return i ? fmt::format("message type {} {}", int(i->type), i->data) : fmt::format("error {}", i.error().message);
    };
    Seen s;
    auto session = co_await WsSession::connect(url, {});
    if (!session) co_return s;
    auto challenge = co_await session->next();
    if (!challenge) co_return s;
    s.challenge_frame = challenge->data;
    auto keys = nostr::Keys::generate();
    auto parsed = nlohmann::json::parse(s.challenge_frame);
    auto auth = nostr::sign_event(nostr::build_auth_event(url, parsed[1].get<std::string>()), keys, nostr::unix_now());
    nlohmann::ordered_json frame = nlohmann::ordered_json::array();
    frame.push_back("AUTH");
    frame.push_back(nostr::event_to_json(auth));
    auto sent = co_await session->send_text(frame.dump(), 10s);
    if (!sent) co_return s;
    auto ok = co_await session->next();
    if (ok) s.ok_frame = ok->data;
    (void)co_await session->send_ping("p-1", 10s);
    auto pong = co_await session->next();
    if (pong && pong->type == WsMessage::Type::Pong) s.pong = pong->data;
    (void)co_await session->close(1000, "bye", 10s);
    auto closed = co_await session->next();
    if (closed) s.close = *closed;
    else ADD_FAILURE() << describe(closed);
    auto after = co_await session->next();
    if (!after) s.after_close = after.error();
    co_return s;
  });
  EXPECT_EQ(nlohmann::json::parse(seen.challenge_frame)[0], "AUTH");
  auto ok = nlohmann::json::parse(seen.ok_frame);
  EXPECT_EQ(ok[0], "OK");
  EXPECT_EQ(ok[2], true) << seen.ok_frame;
  EXPECT_EQ(seen.pong, "p-1");
  EXPECT_EQ(seen.close.type, WsMessage::Type::Close);
  EXPECT_EQ(seen.close.close_code, 1000);
  ASSERT_TRUE(seen.after_close);
  EXPECT_EQ(seen.after_close->kind, WsErrorKind::AlreadyClosed);
}

// Frames the relay sends are reported in order; its ping is answered with
// the same payload without the owner doing anything.
TEST_F(IntegrationWebSocket, ReportsFramesInOrderAndAnswersPings) {
  plan({{"before_challenge", {{{"ping", "hey"}}, {{"binary", "bin"}}, {"NOTICE", "n"}, {{"close", true}}}}});
  auto items = drain(relay_->ws_url());
  ASSERT_EQ(items.size(), 5u);
  ASSERT_TRUE(items[0] && items[1] && items[2] && items[3]);
  EXPECT_EQ(items[0]->type, WsMessage::Type::Ping);
  EXPECT_EQ(items[0]->data, "hey");
  EXPECT_EQ(items[1]->type, WsMessage::Type::Binary);
  EXPECT_EQ(items[1]->data, "bin");
  EXPECT_EQ(items[2]->type, WsMessage::Type::Text);
  EXPECT_EQ(items[2]->data, R"(["NOTICE","n"])");
  EXPECT_EQ(items[3]->type, WsMessage::Type::Close);
  ASSERT_FALSE(items[4]);
  EXPECT_EQ(items[4].error().kind, WsErrorKind::AlreadyClosed);
  bool answered = false;
  for (const auto& entry : ws_log()) answered |= entry["type"] == "pong" && entry["data"] == "hey";
  EXPECT_TRUE(answered);
}

// How a connection ends, or fails to start, by kind.
TEST_F(IntegrationWebSocket, EndingsAndFailures) {
  struct Case {
    const char* name;
    nlohmann::json plan;  // null: none
    std::string url;      // empty: the relay
    WsOptions options;
    WsErrorKind kind;
    WsProtocolCause protocol = WsProtocolCause::Other;
    int status = 0;
  };
  WsOptions small;
  small.max_message_bytes = 1024;
  CannedServer refused_upgrade("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
                               CannedServer::After::Hold);
  CannedServer unauthorized("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", CannedServer::After::Hold);
  CannedServer garbage("hello there\r\n\r\n", CannedServer::After::Hold);
  CannedServer hangs_up("", CannedServer::After::Close);
  const Case cases[] = {
      {"end without close frame", {{"before_challenge", {{{"end", true}}}}}, "", {}, WsErrorKind::Protocol,
       WsProtocolCause::ResetWithoutClosingHandshake},
      {"message over the limit", {{"challenge_len", 5000}}, "", small, WsErrorKind::Capacity},
      {"upgrade refused 503", nullptr, refused_upgrade.url(), {}, WsErrorKind::HttpResponse, {}, 503},
      {"upgrade refused 401", nullptr, unauthorized.url(), {}, WsErrorKind::HttpResponse, {}, 401},
      {"not HTTP", nullptr, garbage.url(), {}, WsErrorKind::HttpFormat},
      {"hang-up during the upgrade", nullptr, hangs_up.url(), {}, WsErrorKind::Protocol,
       WsProtocolCause::HandshakeIncomplete},
      {"refused", nullptr, fmt::format("ws://127.0.0.1:{}/", DevRelay::closed_port()), {}, WsErrorKind::Io},
      {"not a WebSocket URL", nullptr, "http://127.0.0.1/", {}, WsErrorKind::Url},
      {"no host", nullptr, "ws://", {}, WsErrorKind::Url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.plan.is_null()) plan(c.plan);
    auto items = drain(c.url.empty() ? relay_->ws_url() : c.url, c.options);
    // The last item before the after-the-end one, or the connect failure.
    const auto& last = items.size() == 1 ? items[0] : items[items.size() - 2];
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().kind, c.kind) << last.error().message;
    EXPECT_EQ(last.error().protocol, c.protocol) << last.error().message;
    EXPECT_EQ(last.error().http_status, c.status);
  }
}

// Time limits on virtual time: the connection as a whole, and a send to a
// peer that stopped reading. The test waits on conditions (the coroutine
// reached its wait on the clock), then moves the clock.
TEST_F(IntegrationWebSocket, ConnectLimitOnVirtualTime) {
  CannedServer silent("", CannedServer::After::Hold);
  async::VirtualTime clock;
  asio::io_context io;
  WsOptions options;
  options.clock = &clock;
  options.connect_timeout = 30s;
  std::optional<WsError> error;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto s = co_await WsSession::connect(silent.url(), options);
        if (!s) error = s.error();
        done = true;
      },
      asio::detached);
  for (int i = 0; i < 500 && clock.sleepers() == 0; ++i) io.run_for(10ms);
  clock.advance(io, 29s);
  while (io.poll() > 0) {
  }
  EXPECT_FALSE(done);
  clock.advance(io, 1s);
  for (int i = 0; i < 500 && !done; ++i) io.run_for(10ms);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, WsErrorKind::Timeout) << error->message;
}

TEST_F(IntegrationWebSocket, SendLimitAndFullQueueOnVirtualTime) {
  CannedServer stops_reading(CannedServer::kAccept, CannedServer::After::Hold);
  async::VirtualTime clock;
  asio::io_context io;
  WsOptions options;
  options.clock = &clock;
  options.write_queue_capacity = 1;
  std::optional<WsError> big, queued_behind, refused, after;
  bool connected = false, done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto s = co_await WsSession::connect(stops_reading.url(), options);
        if (!s) co_return;
        connected = true;
        auto ex = co_await asio::this_coro::executor;
        auto keep = [](std::optional<WsError>& into, Task<std::expected<void, WsError>> op) -> Task<void> {
          auto r = co_await std::move(op);
          into = r ? WsError{} : r.error();
        };
        auto settle = [&]() -> Task<void> {
          for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
        };
        // Far more than the socket buffers hold: the write cannot finish.
        asio::co_spawn(ex, keep(big, s->send_text(std::string(64 << 20, 'x'), 10s)), asio::detached);
        co_await settle();  // the writer has taken it
        asio::co_spawn(ex, keep(queued_behind, s->send_text("second", 60s)), asio::detached);
        co_await settle();  // it waits in the queue
        auto third = co_await s->send_text("third", 10s);
        refused = third ? WsError{} : third.error();
        while (!big) co_await clock.sleep_until(clock.now() + 1s);
        auto later = co_await s->send_text("later", 10s);
        after = later ? WsError{} : later.error();
        done = true;
      },
      asio::detached);
  for (int i = 0; i < 500 && (!connected || clock.sleepers() < 3); ++i) io.run_for(10ms);
  ASSERT_TRUE(connected);
  EXPECT_FALSE(big);
  clock.advance(io, 10s);
  for (int i = 0; i < 500 && !done; ++i) {
    io.run_for(10ms);
    clock.advance(io, 1s);
  }
  ASSERT_TRUE(big && refused && after && queued_behind);
  EXPECT_EQ(refused->kind, WsErrorKind::WriteBufferFull);
  EXPECT_EQ(big->kind, WsErrorKind::Timeout) << big->message;
  EXPECT_EQ(queued_behind->kind, WsErrorKind::AlreadyClosed) << queued_behind->message;
  EXPECT_EQ(after->kind, WsErrorKind::AlreadyClosed);
}

// wss: the server's certificate must chain to a trusted root and name the
// host. The test relay's fresh self-signed certificate for "localhost"
// stands in for a public one when trusted; the system's roots refuse it.
TEST(IntegrationWebSocketTls, CertificateChecks) {
  testsupport::TlsRelay relay;
  if (!relay.running()) GTEST_SKIP() << "openssl, node or the ws package is not available";
  struct Case {
    const char* name;
    std::string host;
    bool trust;
    std::optional<WsTlsCause> failure;  // nothing: the relay's challenge arrives
  };
  const Case cases[] = {
      {"trusted", "localhost", true, std::nullopt},
      {"system roots", "localhost", false, WsTlsCause::InvalidCertificate},
      {"another name", "127.0.0.1", true, WsTlsCause::InvalidCertificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsOptions options;
    if (c.trust) options.root_certificates_pem = relay.certificate_pem();
    auto first = async_test::run([&]() -> Task<WsIncoming> {
      auto session = co_await WsSession::connect(relay.url(c.host), options);
      if (!session) co_return std::unexpected(session.error());
      co_return co_await session->next();
    });
    if (!c.failure) {
      ASSERT_TRUE(first) << first.error().message;
      EXPECT_EQ(nlohmann::json::parse(first->data)[0], "AUTH");
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().kind, WsErrorKind::Io) << first.error().message;
      EXPECT_EQ(first.error().tls, *c.failure) << first.error().message;
    }
  }
}

}  // namespace
}  // namespace platform::net
