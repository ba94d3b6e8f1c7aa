/*
 * Implements the test helpers. http_request writes one raw HTTP/1.1 request to a loopback port and
 * reads until the peer closes. NodeService forks node in a process group of its own, reads its
 * standard output up to the first line feed to learn the port, and stops the whole group on
 * destruction. DevRelay runs the relay script in a NodeService and sends each admin call through
 * http_request, which throws on any non-200 answer. closed_port hands out a port that refuses
 * connections.
 */
#include "testsupport/dev_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "testsupport/paths.hpp"

namespace testsupport {

namespace {

// This must match the start of the relay's ready line; the digits that follow it are the port.
constexpr std::string_view kPortPrefix = "dev-relay listening port=";

int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to dev relay failed");
  }
  // With a 10 s receive timeout, a relay that neither answers nor closes makes recv fail, which
  // ends the read loop instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

HttpReply http_request(int port, const std::string& method, const std::string& path,
                       const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  int fd = connect_local(port);
  // Connection: close lets the end of the stream mark the end of the reply. The body is taken as
  // every byte after the head, with no decoding of any transfer encoding.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a peer that closed early give an error rather than a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("send to dev relay failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Peer close, a timeout or any other error ends the read, and whatever arrived is then parsed.
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos)
    throw std::runtime_error("no HTTP answer from dev relay");
  HttpReply reply;
  // The status is read from the digits after the first space: "HTTP/1.1 503 ..." gives 503.
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  reply.body = raw.substr(head_end + 4);
  return reply;
}

NodeService::NodeService(const std::string& script, std::string_view ready_prefix,
                         std::chrono::milliseconds startup) {
  int fds[2];
  // Both ends close on exec. dup2 gives node a copy of the write end as standard output without
  // that flag, and the parent closes its own write end, so a read sees end of file once node
  // exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string path = (source_dir() / script).string();
  std::string path_env = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string home_env = std::string("HOME=") + (std::getenv("HOME") ? std::getenv("HOME") : "/tmp");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // As leader of its own group, the child lets kill(-pid_) reach node and anything node starts.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    const char* argv[] = {"node", path.c_str(), "--port", "0", nullptr};
    // The service needs nothing from the test's environment but the search path.
    const char* envp[] = {path_env.c_str(), home_env.c_str(), nullptr};
    ::execvpe("node", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(fds[1]);

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + startup;
  // Each pass polls for the time left. A timed-out or interrupted poll loops back and sees the
  // deadline, and a read of 0 means node closed its output.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c[256];
    ssize_t n = ::read(fds[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto at = line.find(ready_prefix);
  // "dev-relay listening port=41234\n" gives 41234; atoi stops at the line feed.
  if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + ready_prefix.size());
  // The constructor kills and reaps the group before throwing with what it read, because no
  // destructor runs for a constructor that throws.
  if (port_ <= 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error(script + " did not start: " + line);
  }
}

// After SIGTERM this polls 100 times at 20 ms, about 2 s, before SIGKILL and a blocking wait.
NodeService::~NodeService() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

DevRelay::DevRelay(std::chrono::milliseconds startup)
    : service_("tests/support/relay/relay.mjs", kPortPrefix, startup), port_(service_.port()) {}

DevRelay::~DevRelay() = default;

std::string DevRelay::http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string DevRelay::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

nlohmann::json DevRelay::admin(const std::string& method, const std::string& path,
                               const std::string& body) const {
  // Every admin call sends a JSON content type. The reply body must be JSON, because parse throws
  // otherwise.
  auto reply = http_request(port_, method, path, body, {{"Content-Type", "application/json"}});
  if (reply.status != 200)
    throw std::runtime_error("dev relay admin " + path + " answered " + std::to_string(reply.status) +
                             ": " + reply.body);
  return nlohmann::json::parse(reply.body);
}

void DevRelay::script(const std::string& path, const nlohmann::json& steps) {
  // The relay receives {"path": path, "steps": steps}.
  admin("POST", "/admin/faults", nlohmann::json{{"path", path}, {"steps", steps}}.dump());
}

void DevRelay::reset() { admin("POST", "/admin/reset"); }
nlohmann::json DevRelay::requests() const { return admin("GET", "/admin/requests"); }
void DevRelay::clear_requests() { admin("POST", "/admin/requests/clear"); }
nlohmann::json DevRelay::events() const { return admin("GET", "/admin/events"); }
nlohmann::json DevRelay::seed(const nlohmann::json& spec) {
  return admin("POST", "/admin/events", spec.dump());
}

int DevRelay::closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one it
  // chose.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("could not find a free port");
  }
  // The socket stays bound (and never listens) for the rest of the process:
  // a closed port could be taken by a relay another test starts meanwhile,
  // while a held one refuses every connection and cannot be bound again.
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
