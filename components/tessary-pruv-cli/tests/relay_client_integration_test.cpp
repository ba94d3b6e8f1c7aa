// The relay client against the dev relay: real HTTP, NIP-98 and signatures
// checked by nostr-tools, faults scripted per path.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "cli_runner.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_cli {
namespace {

using namespace std::chrono_literals;
using platform::json;
using testsupport::DevRelay;

// JSON text of the same tag as kAuthTag: "auth", 64 'b', "kind=9", 128 'c'. It is handed to the
// client as the header value, and the relay log later shows it verbatim in x-auth-tag.
const std::string kAuthJson =
    R"(["auth",")" + std::string(64, 'b') + R"(","kind=9",")" + std::string(128, 'c') + R"("])";
const nostr::Tag kAuthTag{"auth", std::string(64, 'b'), "kind=9", std::string(128, 'c')};

class IntegrationRelayClient : public cli_test::RelayTest {
 protected:
  // A client with short time-outs whose waits are recorded, not slept.
  TessaryPruvClient client(bool with_auth = true, std::string base = {}) {
    ClientOptions options;
    // 300 ms time-outs make the scripted 800 ms stalls time out.
    options.timeout = 300ms;
    options.connect_timeout = 300ms;
    // Each back-off wait is appended to waits_ instead of being slept, so tests can compare exact
    // durations.
    options.hooks.sleep = [this](std::chrono::nanoseconds d) { waits_.push_back(d); };
    // Any random draw the client makes returns 0.5, which makes the recorded waits repeatable.
    options.hooks.uniform = [] { return 0.5; };
    // An empty base means the dev relay. Tests pass a closed port here to get refused connections.
    if (base.empty()) base = relay_->http_url();
    // With with_auth false, neither the tag nor its JSON is given to the client.
    return TessaryPruvClient::create(base, keys_, with_auth ? std::optional(kAuthTag) : std::nullopt,
                                     with_auth ? std::optional(kAuthJson) : std::nullopt, options)
        .value();
  }
  // Signs an event of the given kind (9 unless told otherwise) carrying an h tag with a fixed
  // channel id and the given content.
  nostr::Event message(TessaryPruvClient& c, std::string content = "hello", std::uint16_t kind = 9) {
    return c.sign_event(nostr::UnsignedEvent{kind, {nostr::Tag{"h", "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"}},
                                             std::move(content)})
        .value();
  }
  // Counts logged requests whose path equals `path`, used to tell how many attempts were made.
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : relay_->requests())
      if (r["path"] == path) ++n;
    return n;
  }
  // Builds one scripted relay answer. The "body" key is added only when a non-null body is given.
  static json step(int status, json body = nullptr) {
    json s = {{"status", status}};
    if (!body.is_null()) s["body"] = std::move(body);
    return s;
  }

  nostr::Keys keys_ = nostr::Keys::generate();
  std::vector<std::chrono::nanoseconds> waits_;
};

TEST_F(IntegrationRelayClient, SubmittedEventIsVerifiedAndStored) {
  auto c = client();
  auto event = message(c);
  auto answer = c.submit_event(event);
  ASSERT_TRUE(answer) << answer.error().display();
  // The normalized answer is accepted true, the event's id and an empty message.
  EXPECT_EQ(normalize_write_response(*answer),
            platform::dump(json{{"accepted", true}, {"event_id", event.id_hex()}, {"message", ""}}));
  auto stored = relay_->events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], event.id_hex());
  auto log = relay_->requests();
  ASSERT_EQ(log.size(), 1u);
  // The x-auth-tag header carries kAuthJson unchanged, and the body is sent as JSON.
  EXPECT_EQ(log[0]["headers"]["x-auth-tag"], kAuthJson);
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
}

TEST_F(IntegrationRelayClient, WithoutAttestationNoHeaderIsSent) {
  auto c = client(false);
  ASSERT_TRUE(c.submit_event(message(c)));
  // Without an attestation, the request has no x-auth-tag header at all.
  EXPECT_FALSE(relay_->requests()[0]["headers"].contains("x-auth-tag"));
}

TEST_F(IntegrationRelayClient, GatewayErrorsThenSuccessWaitsTwice) {
  relay_->script("/events", json::array({step(503), step(503)}));
  auto c = client();
  auto answer = c.submit_event(message(c));
  ASSERT_TRUE(answer) << answer.error().display();
  // Two 503s then a success: the waits are 250 ms and then 750 ms (with draws fixed at 0.5), and
  // three requests are made.
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{250ms, 750ms}));
  EXPECT_EQ(requests_to("/events"), 3u);
  // Every attempt carries a new authorization event.
  std::set<std::string> auths;
  // Three requests with three distinct authorization headers show that each attempt signs afresh.
  for (const auto& r : relay_->requests()) auths.insert(r["headers"]["authorization"].get<std::string>());
  EXPECT_EQ(auths.size(), 3u);
}

TEST_F(IntegrationRelayClient, GatewayErrorsExhaustedLeaveDeliveryUnknown) {
  // Three gateway errors use up all three attempts. For a write the outcome is then unknown:
  // delivery_unknown, not retryable, exit 2.
  relay_->script("/events", json::array({step(503), step(502), step(503)}));
  auto c = client();
  auto answer = c.submit_event(message(c));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_json(),
            R"({"error":"delivery_unknown","message":"delivery unknown: stored event (kind 9) outcome unknown )"
            R"(after all attempts: relay error 503: scripted status 503","retryable":false})");
  EXPECT_EQ(answer.error().exit_code(), 2);
}

TEST_F(IntegrationRelayClient, RefusedConnectionIsANetworkError) {
  // Nothing listens on closed_port, so each attempt is refused. The result is a retryable network
  // error with exit 2, after two waits between three attempts.
  auto c = client(true, "http://127.0.0.1:" + std::to_string(DevRelay::closed_port()));
  auto answer = c.submit_event(message(c));
  ASSERT_FALSE(answer);
  const auto& e = answer.error();
  EXPECT_EQ(e.kind(), CliError::Kind::Network);
  EXPECT_EQ(e.category(), "network_error");
  EXPECT_TRUE(e.is_retryable());
  EXPECT_EQ(e.exit_code(), 2);
  EXPECT_TRUE(e.display().ends_with("Connection refused (os error 111)")) << e.display();
  EXPECT_EQ(waits_.size(), 2u);  // three attempts
}

TEST_F(IntegrationRelayClient, RateLimitHintsDecideTheWait) {
  relay_->script("/events", json::array({step(429, {{"error", "rate-limited: retry in 45s"}}),
                             step(429, {{"error", "rate-limited: retry in 7s"}})}));
  auto c = client();
  ASSERT_TRUE(c.submit_event(message(c)));
  // The 45 s hint is capped to 30 s, while the 7 s hint is used as given.
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{30s, 7s}));

  waits_.clear();
  relay_->script("/events", json::array({step(429, {{"error", "rate-limited: retry later"}})}));
  ASSERT_TRUE(c.submit_event(message(c, "again")));
  // A 429 with no number in its hint falls back to the 250 ms first wait.
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{250ms}));
}

TEST_F(IntegrationRelayClient, LostTransfersAreRetriedThenDelivered) {
  // The first attempt gets a 200 whose body is cut short and the second a closed connection. The
  // third attempt delivers, and the event ends up stored.
  relay_->script("/events", json::array({{{"status", 200}, {"truncate", true}}, {{"close", true}}}));
  auto c = client();
  auto event = message(c);
  auto answer = c.submit_event(event);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(requests_to("/events"), 3u);
  EXPECT_EQ(relay_->events()[0]["id"], event.id_hex());
}

TEST_F(IntegrationRelayClient, StalledAnswersExhaustedLeaveDeliveryUnknown) {
  // Each 800 ms stall outlasts the 300 ms time-out. After three attempts the write is
  // DeliveryUnknown, with the time-out named in the message.
  json stall = {{"stall_ms", 800}};
  relay_->script("/events", json::array({stall, stall, stall}));
  auto c = client();
  auto answer = c.submit_event(message(c));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), CliError::Kind::DeliveryUnknown);
  EXPECT_TRUE(answer.error().message().starts_with(
      "stored event (kind 9) outcome unknown after all attempts: network error: request timed out"))
      << answer.error().message();
}

TEST_F(IntegrationRelayClient, DuplicateAfterAStoredFirstAttemptMeansDelivered) {
  // The first attempt is stored, but its answer never arrives.
  relay_->script("/events", json::array({{{"process", true}, {"stall_ms", 800}}}));
  auto c = client();
  auto event = message(c);
  // The retry meets the relay's duplicate answer for the event the first attempt stored. The
  // client reports this as accepted, with a message starting "duplicate:".
  auto answer = c.submit_event(event);
  ASSERT_TRUE(answer) << answer.error().display();
  auto normalized = json::parse(normalize_write_response(*answer));
  EXPECT_EQ(normalized["accepted"], true);
  EXPECT_EQ(normalized["event_id"], event.id_hex());
  EXPECT_TRUE(normalized["message"].get<std::string>().starts_with("duplicate:"));
}

TEST_F(IntegrationRelayClient, PlainDuplicateIsAConflict) {
  auto c = client();
  auto event = message(c);
  // This first submission succeeds cleanly, so the repeat's duplicate answer is not explained by a
  // lost attempt. It becomes a Conflict with exit 5.
  ASSERT_TRUE(c.submit_event(event));
  auto again = c.submit_event(event);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CliError::Kind::Conflict);
  EXPECT_EQ(again.error().exit_code(), 5);
  EXPECT_EQ(again.error().to_json(),
            R"({"error":"conflict","message":"conflict: duplicate: already have this event","retryable":false})");
}

TEST_F(IntegrationRelayClient, RefusalInsideASuccessIsNotASuccess) {
  // A 200 whose body says accepted false is turned into a non-retryable Relay error with exit 2.
  relay_->script("/events", json::array({step(200, {{"accepted", false}, {"event_id", "x"}, {"message", "blocked: not a member"}})}));
  auto c = client();
  auto answer = c.submit_event(message(c));
  ASSERT_FALSE(answer);
  // A relay error in category and exit code, worded as the refusal it is.
  EXPECT_EQ(answer.error().kind(), CliError::Kind::Relay);
  EXPECT_EQ(answer.error().to_json(),
            R"({"error":"relay_error","message":"relay rejected event: blocked: not a member","retryable":false})");
  EXPECT_EQ(answer.error().exit_code(), 2);
}

TEST_F(IntegrationRelayClient, BadRequestIsNeverRepeated) {
  // A 400 is sent once for both a kind-9 and a kind-9040 event. reset() clears the log, so each
  // count starts at zero.
  for (std::uint16_t kind : {9, 9040}) {
    relay_->reset();
    relay_->script("/events", json::array({step(400, {{"error", "invalid: nope"}})}));
    auto c = client();
    auto answer = c.submit_event(message(c, "x", kind));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "relay error 400: invalid: nope");
    EXPECT_EQ(requests_to("/events"), 1u) << kind;
  }
}

TEST_F(IntegrationRelayClient, AuthStatusesAreAuthErrors) {
  struct Case {
    int status;
    json body;
    bool env;
    std::string message;
  };
  // Both 401 and 403 are auth errors with exit 3 that are not retryable. The hint about
  // TESSARY_PRUV_AUTH_TAG is appended only when that variable is set in the environment the
  // options were read from.
  const Case cases[] = {
      {401, {{"error", "auth-required: no"}}, false, "auth-required: no"},
      {403, {{"message", "forbidden"}}, true,
       "forbidden (TESSARY_PRUV_AUTH_TAG is set — it may be stale or revoked; try unsetting it)"},
      {403, {{"message", "forbidden"}}, false, "forbidden"},
  };
  for (const auto& c : cases) {
    relay_->script("/query", json::array({step(c.status, c.body)}));
    platform::MapEnvironment env;
    if (c.env) env.set(AUTH_TAG_ENV, kAuthJson);
    auto options = ClientOptions::from_env(env);
    // A no-op sleep hook, so any retry waits cost no time.
    options.hooks.sleep = [](std::chrono::nanoseconds) {};
    auto answer = TessaryPruvClient::create(relay_->http_url(), keys_, kAuthTag, kAuthJson, options)
                      .value()
                      .query_multi({json::object()});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().category(), "auth_error");
    EXPECT_EQ(answer.error().exit_code(), 3);
    EXPECT_FALSE(answer.error().is_retryable());
    EXPECT_EQ(answer.error().message(), c.message);
  }
}

TEST_F(IntegrationRelayClient, MismatchedAttestationHeaderIsRefused) {
  auto honest = client();
  auto event = message(honest);
  // Same key, but the event carries another attestation than the header.
  auto other = message(honest);
  // The last tag's value at index 3 (the 128 'c' of the attestation) becomes 128 'd'. The event is
  // then re-signed with the same key and time, so it is validly signed but disagrees with the
  // header.
  other.tags.back().values[3] = std::string(128, 'd');
  other = nostr::sign_event(nostr::UnsignedEvent{other.kind, other.tags, other.content}, keys_, other.created_at);
  auto answer = honest.submit_event(other);
  ASSERT_FALSE(answer);
  // The relay refuses the mismatch with 403, yet the matching event is still accepted afterwards.
  EXPECT_EQ(answer.error().status(), 403);
  EXPECT_TRUE(honest.submit_event(event));
  // An event without an attestation (memory entries, archive requests) is
  // not compared with the header.
  EXPECT_TRUE(honest.submit_event(client(false).sign_event(nostr::UnsignedEvent{9, {}, "x"}).value()));
}

// ---- moderation kinds --------------------------------------------------------

TEST_F(IntegrationRelayClient, ModerationTimeOutIsUnknownAfterOneAttempt) {
  // Kind 9040 gets only one attempt on a time-out. The outcome is unknown, the message names the
  // kind, and exactly one request is made.
  relay_->script("/events", json::array({{{"stall_ms", 800}}}));
  auto c = client();
  auto answer = c.submit_event(message(c, "", 9040));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), CliError::Kind::DeliveryUnknown);
  EXPECT_TRUE(answer.error().message().starts_with("moderation command (kind 9040) outcome unknown: request timed out"))
      << answer.error().message();
  EXPECT_EQ(requests_to("/events"), 1u);
}

TEST_F(IntegrationRelayClient, ModerationAnswersTable) {
  struct Case {
    const char* name;
    std::uint16_t kind;
    json steps;
    CliError::Kind error;
    std::string message;
    std::size_t attempts;
  };
  // The rate-limit body used below; the expected Relay error message is this same text.
  const std::string limited = R"({"error":"rate-limited: slow down"})";
  // A 429 on every attempt ends as a Relay error after three requests. A 429, 503, closed
  // connection or lost body on kinds 9041–9044 instead makes the outcome unknown after one
  // request.
  const Case cases[] = {
      {"rate limited on every attempt", 9040,
       json::array({step(429, limited), step(429, limited), step(429, limited)}),
       CliError::Kind::Relay, limited, 3},
      {"429 from an intermediary", 9042, json::array({step(429, "Too Many Requests")}), CliError::Kind::DeliveryUnknown,
       "moderation command (kind 9042) outcome unknown: HTTP 429", 1},
      {"gateway", 9041, json::array({step(503)}), CliError::Kind::DeliveryUnknown,
       "moderation command (kind 9041) outcome unknown: HTTP 503", 1},
      {"connection closed", 9043, json::array({{{"close", true}}}), CliError::Kind::DeliveryUnknown, "", 1},
      {"body lost", 9044, json::array({{{"status", 200}, {"truncate", true}}}), CliError::Kind::DeliveryUnknown, "", 1},
  };
  // reset() and waits_.clear() isolate each case. An empty expected message means the message is
  // not checked.
  for (const auto& c : cases) {
    relay_->reset();
    waits_.clear();
    relay_->script("/events", c.steps);
    auto cl = client();
    auto answer = cl.submit_event(message(cl, "", c.kind));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind(), c.error) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(requests_to("/events"), c.attempts) << c.name;
  }
  relay_->reset();
  // The body-lost case is repeated alone to check its message prefix.
  relay_->script("/events", json::array({{{"status", 200}, {"truncate", true}}}));
  auto cl = client();
  auto lost = cl.submit_event(message(cl, "", 9044));
  EXPECT_TRUE(lost.error().message().starts_with(
      "moderation command (kind 9044) outcome unknown: response body lost: error reading response body"))
      << lost.error().message();
}

TEST_F(IntegrationRelayClient, ModerationRateLimitThenSuccessAndRefusedConnections) {
  relay_->script("/events", json::array({step(429, {{"error", "rate-limited: retry in 2s"}})}));
  auto c = client();
  ASSERT_TRUE(c.submit_event(message(c, "", 9040)));
  // A moderation 429 hinting 2 s waits exactly 2 s and then succeeds.
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{2s}));

  waits_.clear();
  auto closed = client(true, "http://127.0.0.1:" + std::to_string(DevRelay::closed_port()));
  auto answer = closed.submit_event(message(closed, "", 9040));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), CliError::Kind::Network);
  // Refused connections on a moderation kind are still retried, giving two waits across three
  // attempts.
  EXPECT_EQ(waits_.size(), 2u);
}

TEST_F(IntegrationRelayClient, WaitCapFromTheEnvironment) {
  platform::MapEnvironment env;
  env.set(RETRY_MAX_WAIT_ENV, "5");
  auto options = ClientOptions::from_env(env);
  // The variable's value "5" is read as milliseconds, so max_retry_wait is 5 ms.
  ASSERT_EQ(options.max_retry_wait, 5ms);
  std::vector<std::chrono::nanoseconds> waits;
  options.hooks.sleep = [&](std::chrono::nanoseconds d) { waits.push_back(d); };
  auto c = TessaryPruvClient::create(relay_->http_url(), keys_, std::nullopt, std::nullopt, options).value();
  relay_->script("/events", json::array({step(429, {{"error", "rate-limited: retry in 45s"}})}));
  ASSERT_TRUE(c.submit_event(c.sign_event(nostr::UnsignedEvent{9, {}, "x"}).value()));
  // The 45 s hint is capped to the 5 ms maximum.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{5ms}));
}

TEST_F(IntegrationRelayClient, TimeoutFromTheEnvironment) {
  platform::MapEnvironment env;
  env.set(TIMEOUT_ENV, "1");
  env.set(CONNECT_TIMEOUT_ENV, "1");
  auto options = ClientOptions::from_env(env);
  // TIMEOUT_ENV "1" becomes a one-second time-out.
  EXPECT_EQ(options.timeout, 1s);
  options.hooks.sleep = [](std::chrono::nanoseconds) {};
  auto c = TessaryPruvClient::create(relay_->http_url(), keys_, std::nullopt, std::nullopt, options).value();
  // The stall outlasts the 1 s time-out by far, so a loaded machine cannot
  // make the time-out look late; a 2 s time-out would still be caught.
  relay_->script("/events", json::array({{{"stall_ms", 2500}}}));
  auto started = std::chrono::steady_clock::now();
  // Kind 9043 gets one attempt, so the call returns after about the 1 s time-out, well under the
  // 1900 ms bound.
  auto answer = c.submit_event(c.sign_event(nostr::UnsignedEvent{9043, {}, ""}).value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), CliError::Kind::DeliveryUnknown);
}

// ---- queries -------------------------------------------------------------------

TEST_F(IntegrationRelayClient, PagedWalkWithMaximum) {
  // 2000 events, many sharing one second, so the cursor must use before_id.
  relay_->seed({{"count", 1000}, {"kind", 9}, {"created_at", 1700000000}, {"step", 0}, {"sign", false}});
  // A second thousand events one second earlier, giving 2000 in all.
  relay_->seed({{"count", 1000}, {"kind", 9}, {"created_at", 1699999999}, {"step", 1}, {"sign", false}});
  relay_->clear_requests();
  auto c = client();
  // The filter's own limit of 10 is not the page size. With a maximum of 1200, the pages ask for
  // 500, 500 and then the remaining 200.
  auto events = c.query_pages(json{{"kinds", {9}}, {"limit", 10}}, 1200);
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_EQ(events->size(), 1200u);
  std::set<std::string> ids;
  for (const auto& e : *events) ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 1200u);
  auto all = relay_->events();
  // The walk returns events in the same order as the relay's own list, with no repeats.
  for (std::size_t i = 0; i < 1200; ++i) ASSERT_EQ((*events)[i]["id"], all[i]["id"]) << i;

  auto log = relay_->requests();
  ASSERT_EQ(log.size(), 3u);
  std::vector<json> bodies;
  for (const auto& r : log) bodies.push_back(json::parse(r["body"].get<std::string>())[0]);
  EXPECT_EQ(bodies[0]["limit"], 500);
  EXPECT_FALSE(bodies[0].contains("before_id"));
  EXPECT_EQ(bodies[1]["limit"], 500);
  // The cursor for the next page is the last event's created_at as until plus its id as before_id,
  // because many events share a second.
  EXPECT_EQ(bodies[1]["before_id"], (*events)[499]["id"]);
  EXPECT_EQ(bodies[1]["until"], (*events)[499]["created_at"]);
  EXPECT_EQ(bodies[2]["limit"], 200);
  EXPECT_EQ(bodies[2]["before_id"], (*events)[999]["id"]);
}

TEST_F(IntegrationRelayClient, PagedWalkStopsOnShortPage) {
  auto c = client();
  // On an empty relay one query returns nothing and the walk ends.
  auto empty = c.query_pages(json{{"kinds", {9}}}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(requests_to("/query"), 1u);

  relay_->clear_requests();
  // With 501 events, the first page is full (500) and the second is short (1), so the walk stops
  // after two requests.
  relay_->seed({{"count", 501}, {"kind", 9}, {"sign", false}});
  auto some = c.query_pages(json{{"kinds", {9}}}, std::nullopt);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 501u);
  EXPECT_EQ(requests_to("/query"), 2u);

  relay_->clear_requests();
  // A maximum of 0 returns empty without any request.
  auto none = c.query_pages(json{{"kinds", {9}}}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(requests_to("/query"), 0u);
}

TEST_F(IntegrationRelayClient, PagedWalkEndsWhenTheRelayRepeatsAPage) {
  // A relay that ignores until/before_id answers every page with the same
  // full page; the walk without a maximum must not ask it forever.
  json page = json::array();
  for (int i = 0; i < 500; ++i)
    page.push_back({{"content", ""}, {"created_at", 1700000000}, {"id", fmt::format("{:064x}", i + 1)},
                    {"kind", 9}, {"pubkey", std::string(64, 'a')}, {"sig", std::string(128, '0')}, {"tags", json::array()}});
  // The second request returns the same full page as the first. The walk fails at that point with
  // exit 4, after two requests, and the third scripted page is never asked for.
  relay_->script("/query", json::array({step(200, page), step(200, page), step(200, page)}));
  auto c = client();
  auto walk = c.query_pages(json{{"kinds", {9}}}, std::nullopt);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().display(), "query paging did not advance: the relay repeated the previous page");
  EXPECT_EQ(walk.error().exit_code(), 4);
  EXPECT_EQ(requests_to("/query"), 2u);
}

TEST_F(IntegrationRelayClient, QueryFailuresOnAPage) {
  auto c = client();
  // An answer that is not JSON becomes a parse error with exit 4.
  relay_->script("/query", json::array({{{"non_json", true}}}));
  auto bad = c.query_pages(json{{"kinds", {9}}}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("failed to parse query response: ")) << bad.error().display();
  EXPECT_EQ(bad.error().exit_code(), 4);

  relay_->script("/query", json::array({step(503), step(503), step(503)}));
  auto busy = c.query_pages(json{{"kinds", {9}}}, std::nullopt);
  ASSERT_FALSE(busy);
  // Three 503s on a read leave a plain relay error that stays retryable.
  EXPECT_EQ(busy.error().display(), "relay error 503: scripted status 503");  // reads are never "unknown"
  EXPECT_TRUE(busy.error().is_retryable());
}

TEST_F(IntegrationRelayClient, FiltersMatchOnTheRelay) {
  auto c = client();
  std::string channel = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  auto first = message(c, "Deploy finished");
  auto second = message(c, "lunch?");
  ASSERT_TRUE(c.submit_event(first));
  ASSERT_TRUE(c.submit_event(second));
  // The search "deploy" matches "Deploy finished" but not "lunch?", so only the first event is
  // found.
  auto found = c.query_multi({json{{"#h", {channel}}, {"search", "deploy"}}});
  ASSERT_TRUE(found);
  auto list = json::parse(*found);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], first.id_hex());

  // An id typed in capitals is validated into the relay's lowercase form.
  std::string typed = second.id_hex();
  for (auto& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // validate_hex64 turns the capitalised id into the lowercase form the relay matches.
  auto canonical = validate::validate_hex64(typed);
  ASSERT_TRUE(canonical);
  auto by_id = c.query_multi({json{{"ids", {*canonical}}}});
  ASSERT_TRUE(by_id);
  EXPECT_EQ(json::parse(*by_id).size(), 1u);
}

TEST_F(IntegrationRelayClient, AuthenticatedGetOfModerationReads) {
  auto c = client();
  // get_authed sends a signed GET. On a fresh relay, the restricted list answers with empty banned
  // and timed_out arrays.
  auto restricted = c.get_authed("/moderation/restricted");
  ASSERT_TRUE(restricted) << restricted.error().display();
  EXPECT_EQ(json::parse(*restricted), json::parse(R"({"banned":[],"timed_out":[]})"));
  auto audit = c.get_authed("/moderation/audit?limit=5");
  ASSERT_TRUE(audit) << audit.error().display();
  auto missing = c.get_authed("/moderation/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "relay error 404: not found");
  // A 404 ends as a relay error after one request, without a retry.
  EXPECT_EQ(requests_to("/moderation/nothing"), 1u);
}

}  // namespace
}  // namespace tessary_pruv_cli
