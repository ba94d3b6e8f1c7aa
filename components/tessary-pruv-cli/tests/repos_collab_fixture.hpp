#pragma once
// The whole client, in process, against the dev relay: the base of the
// code-collaboration suites (repos, pr, patches, issues, workflows).
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/event_json.hpp"
#include "nostr/keys.hpp"
#include "nostr/util.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/run.hpp"
#include "testsupport/dev_relay.hpp"

namespace tessary_pruv_cli::collab_test {

using platform::json;
using testsupport::DevRelay;

struct Outcome {
  int code;
  std::string out, err;
  json error() const { return json::parse(err); }
  std::string message() const { return error()["message"].get<std::string>(); }
};

// Each suite gets its own relay (the Tag parameter keeps the statics apart).
template <class Tag>
class CollabFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TESSARY_PRUV_TIMEOUT_SECS", "2", 1);
    setenv("TESSARY_PRUV_CONNECT_TIMEOUT_SECS", "2", 1);
    relay_ = new DevRelay();
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void SetUp() override { relay_->reset(); }

  Outcome run(std::vector<std::string> args, const std::string& input = {},
              std::map<std::string, std::string> env = {}) {
    if (!env.count("TESSARY_PRUV_PRIVATE_KEY")) env["TESSARY_PRUV_PRIVATE_KEY"] = keys_.secret_key().to_secret_hex();
    env["TESSARY_PRUV_RELAY_URL"] = relay_->http_url();
    args.insert(args.begin(), "tessary");
    std::istringstream in(input);
    std::ostringstream out, err;
    Environment environment{[env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    }};
    int code = run_from_args(args, Io{in, out, err}, environment);
    return {code, out.str(), err.str()};
  }

  // The one filter of every /query request, in order.
  json filters() const {
    json out = json::array();
    for (const auto& r : relay_->requests())
      if (r["path"] == "/query") out.push_back(json::parse(r["body"].get<std::string>())[0]);
    return out;
  }
  // The events posted to /events, in order.
  json posted() const {
    json out = json::array();
    for (const auto& r : relay_->requests())
      if (r["path"] == "/events") out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  json last_posted() const {
    json all = posted();
    EXPECT_FALSE(all.empty());
    return all.empty() ? json() : all.back();
  }
  bool nothing_sent() const { return relay_->requests().empty(); }

  std::string me() const { return keys_.public_key().to_hex(); }

  // Stores an event signed by `keys` at the given time, as the relay would
  // hold it.
  json seed_signed(const nostr::Keys& keys, std::uint16_t kind, std::vector<nostr::Tag> tags,
                   std::int64_t created_at, std::string content = {}) {
    nostr::UnsignedEvent u;
    u.kind = kind;
    u.tags = std::move(tags);
    u.content = std::move(content);
    u.allow_self_tag = true;
    nostr::Event e = nostr::sign_event(u, keys, created_at);
    json event = json::parse(e.to_json());
    relay_->seed(json::array({event}));
    return event;
  }

  static DevRelay* relay_;
  nostr::Keys keys_ = nostr::Keys::generate();
};

template <class Tag>
DevRelay* CollabFixture<Tag>::relay_ = nullptr;

inline json tags_of(const json& event) { return event["tags"]; }

inline std::string hex_upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace tessary_pruv_cli::collab_test
