// wss: the relay's certificate must chain to a trusted root and name the
// host. A node TLS relay (tests/interop/core_tls_relay.mjs) serves a fresh
// self-signed certificate for "localhost"; trusting it stands in for the
// built-in public roots, which must refuse it.
#include <gtest/gtest.h>

#include "tessary_pruv_ws_client/connection.hpp"
#include "testsupport/tls_relay.hpp"

namespace tessary_pruv_ws_client {
namespace {

using namespace std::chrono_literals;

class IntegrationWss : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new testsupport::TlsRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void SetUp() override {
    if (!relay_->running()) GTEST_SKIP() << "openssl, node or the ws package is not available";
  }
  static std::string url(const std::string& host) { return relay_->url(host); }
  static connection::PublishLimits limits(bool trust_test_root) {
    connection::PublishLimits l;
    l.whole = 10s;
    l.auth_challenge = l.auth_ok = l.event_ok = 3s;
    if (trust_test_root) l.root_certificates_pem = relay_->certificate_pem();
    return l;
  }
  nostr::Event event() { return nostr::sign_event(nostr::UnsignedEvent{20001, {}, "online"}, keys_, nostr::unix_now()); }

  static testsupport::TlsRelay* relay_;
  nostr::Keys keys_ = nostr::Keys::generate();
};
testsupport::TlsRelay* IntegrationWss::relay_ = nullptr;

TEST_F(IntegrationWss, PublishesOverTlsToATrustedCertificate) {
  auto e = event();
  auto ok = connection::publish_event(url("localhost"), keys_, e, std::nullopt, limits(true));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(ok->accepted);
  EXPECT_EQ(ok->event_id, e.id_hex());
}

TEST_F(IntegrationWss, RefusesCertificatesOutsideTheBuiltInRoots) {
  auto r = connection::publish_event(url("localhost"), keys_, event(), std::nullopt, limits(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::WsClientError::Kind::WebSocket);
  EXPECT_NE(r.error().display().find("certificate verify failed"), std::string::npos) << r.error().display();
}

TEST_F(IntegrationWss, RefusesACertificateForAnotherName) {
  // Trusted, but issued for localhost, not for the address used.
  auto r = connection::publish_event(url("127.0.0.1"), keys_, event(), std::nullopt, limits(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::WsClientError::Kind::WebSocket);
  EXPECT_NE(r.error().display().find("certificate verify failed"), std::string::npos) << r.error().display();
}

TEST(WssRoots, BuiltInListIsNotEmpty) {
  // A wss connection to a closed port fails on the connection, not on
  // loading the roots: the embedded list parses.
  auto r = connection::NostrWsConnection::connect("wss://127.0.0.1:1/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().find("root certificates"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace tessary_pruv_ws_client
