// wss: the relay's certificate must chain to a trusted root and name the
// host. A node TLS relay (tests/interop/core_tls_relay.mjs) serves a fresh
// self-signed certificate for "localhost"; trusting it stands in for the
// built-in public roots, which must refuse it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tessary_pruv_ws_client/connection.hpp"
#include "testsupport/paths.hpp"

namespace tessary_pruv_ws_client {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The TLS relay as a child process for the whole suite.
class TlsRelay {
 public:
  TlsRelay(const std::filesystem::path& cert, const std::filesystem::path& key) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string script = (testsupport::source_dir() / "tests/interop/core_tls_relay.mjs").string();
    const std::string path_env = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], STDOUT_FILENO);
      const char* argv[] = {"node", script.c_str(), cert.c_str(), key.c_str(), nullptr};
      const char* envp[] = {path_env.c_str(), nullptr};
      ::execvpe("node", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[256];
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const std::string prefix = "tls-relay listening port=";
    if (auto at = line.find(prefix); at != std::string::npos) port_ = std::atoi(line.c_str() + at + prefix.size());
  }
  ~TlsRelay() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class IntegrationWss : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const auto cert = dir_->path() / "cert.pem";
    const auto key = dir_->path() / "key.pem";
    auto made = testsupport::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout '" +
        key.string() + "' -out '" + cert.string() + "' 2>/dev/null");
    if (made.status != 0) return;
    cert_pem_ = new std::string(read_file(cert));
    relay_ = new TlsRelay(cert, key);
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete cert_pem_;
    delete dir_;
    relay_ = nullptr;
    cert_pem_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!std::filesystem::exists(testsupport::node_modules() / "ws")) GTEST_SKIP() << "tests/node_modules missing";
    if (relay_ == nullptr || relay_->port() <= 0) GTEST_SKIP() << "openssl or the TLS relay is not available";
  }
  static std::string url(const std::string& host) { return "wss://" + host + ":" + std::to_string(relay_->port()); }
  static connection::PublishLimits limits(bool trust_test_root) {
    connection::PublishLimits l;
    l.whole = 10s;
    l.auth_challenge = l.auth_ok = l.event_ok = 3s;
    if (trust_test_root) l.root_certificates_pem = *cert_pem_;
    return l;
  }
  nostr::Event event() { return nostr::sign_event(nostr::UnsignedEvent{20001, {}, "online"}, keys_, nostr::unix_now()); }

  static testsupport::TempDir* dir_;
  static std::string* cert_pem_;
  static TlsRelay* relay_;
  nostr::Keys keys_ = nostr::Keys::generate();
};
testsupport::TempDir* IntegrationWss::dir_ = nullptr;
std::string* IntegrationWss::cert_pem_ = nullptr;
TlsRelay* IntegrationWss::relay_ = nullptr;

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
