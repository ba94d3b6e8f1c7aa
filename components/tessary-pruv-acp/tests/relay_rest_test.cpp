// The relay HTTP client's decisions: NIP-98 authorization per attempt and
// the retry schedule, on virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config_test_support.hpp"
#include "testsupport/paths.hpp"
#include "nostr/base64.hpp"
#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/util.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/relay/rest.hpp"

namespace {

using namespace tessary_pruv_acp::relay;
using namespace std::chrono_literals;
using config_test::LogCapture;
using K = AttemptOutcome::Kind;

// Whole-second wall time for the jitter; with it the retry waits are 400, 800 and 1600 ms.
const WallTime kWhole = WallTime{std::chrono::seconds(1772373909)};  // jitter factor 0.8
inline const std::string kUrl = "https://relay.example/query";

// Drops the six-character Nostr prefix, base64-decodes the rest and parses the bytes as a JSON
// event.
nostr::Event decode(const std::string& header) {
  EXPECT_TRUE(header.starts_with("Nostr "));
  auto bytes = nostr::base64_decode(header.substr(6));
  EXPECT_TRUE(bytes);
  auto event = nostr::Event::from_json(std::string(bytes->begin(), bytes->end()));
  EXPECT_TRUE(event);
  return *event;
}

// Each token is a signed kind-27235 event with empty content. Its tags come in the order u,
// method, nonce, then payload only when a body is given.
TEST(RelayRest, Nip98AuthorizationPerAttempt) {
  const auto keys = nostr::Keys::generate();
  // An empty string_view counts as a body and still gets a payload tag; std::nullopt means no
  // body, so c has only three tags.
  const auto a = decode(nip98_authorization(keys, "POST", kUrl, std::string_view{}, 1700000000));
  const auto b = decode(nip98_authorization(keys, "POST", kUrl, std::string_view{"[{}]"}, 1700000001));
  const auto c = decode(nip98_authorization(keys, "GET", kUrl, std::nullopt, 1700000002));
  for (const auto* e : {&a, &b, &c}) {
    EXPECT_TRUE(e->verify());
    EXPECT_EQ(e->kind, 27235);
    EXPECT_EQ(e->content, "");
    EXPECT_EQ(e->tags[0], (nostr::Tag{"u", kUrl}));
    EXPECT_EQ(e->tags[2].name(), "nonce");
    EXPECT_TRUE(nostr::parse_uuid(*e->tags[2].value()));
  }
  EXPECT_EQ(a.tags[1], (nostr::Tag{"method", "POST"}));
  // The payload tag is there for an empty body too; each attempt has its own nonce.
  EXPECT_EQ(a.tags[3], (nostr::Tag{"payload", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  // The payload value is the hex SHA-256 of the exact body bytes.
  EXPECT_EQ(b.tags[3], (nostr::Tag{"payload", nostr::to_hex(nostr::sha256(std::string_view{"[{}]"}))}));
  EXPECT_EQ(c.tags.size(), 3u);
  // Fresh nonces make each attempt's token differ even with the same key, method and URL.
  EXPECT_NE(a.tags[2], b.tags[2]);
}

// RestRetry allows four attempts. 503, 429 and network errors are retried with doubling waits;
// 400, 500 and other transport failures fail on the first outcome. A status failure reads as
// method, URL, returned HTTP, code and reason, while a network or transport failure keeps its own
// text.
TEST(RelayRest, RetryScheduleAndFailures) {
  struct Case {
    const char* name;
    std::vector<AttemptOutcome> outcomes;
    RetryDecision::Kind last;
    std::string error;
    std::vector<std::chrono::nanoseconds> waits;
  };
  // AttemptOutcome fields are kind, error text, HTTP status and reason phrase.
  const AttemptOutcome busy{K::Status, {}, 503, "Service Unavailable"};
  const AttemptOutcome ok{K::Success, {}, 0, {}};
  const AttemptOutcome timed_out{K::NetworkError, "Timeout was reached", 0, {}};
  const std::vector<Case> cases = {
      {"three 503 then 200", {busy, busy, busy, ok}, RetryDecision::Kind::Done, "", {400ms, 800ms, 1600ms}},
      {"four 503", {busy, busy, busy, busy}, RetryDecision::Kind::Fail,
       "POST " + kUrl + " returned HTTP 503 Service Unavailable", {400ms, 800ms, 1600ms}},
      {"400 at once", {{K::Status, {}, 400, "Bad Request"}}, RetryDecision::Kind::Fail,
       "POST " + kUrl + " returned HTTP 400 Bad Request", {}},
      {"500 at once", {{K::Status, {}, 500, "Internal Server Error"}}, RetryDecision::Kind::Fail,
       "POST " + kUrl + " returned HTTP 500 Internal Server Error", {}},
      {"network errors", {timed_out, timed_out, timed_out, timed_out}, RetryDecision::Kind::Fail,
       "Timeout was reached", {400ms, 800ms, 1600ms}},
      {"other transport failure", {{K::TransportError, "Unsupported protocol", 0, {}}}, RetryDecision::Kind::Fail,
       "Unsupported protocol", {}},
      {"429 then network then 200", {{K::Status, {}, 429, "Too Many Requests"}, timed_out, ok},
       RetryDecision::Kind::Done, "", {400ms, 800ms}},
  };
  // A fresh RestRetry and log capture for each case, so attempt counts and warnings do not carry
  // over.
  for (const auto& c : cases) {
    LogCapture log;
    RestRetry retry("POST", kUrl);
    RetryDecision d;
    std::vector<std::chrono::nanoseconds> waits;
    for (const auto& o : c.outcomes) {
      // after is called once per outcome, so attempts() must equal the number of outcomes fed, the
      // final Done or Fail included.
      d = retry.after(o, kWhole);
      if (d.kind == RetryDecision::Kind::Retry) waits.push_back(d.wait);
    }
    EXPECT_EQ(d.kind, c.last) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_EQ(retry.attempts(), c.outcomes.size()) << c.name;
  }
}

// Each retried status logs exactly one warning naming it retriable, with its code and reason.
TEST(RelayRest, RetriableWarningsNameTheStatus) {
  LogCapture log;
  RestRetry retry("POST", kUrl);
  retry.after({K::Status, {}, 503, "Service Unavailable"}, kWhole);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"POST " + kUrl + " returned retriable HTTP 503 Service Unavailable"});
}

}  // namespace

namespace {

// nostr-tools' NIP-98 validation accepts our authorization (tests/interop/harness_peer.mjs).
TEST(InteropRelayRest, Nip98TokenValidatesWithNostrTools) {
  // Needs the nostr-tools package under the test node_modules; without it the test is skipped, not
  // failed.
  if (!std::filesystem::exists(testsupport::node_modules() / "nostr-tools"))
    GTEST_SKIP() << "tests/node_modules is not installed";
  const auto keys = nostr::Keys::generate();
  const std::string body = R"([{"kinds":[39002],"#p":["ab"]}])";
  const std::string token = nip98_authorization(keys, "POST", kUrl, std::string_view{body}, nostr::unix_now());
  // One run checks the same token twice: against its own URL with a lower-case method and the
  // body, then against another URL with no body.
  const platform::json request = {
      {"op", "validate_nip98"},
      {"items", {{{"token", token}, {"url", kUrl}, {"method", "post"}, {"body", body}},
                 {{"token", token}, {"url", kUrl + "/other"}, {"method", "post"}}}}};
  testsupport::TempDir dir;
  const auto input = dir.path() / "request.json";
  std::ofstream(input, std::ios::binary) << request.dump();
  const auto script = testsupport::source_dir() / "tests/interop/harness_peer.mjs";
  // The script reads the request on standard input; the paths are single-quoted for the shell.
  auto result = testsupport::run_command("node '" + script.string() + "' < '" + input.string() + "'");
  ASSERT_EQ(result.status, 0) << result.out;
  const auto answers = platform::json::parse(result.out);
  // The first answer must be valid, with the payload hash matching the body.
  EXPECT_EQ(answers[0], (platform::json{{"valid", true}, {"payload", true}}));
  EXPECT_TRUE(answers[1].contains("error")) << answers[1];  // another URL is refused
}

}  // namespace
