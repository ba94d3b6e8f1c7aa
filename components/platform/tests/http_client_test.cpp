// The asynchronous HTTP client against the dev relay's probe routes on
// loopback: real sockets, real chunked bodies, real redirects.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async_test_support.hpp"
#include "platform/async/clock.hpp"
#include "platform/net/http_client.hpp"
#include "testsupport/dev_relay.hpp"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using async::Task;
using testsupport::DevRelay;
namespace asio = boost::asio;

class IntegrationAsyncHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new DevRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  static std::string url(const std::string& path) { return relay_->http_url() + path; }

  // Runs `body(client)` on a fresh io_context.
  template <class F>
  static auto run(F body) {
    return async_test::run([body]() -> decltype(body(std::declval<HttpClient&>())) {
      // The executor first: g++ 12 mishandles temporaries in a full
      // expression that also awaits.
      auto ex = co_await asio::this_coro::executor;
      HttpClient client(ex);
      co_return co_await body(client);
    });
  }

  static std::expected<HttpResponse, HttpError> fetch(HttpRequest request) {
    return run([request](HttpClient& client) { return client.fetch(request); });
  }

  static DevRelay* relay_;
};
DevRelay* IntegrationAsyncHttp::relay_ = nullptr;

// Starts `op`, lets it reach its wait, cancels it and returns the kind of
// error it ended with.
template <class T>
Task<HttpErrorKind> cancel_while_waiting(Task<std::expected<T, HttpError>> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal signal;
  std::optional<HttpErrorKind> kind;
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&](std::exception_ptr, std::expected<T, HttpError> result) {
                                                kind = result ? HttpErrorKind::Other : result.error().kind;
                                              }));
  for (int i = 0; i < 20 && !kind; ++i) co_await asio::post(ex, asio::use_awaitable);
  signal.emit(asio::cancellation_type::all);
  while (!kind) co_await asio::post(ex, asio::use_awaitable);
  co_return *kind;
}

TEST_F(IntegrationAsyncHttp, SendsMethodHeadersAndBody) {
  HttpRequest request;
  request.method = "PUT";
  request.url = url("/probe/echo?x=1");
  request.headers = {{"X-Probe", "yes"}, {"Content-Type", "text/plain"}};
  request.body = "hello body";
  auto response = fetch(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response->remote_address, "127.0.0.1");
  auto echo = nlohmann::json::parse(response->body);
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["url"], "/probe/echo?x=1");
  EXPECT_EQ(echo["headers"]["x-probe"], "yes");
  EXPECT_EQ(echo["body"], "hello body");
  EXPECT_FALSE(echo["headers"].contains("expect"));

  HttpRequest untyped;
  untyped.method = "POST";
  untyped.url = url("/probe/echo");
  untyped.body = "a=b";
  auto plain = fetch(untyped);
  ASSERT_TRUE(plain) << plain.error().message;
  auto plain_echo = nlohmann::json::parse(plain->body);
  EXPECT_EQ(plain_echo["body"], "a=b");
  EXPECT_FALSE(plain_echo["headers"].contains("content-type"));
}

// Bodies against the size limit: chunked or with a length, under, at and
// past the limit. Past it the transfer stops; it is never read whole.
TEST_F(IntegrationAsyncHttp, BodySizeLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    bool with_length;
    std::size_t limit;
    bool too_large;
  };
  const Case cases[] = {
      {"chunked under", 100'000, false, 1 << 20, false},
      {"chunked at the limit", 65'536, false, 65'536, false},
      {"chunked one past", 65'537, false, 65'536, true},
      {"with length past", 65'537, true, 65'536, true},
      {"huge chunked body", 256 << 20, false, 65'536, true},
      {"empty", 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = url(fmt::format("/probe/bytes?n={}&chunk=4096{}", c.size, c.with_length ? "&length=1" : ""));
    request.max_body_bytes = c.limit;
    auto response = fetch(request);
    if (c.too_large) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, HttpErrorKind::TooLarge) << response.error().message;
    } else {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->body, std::string(c.size, 'x'));
    }
  }
}

constexpr std::size_t kSize = 3 << 20;

// A reader that falls behind holds the transfer back (libcurl pauses it) and
// still gets every byte once, in order.
TEST_F(IntegrationAsyncHttp, SlowReaderGetsWholeStream) {
  auto total = run([](HttpClient& client) -> Task<std::size_t> {
    HttpRequest request;
    request.url = url(fmt::format("/probe/bytes?n={}&chunk=65536", kSize));
    request.timeout.reset();
    auto stream = co_await client.open(request);
    if (!stream) co_return 0;
    std::size_t seen = 0;
    for (;;) {
      for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      auto piece = co_await stream->next();
      if (!piece || !*piece) break;
      if ((*piece)->find_first_not_of('x') != std::string::npos) co_return 0;
      seen += (*piece)->size();
    }
    co_return seen;
  });
  EXPECT_EQ(total, kSize);
}

TEST_F(IntegrationAsyncHttp, Redirects) {
  struct Case {
    const char* name;
    int hops;
    bool follow;
    int max;
    int status;  // 0: a Redirect error
  };
  const Case cases[] = {
      {"not followed", 2, false, 5, 302},
      {"followed", 2, true, 5, 200},
      {"too many", 3, true, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = url(fmt::format("/probe/redirect?n={}", c.hops));
    request.follow_redirects = c.follow;
    request.max_redirects = c.max;
    auto response = fetch(request);
    if (c.status == 0) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, HttpErrorKind::Redirect);
      continue;
    }
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    if (c.follow) {
      EXPECT_EQ(response->url, url("/probe/echo"));
    } else {
      EXPECT_EQ(response->header("location"), fmt::format("/probe/redirect?n={}", c.hops - 1));
    }
  }
}

// The host name is never resolved: the connection goes to the given address,
// and the request still names its host.
TEST_F(IntegrationAsyncHttp, PinnedAddress) {
  HttpRequest request;
  request.url = fmt::format("http://pinned.invalid:{}/probe/echo", relay_->port());
  request.connect_address = "127.0.0.1";
  auto response = fetch(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->remote_address, "127.0.0.1");
  EXPECT_EQ(nlohmann::json::parse(response->body)["headers"]["host"],
            fmt::format("pinned.invalid:{}", relay_->port()));
}

TEST_F(IntegrationAsyncHttp, Failures) {
  struct Case {
    const char* name;
    HttpRequest request;
    HttpErrorKind kind;
  };
  auto make = [](std::string u) {
    HttpRequest r;
    r.url = std::move(u);
    return r;
  };
  auto pinned_follow = make(url("/probe/echo"));
  pinned_follow.connect_address = "127.0.0.1";
  pinned_follow.follow_redirects = true;
  auto pinned_name = make(url("/probe/echo"));
  pinned_name.connect_address = "localhost";
  auto bad_header = make(url("/probe/echo"));
  bad_header.headers = {{"X-Split", "a\r\nInjected: 1"}};
  const Case cases[] = {
      {"refused", make(fmt::format("http://127.0.0.1:{}/", DevRelay::closed_port())), HttpErrorKind::Connect},
      {"TLS to a plain server", make(fmt::format("https://127.0.0.1:{}/", relay_->port())), HttpErrorKind::Tls},
      {"unsupported scheme", make(fmt::format("ftp://127.0.0.1:{}/", relay_->port())),
       HttpErrorKind::InvalidRequest},
      {"header with CR LF", bad_header, HttpErrorKind::InvalidRequest},
      {"URL holding a NUL", make(url("/probe/echo") + std::string("\0x", 2)), HttpErrorKind::InvalidRequest},
      {"fixed address and redirects", pinned_follow, HttpErrorKind::InvalidRequest},
      {"fixed address not an IP", pinned_name, HttpErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = fetch(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
  }
}

// Cancelling the awaiting operation stops the transfer, before the head
// arrived and in the middle of the body.
TEST_F(IntegrationAsyncHttp, CancelStopsTransfer) {
  auto outcome = run([](HttpClient& client) -> Task<std::pair<HttpErrorKind, HttpErrorKind>> {
    // Both operations wait on a server that has stopped sending.
    HttpRequest stall;
    stall.url = url("/probe/stall");
    auto before_head = co_await cancel_while_waiting(client.open(stall));

    HttpRequest body;
    body.url = url("/probe/bytes?n=100000&stall_after=1000");
    auto stream = co_await client.open(body);
    if (!stream) co_return std::pair{stream.error().kind, stream.error().kind};
    auto first = co_await stream->next();
    if (!first || !*first) co_return std::pair{before_head, HttpErrorKind::Other};
    auto mid_body = co_await cancel_while_waiting(stream->next());
    co_return std::pair{before_head, mid_body};
  });
  EXPECT_EQ(outcome.first, HttpErrorKind::Cancelled);
  EXPECT_EQ(outcome.second, HttpErrorKind::Cancelled);
}

// Time limits on virtual time. The request runs on real sockets; the test
// waits until the transfer is where it should be (a condition, not a time),
// then moves the clock past the limit.
class IntegrationAsyncHttpTime : public IntegrationAsyncHttp {
 protected:
  struct Outcome {
    bool finished = false;
    std::optional<HttpError> error;
  };

  // Runs `request` (reading its first body piece when `read_first`), waits for
  // `ready`, then advances the clock by `advance`.
  template <class Ready>
  Outcome run_until_limit(HttpRequest request, bool read_first, Ready ready, std::chrono::milliseconds advance) {
    async::VirtualTime clock;
    asio::io_context io;
    Outcome out;
    bool ended = false;
    asio::cancellation_signal cancel;
    bool waiting = false;
    HttpClientConfig config;
    config.clock = &clock;
    HttpClient client(io.get_executor(), config);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto stream = co_await client.open(request);
          if (stream && read_first) {
            auto first = co_await stream->next();
            waiting = true;
            if (first && *first) {
              auto rest = co_await stream->next();
              if (!rest) stream = std::unexpected(rest.error());
            }
          }
          if (!stream) out.error = stream.error();
          out.finished = true;
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
    for (int i = 0; i < 500 && !out.finished && !(ready() && (!read_first || waiting)); ++i) io.run_for(10ms);
    if (!out.finished) {
      clock.advance(io, advance);
      // The limit has acted once the clock returns; what it woke is ready.
      while (!out.finished && io.poll() > 0) {
      }
    }
    // A request still running is cancelled so nothing outlives the test.
    const bool finished = out.finished;
    cancel.emit(asio::cancellation_type::all);
    for (int i = 0; i < 500 && !ended; ++i) io.run_for(10ms);
    out.finished = finished;
    return out;
  }

  static bool relay_saw(const std::string& path) {
    for (const auto& r : relay_->requests())
      if (r["path"] == path) return true;
    return false;
  }
};

TEST_F(IntegrationAsyncHttpTime, TotalLimitBeforeTheHead) {
  relay_->clear_requests();
  HttpRequest request;
  request.url = url("/probe/stall");
  request.timeout = 5s;
  auto out = run_until_limit(request, false, [] { return relay_saw("/probe/stall"); }, 5s);
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, HttpErrorKind::Timeout) << out.error->message;
}

TEST_F(IntegrationAsyncHttpTime, TotalLimitInsideTheBody) {
  HttpRequest request;
  request.url = url("/probe/bytes?n=100000&stall_after=1000");
  request.timeout = 5s;
  auto out = run_until_limit(request, true, [] { return true; }, 5s);
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, HttpErrorKind::Timeout);
  EXPECT_EQ(out.error->status, 200);
}

TEST_F(IntegrationAsyncHttpTime, LimitNotReachedLeavesTheRequestAlone) {
  relay_->clear_requests();
  HttpRequest request;
  request.url = url("/probe/stall");
  request.timeout = 5s;
  request.connect_timeout = 1s;
  // Past the connect limit (the connection stands) but short of the total.
  auto out = run_until_limit(request, false, [] { return relay_saw("/probe/stall"); }, 4s);
  EXPECT_FALSE(out.finished);
}

// A server that takes the connection but never answers the TLS handshake.
TEST_F(IntegrationAsyncHttpTime, ConnectLimitDuringTlsHandshake) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  HttpRequest request;
  request.url = fmt::format("https://127.0.0.1:{}/", ntohs(addr.sin_port));
  request.connect_timeout = 3s;
  auto out = run_until_limit(request, false, [] { return true; }, 3s);
  ::close(fd);
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, HttpErrorKind::ConnectTimeout) << out.error->message;
}

}  // namespace
}  // namespace platform::net
