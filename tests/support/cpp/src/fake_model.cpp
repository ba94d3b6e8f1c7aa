/*
 * Drives a fake chat-completion model server for tests: the constructor starts it through
 * service_, and each admin call sends a JSON HTTP request to its local port and parses the answer.
 * The script, release, held and requests wrappers all go through admin, while reply builds a
 * single-choice chat.completion body for scripted steps.
 */
#include "testsupport/fake_model.hpp"

#include <stdexcept>

namespace testsupport {

FakeModel::FakeModel() : service_("tests/support/fake-model/fake-model.mjs", "fake-model listening port=") {}

std::string FakeModel::base_url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1"; }

nlohmann::json FakeModel::admin(const std::string& method, const std::string& path, const std::string& body) const {
  auto answer = http_request(port(), method, path, body, {{"Content-Type", "application/json"}});
  // Any status other than 200 throws with the path and body, so a failed admin call stops the test
  // instead of parsing an error page.
  if (answer.status != 200) throw std::runtime_error("fake model " + path + " answered " + answer.body);
  return nlohmann::json::parse(answer.body);
}

void FakeModel::script(const nlohmann::json& steps) { admin("POST", "/_admin/script", steps.dump()); }
void FakeModel::release() { admin("POST", "/_admin/release"); }
int FakeModel::held() const { return admin("GET", "/_admin/held")["held"].get<int>(); }
nlohmann::json FakeModel::requests() const { return admin("GET", "/_admin/requests"); }

nlohmann::json FakeModel::reply(const nlohmann::json& message, const nlohmann::json& finish_reason,
                                const nlohmann::json& usage) {
  nlohmann::json r = {{"id", "chatcmpl-1"},
                      {"object", "chat.completion"},
                      {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish_reason}}}}};
  // A null usage leaves the usage key out entirely.
  if (!usage.is_null()) r["usage"] = usage;
  return r;
}

}  // namespace testsupport
