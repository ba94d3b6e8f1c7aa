#pragma once
// The two transports behind platform::http::Client: a direct one over
// Beast and OpenSSL (every request that goes straight to its server) and
// libcurl, opened on first use, for requests that go through a proxy named
// in the environment.
#include <expected>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace platform::http::detail {

TransportError make_error(TransportKind kind, std::string_view url, std::vector<std::string> causes,
                          bool timed_out = false);

// A connection kept open after a complete answer, for the next request to
// the same origin. One idle connection is kept: a client talks to one
// server at a time.
struct Connection;
struct ConnectionCache {
  std::mutex mutex;
  std::unique_ptr<Connection> idle;
  ConnectionCache();
  ~ConnectionCache();
};

std::expected<Response, TransportError> send_direct(const ClientConfig& config, const Request& request,
                                                    ConnectionCache& cache);
std::expected<Response, TransportError> send_with_curl(const ClientConfig& config, const Request& request);

}  // namespace platform::http::detail
