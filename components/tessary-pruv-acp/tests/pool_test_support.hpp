#pragma once
// A relay stand-in for the pool's tests (answers scripted per filter kind,
// optionally slow on the virtual clock) and events signed by nostr-tools.
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/async/clock.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/pool/relay_access.hpp"
#include "testsupport/paths.hpp"

namespace pool_test {

namespace pool = tessary_pruv_acp::pool;
namespace pa = platform::async;
using platform::json;

// Answers every query with the next scripted reply (the last one repeats);
// a reply may take time on the clock. Records the filters it was asked.
class StubRelay : public pool::RelayAccess {
 public:
  struct Reply {
    pool::RelayResult<json> answer;
    std::chrono::nanoseconds delay{};
  };
  StubRelay(nostr::Keys keys, pa::TimeSource& clock) : keys_(std::move(keys)), clock_(clock) {}

  void script(std::vector<Reply> replies) { replies_ = std::move(replies); }
  pa::Task<pool::RelayResult<json>> query(json filters) override {
    queries.push_back(filters);
    Reply r = replies_.empty() ? Reply{json::array(), {}}
                               : replies_[std::min(queries.size() - 1, replies_.size() - 1)];
    if (r.delay > std::chrono::nanoseconds::zero()) co_await pa::sleep_for(clock_, r.delay);
    co_return r.answer;
  }
  pa::Task<pool::RelayResult<json>> submit_event(nostr::Event event) override {
    submitted.push_back(std::move(event));
    co_return json::object();
  }
  const nostr::Keys& keys() const override { return keys_; }

  std::vector<json> queries;
  std::vector<nostr::Event> submitted;

 private:
  nostr::Keys keys_;
  pa::TimeSource& clock_;
  std::vector<Reply> replies_;
};

inline pool::RelayFailure no_answer() { return {pool::RelayFailure::Kind::NoAnswer, "HTTP error: 503"}; }
inline pool::RelayFailure refused() { return {pool::RelayFailure::Kind::Refused, "HTTP error: 400"}; }

inline bool have_nostr_tools() { return std::filesystem::exists(testsupport::node_modules() / "nostr-tools"); }

// One request to tests/interop/nostr_peer.mjs (nostr-tools).
inline json ask_nostr_tools(const json& request) {
  testsupport::TempDir dir;
  const auto input = dir.path() / "request.json";
  std::ofstream(input, std::ios::binary) << request.dump();
  const auto script = testsupport::source_dir() / "tests/interop/nostr_peer.mjs";
  auto result = testsupport::run_command("node '" + script.string() + "' < '" + input.string() + "'");
  EXPECT_EQ(result.status, 0) << result.out;
  return result.status == 0 ? json::parse(result.out) : json::array();
}

inline std::string secret_hex(const nostr::Keys& k) { return k.secret_key().to_secret_hex(); }

}  // namespace pool_test
