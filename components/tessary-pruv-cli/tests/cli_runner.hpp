#pragma once
// The whole client run in process, as the integration suites drive it: an
// injected environment, standard streams held in memory, and a base fixture
// that starts a dev relay for each suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "platform/environment.hpp"
#include "tessary_pruv_cli/run.hpp"
#include "testsupport/dev_relay.hpp"

namespace tessary_pruv_cli::cli_test {

using platform::json;
using testsupport::DevRelay;

// What one run of the client left behind.
struct Outcome {
  int code = 0;
  std::string out, err;
  std::string rest;  // what the command left unread of standard input
  json value() const { return json::parse(out); }
  json error() const { return json::parse(err); }
  std::string message() const { return error()["message"].get<std::string>(); }
};

// An environment holding exactly `vars`.
inline platform::MapEnvironment environment_of(std::map<std::string, std::string> vars) {
  return platform::MapEnvironment({vars.begin(), vars.end()});
}

// Runs `tessary <args>` with `input` as standard input and `env` as the whole
// environment.
inline Outcome run_cli(std::vector<std::string> args, std::map<std::string, std::string> env,
                       const std::string& input = {}) {
  args.insert(args.begin(), "tessary");
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = run_from_args(args, Io{in, out, err}, environment_of(std::move(env)));
  return {code, out.str(), err.str(), std::string(std::istreambuf_iterator<char>(in), {})};
}

// Each suite starts its own relay (suites run one after another, so one
// pointer serves them all) and every test begins with it emptied.
class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new DevRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void SetUp() override { relay_->reset(); }

  inline static DevRelay* relay_ = nullptr;
};

// The relay for runs of the whole client, whose waits are short so that a
// failing test never stalls.
class CliRelayTest : public RelayTest {
 protected:
  static void SetUpTestSuite() { start_relay("2"); }

  // `timeout_secs` bounds each request the client makes.
  static void start_relay(const char* timeout_secs) {
    suite_env_ = {{"TESSARY_PRUV_TIMEOUT_SECS", timeout_secs}, {"TESSARY_PRUV_CONNECT_TIMEOUT_SECS", "2"}};
    RelayTest::SetUpTestSuite();
  }

  // Runs as `keys` against the suite's relay; `env` adds variables, and a
  // private key given in it wins over `keys`.
  static Outcome run_as(const nostr::Keys& keys, std::vector<std::string> args, const std::string& input = {},
                        std::map<std::string, std::string> env = {}) {
    env.try_emplace("TESSARY_PRUV_PRIVATE_KEY", keys.secret_key().to_secret_hex());
    env["TESSARY_PRUV_RELAY_URL"] = relay_->http_url();
    env.insert(suite_env_.begin(), suite_env_.end());
    return run_cli(std::move(args), std::move(env), input);
  }

  // A failed run: the exit code, nothing on standard output, and the
  // message of the error printed (when one is).
  static void expect_failure(const Outcome& o, int code, const std::string& message) {
    EXPECT_EQ(o.code, code) << o.err;
    EXPECT_EQ(o.out, "");
    if (!o.err.empty()) {
      EXPECT_EQ(o.error()["message"], message) << o.err;
    }
  }

  // The first filter of every /query request, in order (the client sends
  // one filter per query).
  static json filters() {
    json out = json::array();
    for (const auto& r : relay_->requests())
      if (r["path"] == "/query") out.push_back(json::parse(r["body"].get<std::string>())[0]);
    return out;
  }
  // The events posted to /events, in order, whatever the relay answered.
  static json posted() {
    json out = json::array();
    for (const auto& r : relay_->requests())
      if (r["path"] == "/events") out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }

  // Variables every run of the suite sees (time-outs, wait caps).
  inline static std::map<std::string, std::string> suite_env_;
};

}  // namespace tessary_pruv_cli::cli_test
