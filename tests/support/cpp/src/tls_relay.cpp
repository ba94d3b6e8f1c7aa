/*
 * Starts a Node TLS WebSocket relay for tests, using a fresh self-signed localhost certificate
 * kept in a temporary directory. The constructor reads the child's stdout until a first full line
 * arrives and takes the port from it. Each failed step returns early, so no port_ is set. The
 * destructor kills the child's whole process group and reaps it.
 */
#include "testsupport/tls_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

TlsRelay::TlsRelay() : dir_(std::make_unique<TempDir>()) {
  // Without the ws package the relay is skipped.
  if (!std::filesystem::exists(node_modules() / "ws")) return;
  const auto cert = dir_->path() / "cert.pem";
  const auto key = dir_->path() / "key.pem";
  auto made = run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout '" +
      key.string() + "' -out '" + cert.string() + "' 2>/dev/null");
  if (made.status != 0) return;
  std::ifstream in(cert, std::ios::binary);
  cert_pem_.assign(std::istreambuf_iterator<char>(in), {});

  int fds[2];
  // O_CLOEXEC closes both ends in the child at exec; the dup2 copy on stdout survives, so only the
  // child's stdout holds the write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string script = (source_dir() / "tests/interop/core_tls_relay.mjs").string();
  const std::string path_env = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  pid_ = ::fork();
  // A new process group lets the destructor's kill(-pid_) also reach anything node spawns.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    const char* argv[] = {"node", script.c_str(), cert.c_str(), key.c_str(), nullptr};
    // The child's environment holds only PATH, falling back to /usr/bin:/bin.
    const char* envp[] = {path_env.c_str(), nullptr};
    ::execvpe("node", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls in 200 ms steps for at most 20 seconds; read returning 0 means the child closed stdout.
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

TlsRelay::~TlsRelay() {
  // Covers a relay that was never forked and a failed fork returning -1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string TlsRelay::url(const std::string& host) const {
  return "wss://" + host + ":" + std::to_string(port_);
}

}  // namespace testsupport
