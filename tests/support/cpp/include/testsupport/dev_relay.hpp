#pragma once
// Launches the dev relay (tests/support/relay/relay.mjs) on a free port of
// 127.0.0.1 for one test and stops it again. The admin helpers script faults
// and inspect what the relay received; they speak plain HTTP/1.1 over a
// socket of their own, independent of the code under test.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1:port with Connection: close. Throws
// std::runtime_error when no answer arrives.
HttpReply http_request(int port, const std::string& method, const std::string& path,
                       const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

// A Node.js script under the source tree started in a process group of its
// own, which prints a ready line ending in its port; stopped with SIGTERM
// (SIGKILL after 2 s) when the object goes.
class NodeService {
 public:
  NodeService(const std::string& script, std::string_view ready_prefix,
              std::chrono::milliseconds startup = std::chrono::seconds(20));
  ~NodeService();
  NodeService(const NodeService&) = delete;
  NodeService& operator=(const NodeService&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class DevRelay {
 public:
  // Starts node and waits (at most `startup`) for the port line.
  explicit DevRelay(std::chrono::milliseconds startup = std::chrono::seconds(20));
  ~DevRelay();
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;

  int port() const { return port_; }
  std::string http_url() const;  // http://127.0.0.1:PORT
  std::string ws_url() const;    // ws://127.0.0.1:PORT

  // Queues fault steps for requests to `path` (see admin.mjs for the forms),
  // e.g. script("/events", {{{"status", 503}}, {{"status", 503}}}).
  void script(const std::string& path, const nlohmann::json& steps);
  // Clears faults, events, the request log and seen nonces.
  void reset();
  // Every non-admin request received so far: method, path, url, headers
  // (lower-case names), body.
  nlohmann::json requests() const;
  void clear_requests();
  // Every stored event, newest first.
  nlohmann::json events() const;
  // POST /admin/events: an array of events to store as they are, or a
  // generator spec {count, kind, tags, content, created_at, step, sign}.
  // Returns {ids, pubkey}.
  nlohmann::json seed(const nlohmann::json& spec);

  // A port on 127.0.0.1 that refuses connections: bound for the rest of the
  // process, never listening, so no other process can take it meanwhile.
  static int closed_port();

 private:
  nlohmann::json admin(const std::string& method, const std::string& path,
                       const std::string& body = {}) const;

  NodeService service_;
  int port_ = 0;
};

}  // namespace testsupport
