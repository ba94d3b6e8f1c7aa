#pragma once
// The whole client, in process, against the dev relay: the base of the
// code-collaboration suites (repos, pr, patches, issues, workflows).
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cli_runner.hpp"
#include "nostr/event.hpp"
#include "nostr/event_json.hpp"
#include "nostr/keys.hpp"
#include "nostr/util.hpp"
#include "platform/json.hpp"

namespace tessary_pruv_cli::collab_test {

using cli_test::Outcome;
using platform::json;

class CollabFixture : public cli_test::CliRelayTest {
 protected:
  Outcome run(std::vector<std::string> args, const std::string& input = {},
              std::map<std::string, std::string> env = {}) {
    return run_as(keys_, std::move(args), input, std::move(env));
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

  nostr::Keys keys_ = nostr::Keys::generate();
};

inline json tags_of(const json& event) { return event["tags"]; }

inline std::string hex_upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace tessary_pruv_cli::collab_test
