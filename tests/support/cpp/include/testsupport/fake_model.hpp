#pragma once
// The scripted chat-completions endpoint (tests/support/fake-model) for one
// test: steps are queued with script(), held answers let go with release(),
// and every request the endpoint received is kept byte for byte.
#include <string>

#include <nlohmann/json.hpp>

#include "testsupport/dev_relay.hpp"

namespace testsupport {

class FakeModel {
 public:
  FakeModel();

  int port() const { return service_.port(); }
  // A base URL under which POST /chat/completions reaches the endpoint.
  std::string base_url() const;

  // Appends answer steps (see fake-model.mjs for their members).
  void script(const nlohmann::json& steps);
  void release();
  int held() const;
  // [{path, authorization, content_type, body}], oldest first.
  nlohmann::json requests() const;

  // A reply in the shape the endpoint gives: one choice with a message.
  static nlohmann::json reply(const nlohmann::json& message, const nlohmann::json& finish_reason,
                              const nlohmann::json& usage = nullptr);

 private:
  nlohmann::json admin(const std::string& method, const std::string& path, const std::string& body = {}) const;
  NodeService service_;
};

}  // namespace testsupport
