// `canvas get` and `canvas set` in process against the dev relay.
#include <gtest/gtest.h>

#include "cli_runner.hpp"

namespace tessary_pruv_cli {
namespace {

using cli_test::Outcome;
using platform::json;

class IntegrationCanvas : public cli_test::CliRelayTest {
 protected:
  // Every run signs with the one key generated for the test.
  Outcome run(std::vector<std::string> args, const std::string& input = {}) { return run_as(keys_, args, input); }

  nostr::Keys keys_ = nostr::Keys::generate();
  const std::string channel_ = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
};

TEST_F(IntegrationCanvas, MissingCanvasIsNull) {
  // A missing canvas prints null.
  auto r = run({"canvas", "get", "--channel", channel_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  auto query = json::parse(relay_->requests()[0]["body"].get<std::string>());
  // The CLI sends a single filter with the channel in "#h" and kind 40100.
  EXPECT_EQ(query, json::parse(R"([{"#h":[")" + channel_ + R"("],"kinds":[40100]}])"));

  // An answer that is not a list of events reads as no canvas too.
  relay_->script("/query", json::array({{{"status", 200}, {"body", {{"events", 1}}}}}));
  EXPECT_EQ(run({"canvas", "get", "--channel", channel_}).out, "null\n");
}

TEST_F(IntegrationCanvas, SetThenGetVerbatim) {
  // Quotes, a backslash, a tab and a non-ASCII character check that the text is stored and printed
  // byte for byte.
  const std::string text = "# Plan\n\n- \"quoted\" \\ back\n\ttabbed ☕\n";
  auto set = run({"canvas", "set", "--channel", channel_, "--content", text});
  ASSERT_EQ(set.code, 0) << set.err;
  json answer = json::parse(set.out);
  EXPECT_EQ(answer["accepted"], true);
  ASSERT_TRUE(answer["event_id"].is_string());

  auto stored = relay_->events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["kind"], 40100);
  EXPECT_EQ(stored[0]["content"], text);
  EXPECT_EQ(stored[0]["tags"][0], json::array({"h", channel_}));

  // Printed as the text itself, not as a JSON string.
  auto get = run({"canvas", "get", "--channel", channel_});
  ASSERT_EQ(get.code, 0) << get.err;
  // get prints the raw text followed by one newline.
  EXPECT_EQ(get.out, text + "\n");
}

TEST_F(IntegrationCanvas, ContentFromStandardInput) {
  // The standard input has no trailing newline; get adds exactly one.
  auto set = run({"canvas", "set", "--channel", channel_, "--content", "-"}, "from stdin\nline two");
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(run({"canvas", "get", "--channel", channel_}).out, "from stdin\nline two\n");
}

TEST_F(IntegrationCanvas, BadChannelFailsWithoutARequest) {
  // A channel that is not a UUID is refused with exit code 1 and nothing on standard output.
  auto get = run({"canvas", "get", "--channel", "not-a-uuid"});
  EXPECT_EQ(get.code, 1);
  EXPECT_EQ(get.error()["error"], "user_error");
  EXPECT_EQ(get.out, "");

  // Standard input is read first, then the channel is refused.
  auto set = run({"canvas", "set", "--channel", "nope", "--content", "-"}, "consumed");
  EXPECT_EQ(set.code, 1);
  // rest is empty: unlike the draft commands, canvas set reads standard input before it refuses
  // the channel.
  EXPECT_EQ(set.rest, "");
  EXPECT_EQ(set.error()["error"], "user_error");
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(IntegrationCanvas, RelayRefusalIsTheError) {
  // Scripts the relay to answer /events with status 400.
  relay_->script("/events", json::array({{{"status", 400}, {"body", {{"error", "invalid: canvas too long"}}}}}));
  auto set = run({"canvas", "set", "--channel", channel_, "--content", "x"});
  EXPECT_EQ(set.code, 2);
  EXPECT_EQ(set.error()["error"], "relay_error");
  // The message has the form "relay error <status>: " followed by the relay's error text, and the
  // command exits with 2.
  EXPECT_EQ(set.error()["message"], "relay error 400: invalid: canvas too long");
  EXPECT_EQ(set.out, "");
}

}  // namespace
}  // namespace tessary_pruv_cli
