#pragma once
// A minimal relay over TLS (tests/interop/core_tls_relay.mjs) for the wss
// tests: a fresh self-signed certificate for "localhost", made with the
// openssl command, served on a free port of 127.0.0.1. It sends an AUTH
// challenge on every connection and answers AUTH and EVENT with OK.
#include <sys/types.h>

#include <memory>
#include <string>

#include "testsupport/paths.hpp"

namespace testsupport {

class TlsRelay {
 public:
  TlsRelay();
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // False when openssl, node or the ws package is missing: tests skip then.
  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // The certificate, to trust it in place of the public roots.
  const std::string& certificate_pem() const { return cert_pem_; }
  std::string url(const std::string& host) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::string cert_pem_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
