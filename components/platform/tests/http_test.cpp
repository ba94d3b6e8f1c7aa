/*
 * Drives the blocking platform::http::Client against one dev relay on loopback, which the whole
 * suite shares and which is reset before each test. Tests script the relay's answers for /query
 * and send with a client whose limits are short. They then check the returned value or error and,
 * where needed, the relay's log of what arrived. The cases tell apart three outcomes: an answer of
 * any status, a transport error carrying a TransportKind, and an answer whose body failed, which
 * keeps its status and sets body_error.
 */
#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "testsupport/dev_relay.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::DevRelay;

class IntegrationHttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new DevRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  // Clears scripts and the request log, so each test sees only its own traffic; the check that the
  // log holds exactly one request depends on this.
  void SetUp() override { relay_->reset(); }

  // Both limits, at 400 ms, sit well below the relay's 1500 ms stalls, so those cases end in
  // time-outs quickly. max_body bounds how much of a body send keeps.
  Client client(std::size_t max_body = 1 << 20) {
    ClientConfig config;
    config.timeout = 400ms;
    config.connect_timeout = 400ms;
    config.max_body_bytes = max_body;
    config.use_env_proxy = false;
    return Client(config);
  }
  // A JSON POST to /query, the route that the scripts answer.
  Request query() {
    Request r;
    r.method = "POST";
    r.url = relay_->http_url() + "/query";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = "[{}]";
    return r;
  }

  static DevRelay* relay_;
};
DevRelay* IntegrationHttpClient::relay_ = nullptr;

TEST_F(IntegrationHttpClient, NonSuccessStatusIsAnAnswerWithHeadersAndBody) {
  relay_->script("/query", {{{"status", 429}, {"headers", {{"Retry-After", "3"}}}, {"body", "slow down"}}});
  auto r = client().send(query());
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, "slow down");
  // The lookup matches the Retry-After header sent by the relay, so header names are compared
  // without regard to case.
  EXPECT_EQ(r->header("retry-after"), "3");
  EXPECT_FALSE(r->body_error);
}

TEST_F(IntegrationHttpClient, SendsMethodHeadersAndBodyAsGiven) {
  auto request = query();
  request.headers.emplace_back("x-auth-tag", R"(["auth","ab","",  "cd"])");
  auto r = client().send(request);
  ASSERT_TRUE(r.has_value());
  // No step is scripted, so /query answers 401 here. The test only checks that the method, the
  // body and a header value with odd spacing arrive unchanged.
  EXPECT_EQ(r->status, 401);  // no authorization event
  auto log = relay_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["body"], "[{}]");
  EXPECT_EQ(log[0]["headers"]["x-auth-tag"], R"(["auth","ab","",  "cd"])");
  // The client adds no Expect header to the POST.
  EXPECT_FALSE(log[0]["headers"].contains("expect"));
}

TEST_F(IntegrationHttpClient, TransportFailuresAreClassified) {
  struct Case {
    const char* name;
    nlohmann::json step;
    TransportKind kind;
    bool timed_out;
  };
  // A stall longer than the 400 ms limit must come back as a time-out. A close with no answer must
  // come back as a failure to send that is not a time-out.
  const Case cases[] = {
      {"stall before the answer", {{"stall_ms", 1500}}, TransportKind::Timeout, true},
      {"closed without answer", {{"close", true}}, TransportKind::Send, false},
  };
  for (const auto& c : cases) {
    relay_->script("/query", nlohmann::json::array({c.step}));
    auto r = client().send(query());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().chain_text();
    EXPECT_EQ(r.error().is_timeout(), c.timed_out) << c.name;
  }
}

TEST_F(IntegrationHttpClient, BodyFailuresKeepTheStatus) {
  struct Case {
    const char* name;
    nlohmann::json step;
    bool timed_out;
  };
  const Case cases[] = {
      {"truncated", {{"status", 200}, {"truncate", true}}, false},
      {"stalled inside the body", {{"status", 200}, {"stall_body_ms", 1500}}, true},
  };
  for (const auto& c : cases) {
    relay_->script("/query", nlohmann::json::array({c.step}));
    auto r = client().send(query());
    // A failed body still yields a value: the status already received is kept, and the failure
    // goes into body_error.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().chain_text();
    EXPECT_EQ(r->status, 200) << c.name;
    ASSERT_TRUE(r->body_error) << c.name;
    EXPECT_EQ(r->body_error->kind, TransportKind::BodyRead) << c.name;
    EXPECT_EQ(r->body_error->is_timeout(), c.timed_out) << c.name;
  }
}

TEST_F(IntegrationHttpClient, OversizedBodyIsCutAndReported) {
  relay_->script("/query", {{{"status", 200}, {"body", std::string(5000, 'x')}}});
  // A 5000-byte body against a 1000-byte limit is cut to at most 1000 bytes, and the error names
  // the limit.
  auto r = client(1000).send(query());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->kind, TransportKind::BodyRead);
  EXPECT_TRUE(r->body_error->too_large);
  EXPECT_NE(r->body_error->chain_text().find("exceeds 1000 bytes"), std::string::npos);
  EXPECT_LE(r->body.size(), 1000u);
}

TEST_F(IntegrationHttpClient, RefusedConnectionEndsWithTheSystemReason) {
  Request r = query();
  r.url = "http://127.0.0.1:" + std::to_string(DevRelay::closed_port()) + "/query";
  auto result = client().send(r);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_connect());
  EXPECT_TRUE(result.error().chain_text().ends_with("Connection refused (os error 111)"))
      << result.error().chain_text();
}

TEST_F(IntegrationHttpClient, RedirectsFollowedOrNotPerRequest) {
  nlohmann::json redirect = {{"status", 302}, {"headers", {{"Location", "/"}}}, {"body", ""}};
  // There are two steps because each send hits /query once. The first send keeps its 302. The
  // second follows it to "/", which is not scripted and answers with the relay's banner.
  relay_->script("/query", {redirect, redirect});
  Request r = query();
  r.method = "GET";
  r.body.reset();
  r.follow_redirects = false;
  auto kept = client().send(r);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 302);
  r.follow_redirects = true;
  auto followed = client().send(r);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "tessary-pruv dev relay\n");
}

TEST_F(IntegrationHttpClient, KeptConnectionClosedByTheServerIsNotUsedAgain) {
  const Client one = client();
  Request drop;
  drop.url = relay_->http_url() + "/probe/drop";
  Request echo;
  echo.url = relay_->http_url() + "/probe/echo";
  auto first = one.send(echo);
  ASSERT_TRUE(first.has_value()) << first.error().chain_text();
  auto dropped = one.send(drop);  // on the connection kept from the first request
  ASSERT_TRUE(dropped.has_value()) << dropped.error().chain_text();
  EXPECT_EQ(dropped->body, "ok");
  (void)relay_->requests();  // a round trip: the server's close has been sent by now
  // The server has closed the kept connection by now, so this send succeeds only if the client
  // connects again instead of reusing the dead connection.
  auto after = one.send(echo);
  ASSERT_TRUE(after.has_value()) << after.error().chain_text();
  EXPECT_EQ(after->status, 200);
}

TEST(HttpClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  // Each value is refused with a Build error: CR LF, a bare LF, and a NUL kept by the explicit
  // length of 3.
  for (std::string bad : {std::string("a\r\nx-evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Request r;
    r.url = "http://127.0.0.1:1/";
    r.headers = {{"x-auth-tag", bad}};
    auto result = Client().send(r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TransportKind::Build);
  }
}

TEST(HttpClientTest, MalformedUrlIsABuildError) {
  // A NUL would cut the URL libcurl sees short of the one given.
  for (std::string url : {std::string("ftp://example.invalid/"), std::string("http://127.0.0.1:1/a\0b", 22)}) {
    Request r;
    r.url = url;
    auto result = Client().send(r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TransportKind::Build);
  }
}

}  // namespace
}  // namespace platform::http
