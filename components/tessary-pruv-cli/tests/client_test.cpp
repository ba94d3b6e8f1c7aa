/*
 * Unit checks for the client layer, which runs no relay: settings read from environment strings,
 * relay URL forms, and event signing with an optional attestation tag. It also covers the
 * authorization headers for HTTP requests and media transfers. On the answer side it checks how
 * relay answers become results or errors with their messages and exit codes, the retry hints and
 * backoff, and the query cursor used for paging. The last tests cover how stored events and their
 * tags are reduced to plain JSON.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "nostr/base64.hpp"
#include "nostr/crypto.hpp"
#include "nostr/hex.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/client.hpp"

namespace tessary_pruv_cli {
namespace {

using platform::json;

TEST(ClientConfigTest, TimeoutValuesFromTheEnvironment) {
  // Only a positive decimal number, with an optional leading '+', is accepted. Blanks, zero, signs
  // alone, inner spaces, overflow and the lone 0xff byte all fall back to the default of 30.
  const std::pair<std::optional<std::string_view>, std::int64_t> cases[] = {
      {std::nullopt, 30}, {"0", 30},  {"-5", 30},   {"abc", 30}, {" 45", 30},
      {"", 30},           {"+", 30},  {"-", 30},    {"+45", 45}, {"45", 45},
      {"99999999999999999999999", 30}, {"4 5", 30}, {"\xff", 30},
  };
  for (auto [value, secs] : cases)
    EXPECT_EQ(duration_secs_from(value, 30).count(), secs) << (value ? *value : "<unset>");
}

TEST(ClientConfigTest, RelayUrlForms) {
  // ws and wss become http and https, and trailing slashes are dropped. The scheme inside the
  // query string is rewritten too. to_ws_url maps back without touching a trailing slash.
  EXPECT_EQ(normalize_relay_url("wss://localhost:3000/"), "https://localhost:3000");
  EXPECT_EQ(normalize_relay_url("http://localhost:3000///"), "http://localhost:3000");
  EXPECT_EQ(normalize_relay_url("ws://a/x?r=ws://b"), "http://a/x?r=http://b");
  EXPECT_EQ(normalize_relay_url("https://relay.example"), "https://relay.example");
  EXPECT_EQ(to_ws_url("http://localhost:3000"), "ws://localhost:3000");
  EXPECT_EQ(to_ws_url("https://localhost:3000/"), "wss://localhost:3000/");
}

struct Fixture {
  nostr::Keys keys = nostr::Keys::generate();
  // A four-value auth tag; the text built in client() is this same tag serialized as JSON.
  nostr::Tag auth{"auth", std::string(64, 'b'), "kind=9", std::string(128, 'c')};

  TessaryPruvClient client(bool with_auth) {
    std::optional<nostr::Tag> tag;
    std::optional<std::string> text;
    if (with_auth) {
      tag = auth;
      text = R"(["auth",")" + std::string(64, 'b') + R"(","kind=9",")" + std::string(128, 'c') + R"("])";
    }
    return TessaryPruvClient::create("http://127.0.0.1:1", keys, tag, text, ClientOptions{}).value();
  }
};

// Counts tags whose name is exactly "auth"; a tag with no values is skipped.
std::size_t count_auth(const nostr::Event& e) {
  std::size_t n = 0;
  for (const auto& t : e.tags)
    if (!t.values.empty() && t.values[0] == "auth") ++n;
  return n;
}

TEST(ClientSigningTest, AttestationAppendedExactlyOnce) {
  Fixture f;
  nostr::UnsignedEvent builder{9, {nostr::Tag{"h", "x"}}, "hi"};
  auto signed_event = f.client(true).sign_event(builder);
  ASSERT_TRUE(signed_event) << signed_event.error().display();
  // The attestation goes last and appears once, and the signature still verifies with it in place.
  EXPECT_EQ(signed_event->tags.back(), f.auth);
  EXPECT_EQ(count_auth(*signed_event), 1u);
  EXPECT_TRUE(signed_event->verify());

  auto plain = f.client(false).sign_event(builder);
  ASSERT_TRUE(plain);
  EXPECT_EQ(count_auth(*plain), 0u);
}

TEST(ClientSigningTest, ManualAuthTagsAreRefused) {
  Fixture f;
  nostr::UnsignedEvent builder{9, {nostr::Tag{"auth", "x"}}, ""};
  auto without = f.client(false).sign_event(builder);
  ASSERT_FALSE(without);
  // An auth tag in the builder is refused with exit code 4. With an attestation configured the
  // count becomes 2, against the expected 1.
  EXPECT_EQ(without.error().display(),
            "event has 1 auth tags — expected 0; callers must not add auth tags manually");
  EXPECT_EQ(without.error().exit_code(), 4);
  auto with = f.client(true).sign_event(builder);
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().display(), "event has 2 auth tags — expected 1; callers must not add auth tags manually");
  // Names that merely look alike do not count.
  nostr::UnsignedEvent lookalikes{9, {nostr::Tag{"AUTH", "x"}, nostr::Tag{"authority", "y"}}, ""};
  EXPECT_TRUE(f.client(false).sign_event(lookalikes));
  // The unchecked form signs what it is given.
  auto unchecked = f.client(true).sign_event_unchecked(builder);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(count_auth(*unchecked), 1u);
}

TEST(ClientSigningTest, SelfMentionDropped) {
  Fixture f;
  auto self = f.keys.public_key().to_hex();
  nostr::UnsignedEvent builder{9, {nostr::Tag{"p", self}, nostr::Tag{"p", std::string(64, 'd')}}, ""};
  // A p tag naming the signer is dropped, and the other p tag is kept.
  auto signed_event = f.client(false).sign_event(builder);
  ASSERT_TRUE(signed_event);
  ASSERT_EQ(signed_event->tags.size(), 1u);
  EXPECT_EQ(signed_event->tags[0].values[1], std::string(64, 'd'));
}

TEST(ClientSigningTest, OwnerHexAndHeader) {
  Fixture f;
  // The owner is the tag's second value, here 64 'b' characters. The header is added only when an
  // attestation is configured, and then only once, as x-auth-tag.
  EXPECT_EQ(f.client(true).auth_tag_owner_hex(), std::string(64, 'b'));
  EXPECT_EQ(f.client(false).auth_tag_owner_hex(), std::nullopt);
  platform::http::Request r;
  f.client(false).with_auth_tag(r);
  EXPECT_TRUE(r.headers.empty());
  f.client(true).with_auth_tag(r);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "x-auth-tag");
}

TEST(ClientSigningTest, AttestationTextWithLineBreakIsAUserError) {
  Fixture f;
  // Text containing CR LF, a bare LF or a NUL byte is refused when the client is created, as a
  // user error with exit 1.
  for (std::string bad : {std::string("[\"auth\"]\r\nx: y"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto c = TessaryPruvClient::create("http://x", f.keys, f.auth, bad, ClientOptions{});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), CliError::Kind::User);
    EXPECT_EQ(c.error().exit_code(), 1);
  }
}

// Strips the 6-character "Nostr " prefix, decodes standard base64 and parses the JSON event
// inside.
json decode_header(const std::string& header) {
  EXPECT_TRUE(header.starts_with("Nostr "));
  auto bytes = nostr::base64_decode(header.substr(6));
  EXPECT_TRUE(bytes);
  return json::parse(std::string(bytes->begin(), bytes->end()));
}

TEST(AuthorizationTest, Nip98TagsAndPayload) {
  auto keys = nostr::Keys::generate();
  // The tags come in a fixed order: the full URL with its query, the method, and a 36-character
  // nonce.
  auto get = decode_header(sign_nip98(keys, "GET", "http://r/moderation/audit?limit=5", std::nullopt).value());
  EXPECT_EQ(get["kind"], 27235);
  EXPECT_EQ(get["content"], "");
  ASSERT_EQ(get["tags"].size(), 3u);
  EXPECT_EQ(get["tags"][0], json({"u", "http://r/moderation/audit?limit=5"}));
  EXPECT_EQ(get["tags"][1], json({"method", "GET"}));
  EXPECT_EQ(get["tags"][2][0], "nonce");
  EXPECT_EQ(get["tags"][2][1].get<std::string>().size(), 36u);

  // A request with a body adds a fourth tag holding the hex SHA-256 of that body. An empty body
  // still gets the tag.
  auto post = decode_header(sign_nip98(keys, "POST", "http://r/query", std::string("[{}]")).value());
  ASSERT_EQ(post["tags"].size(), 4u);
  EXPECT_EQ(post["tags"][3], json({"payload", nostr::to_hex(nostr::sha256(std::string_view("[{}]")))}));
  auto empty = decode_header(sign_nip98(keys, "POST", "http://r/query", std::string()).value());
  EXPECT_EQ(empty["tags"][3][1], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto again = sign_nip98(keys, "GET", "http://r/x", std::nullopt).value();
  // The nonce makes two signatures of the same request differ.
  EXPECT_NE(again, sign_nip98(keys, "GET", "http://r/x", std::nullopt).value());
}

json decode_media(const std::string& header) {
  EXPECT_TRUE(header.starts_with("Nostr "));
  // Media headers use unpadded base64url, so none of '=', '+' or '/' may appear.
  EXPECT_EQ(header.find_first_of("=+/", 6), std::string::npos) << header;
  auto bytes = nostr::base64url_decode(header.substr(6));
  EXPECT_TRUE(bytes);
  return json::parse(std::string(bytes->begin(), bytes->end()));
}

TEST(AuthorizationTest, MediaAuthorizationEvents) {
  auto keys = nostr::Keys::generate();
  std::string hash(64, 'e');
  struct Case {
    const char* mime;
    std::int64_t ahead;
  };
  // "video/mp4" gets one hour before expiry. "image/png" and a bare "video" without a subtype get
  // ten minutes.
  for (auto [mime, ahead] : {Case{"video/mp4", 3600}, Case{"image/png", 600}, Case{"video", 600}}) {
    auto up = decode_media(sign_blossom_upload(keys, hash, mime, "https://Relay.Example:443").value());
    EXPECT_EQ(up["kind"], 24242);
    EXPECT_EQ(up["content"], "Upload file");
    ASSERT_EQ(up["tags"].size(), 4u);
    EXPECT_EQ(up["tags"][0], json({"t", "upload"}));
    EXPECT_EQ(up["tags"][1], json({"x", hash}));
    auto expiry = std::stoll(up["tags"][2][1].get<std::string>());
    EXPECT_NEAR(expiry - up["created_at"].get<std::int64_t>(), ahead, 1) << mime;
    // The server tag holds the host lowercased; the default https port is dropped.
    EXPECT_EQ(up["tags"][3], json({"server", "relay.example"}));
  }
  // A server string that is not a URL leaves out the server tag.
  auto unbound = decode_media(sign_blossom_upload(keys, hash, "image/png", "not a url").value());
  EXPECT_EQ(unbound["tags"].size(), 3u);

  auto get = decode_media(sign_blossom_get(keys, "http://127.0.0.1:8080/media/abc").value());
  EXPECT_EQ(get["content"], "Get media");
  ASSERT_EQ(get["tags"].size(), 3u);
  EXPECT_EQ(get["tags"][0], json({"t", "get"}));
  // A non-default port stays in the server tag.
  EXPECT_EQ(get["tags"][2], json({"server", "127.0.0.1:8080"}));
  // A URL without a host is refused as a user error with exit 1.
  auto bad = sign_blossom_get(keys, "mailto:x@y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid media URL: mailto:x@y");
  EXPECT_EQ(bad.error().exit_code(), 1);
}

TEST(AnswerTest, RetryHintParsing) {
  // Only "retry in <digits>s", with no space before the 's', counts. The first "retry in" decides,
  // so a bad first one hides a good later one. A number that overflows yields nothing.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"rate-limited: retry in 5s", 5},
      {"retry in 45s please", 45},
      {"retry in 5 s", std::nullopt},
      {"retry in s", std::nullopt},
      {"text ending in retry in 5", std::nullopt},
      {"retry in x then retry in 3s", std::nullopt},
      {"retry later", std::nullopt},
      {"retry in 99999999999999999999999s", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parse_retry_hint_text(text), want) << text;
}

TEST(AnswerTest, JitterStaysBelowItsBase) {
  using namespace std::chrono;
  // The delay is the random fraction times a base. A fraction of 0.5 gives 250 ms at attempt 0
  // (base 500 ms) and 750 ms at attempt 1 (base 1500 ms). A fraction below one keeps the delay
  // under the base.
  EXPECT_EQ(jitter_delay(0, [] { return 0.0; }), nanoseconds(0));
  EXPECT_EQ(jitter_delay(0, [] { return 0.5; }), milliseconds(250));
  EXPECT_EQ(jitter_delay(1, [] { return 0.5; }), milliseconds(750));
  EXPECT_LT(jitter_delay(1, [] { return 0.999999; }), milliseconds(1500));
}

platform::http::Response answer(int status, std::string body) {
  platform::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(AnswerTest, HandleResponseMessageRules) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // A string "error" field wins, and a string "message" is used when there is no error. A
  // non-string value in either field makes the whole body the message, and so does a body that is
  // not JSON.
  const Case cases[] = {
      {400, R"({"error":"invalid: bad"})", "invalid: bad"},
      {400, R"({"error":7,"message":"m"})", R"({"error":7,"message":"m"})"},
      {400, R"({"message":"just m"})", "just m"},
      {400, R"({"message":["x"]})", R"({"message":["x"]})"},
      {500, "<html>oops</html>", "<html>oops</html>"},
      {403, R"({"message":"forbidden"})", "forbidden"},
  };
  for (const auto& c : cases) {
    auto r = handle_response(answer(c.status, c.body), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CliError::Kind::Relay);
    EXPECT_EQ(r.error().status(), c.status);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Any 2xx status returns the body as the result.
  EXPECT_EQ(handle_response(answer(204, "ok"), false).value(), "ok");
  auto lost = answer(200, "{\"acc");
  lost.body_error = platform::http::TransportError{platform::http::TransportKind::BodyRead, false, "cut", {}};
  // A body cut off on a success is a network error. On a refusal it still gives a relay error,
  // with an empty message.
  EXPECT_EQ(handle_response(lost, false).error().kind(), CliError::Kind::Network);
  auto lost_refusal = answer(500, "{\"err");
  lost_refusal.body_error = lost.body_error;
  EXPECT_EQ(handle_response(lost_refusal, false).error().message(), "");
}

TEST(AnswerTest, ForbiddenHintOnlyWhenTheEnvironmentHoldsAnAttestation) {
  auto r = handle_response(answer(403, R"({"message":"forbidden"})"), true);
  // The hint is appended only when the client was told an attestation is in the environment, and
  // forbidden exits with 3.
  EXPECT_EQ(r.error().message(),
            "forbidden (TESSARY_PRUV_AUTH_TAG is set — it may be stale or revoked; try unsetting it)");
  EXPECT_EQ(r.error().exit_code(), 3);
  EXPECT_EQ(handle_response(answer(403, R"({"message":"forbidden"})"), false).error().message(), "forbidden");
  // Set to anything readable, even empty, the variable brings the hint.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", true}, {"[\"auth\"]", true}, {"\xff", false}};
  for (const auto& [value, hint] : cases) {
    platform::MapEnvironment env;
    if (value) env.set(AUTH_TAG_ENV, *value);
    EXPECT_EQ(ClientOptions::from_env(env).auth_tag_in_environment, hint) << value.value_or("<unset>");
  }
}

TEST(AnswerTest, RelayMessageFieldExtraction) {
  // A string "error" field takes precedence over "message". A non-string error yields nothing
  // instead of falling back.
  EXPECT_EQ(extract_relay_message_field(R"({"error":"e","message":"m"})"), "e");
  EXPECT_EQ(extract_relay_message_field(R"({"error":1,"message":"m"})"), std::nullopt);
  EXPECT_EQ(extract_relay_message_field(R"({"message":"m"})"), "m");
  EXPECT_EQ(extract_relay_message_field("not json"), std::nullopt);
  // The field is read from the JSON that follows "response:" inside the message, and only string
  // values are returned.
  EXPECT_EQ(extract_relay_response_field(R"({"message":"response:{\"id\":\"x\"}"})", "id"), "x");
  EXPECT_EQ(extract_relay_response_field(R"({"message":"response:{\"id\":1}"})", "id"), std::nullopt);
  EXPECT_EQ(extract_relay_response_field(R"({"message":"respons"})", "id"), std::nullopt);
}

TEST(AnswerTest, NormalizedWriteAnswer) {
  // Keys come out sorted and missing fields filled in, and a non-boolean accepted becomes false.
  // Bodies that are not JSON, or that carry none of the three fields, pass through unchanged.
  EXPECT_EQ(normalize_write_response(R"({"event_id":"ab","accepted":true})"),
            R"({"accepted":true,"event_id":"ab","message":""})");
  EXPECT_EQ(normalize_write_response("OK"), "OK");
  EXPECT_EQ(normalize_write_response(R"({"accepted":1})"), R"({"accepted":false,"event_id":"","message":""})");
  EXPECT_EQ(normalize_write_response(R"({"other":1})"), R"({"other":1})");
}

TEST(AnswerTest, CreateResponseAddsTheId) {
  const std::tuple<const char*, const char*> cases[] = {
      {"not json", R"({"accepted":true,"channel_id":"x"})"},
      {R"({"accepted":false,"message":"m"})", R"({"accepted":false,"channel_id":"x","message":"m"})"},
      {R"(["array"])", R"({"accepted":true,"channel_id":"x"})"},
      {R"({"channel_id":"old"})", R"({"accepted":true,"channel_id":"x"})"},
  };
  // The channel_id always takes the given id, overriding any in the body. accepted defaults to
  // true when the body is not an object or lacks the field, and a message is kept.
  for (auto [body, want] : cases) {
    std::ostringstream out;
    print_create_response(body, "channel_id", "x", out);
    EXPECT_EQ(out.str(), std::string(want) + "\n") << body;
  }
}

TEST(EventReadingTest, CursorNeedsIntegerTimeAndHexId) {
  auto page = [](json last) { return std::vector<json>{json::object(), std::move(last)}; };
  std::string id(64, 'A');
  json filter = {{"kinds", {9}}};
  // The cursor comes from the last event of the page: until takes its created_at, and before_id
  // takes its id unchanged, upper-case hex included.
  ASSERT_TRUE(advance_query_cursor(filter, page({{"created_at", 100}, {"id", id}})));
  EXPECT_EQ(filter["until"], 100);
  EXPECT_EQ(filter["before_id"], id);  // passed on unchanged

  // created_at must be a non-negative integer, and the id must be exactly 64 hex digits. The time
  // is checked first, so a case with both fields bad reports the time.
  const std::pair<json, const char*> bad[] = {
      {{{"created_at", 1.5}, {"id", id}}, "query event missing created_at"},
      {{{"created_at", -1}, {"id", id}}, "query event missing created_at"},
      {{{"id", id}}, "query event missing created_at"},
      {{{"created_at", 1}, {"id", std::string(63, 'a')}}, "query event missing valid id"},
      {{{"created_at", 1}, {"id", std::string(63, 'a') + "g"}}, "query event missing valid id"},
      {{{"created_at", "1"}, {"id", 5}}, "query event missing created_at"},
  };
  for (const auto& [last, message] : bad) {
    json f = json::object();
    auto r = advance_query_cursor(f, page(last));
    ASSERT_FALSE(r) << last.dump();
    EXPECT_EQ(r.error().display(), message);
  }
}

TEST(EventReadingTest, NormalizedEvents) {
  std::vector<json> events = {
      json::parse(R"({"id":"i","pubkey":"p","created_at":5,"kind":"9","tags":[["h","c"]],"content":"x","sig":"s"})"),
      json::parse(R"({"created_at":-3,"tags":"odd"})"),
  };
  // sig is dropped and keys are sorted. A kind that is not an integer and a negative created_at
  // become 0, and missing strings become empty. The tags are copied as found, even when they are
  // not an array.
  EXPECT_EQ(normalize_events(events),
            R"([{"content":"x","created_at":5,"id":"i","kind":0,"pubkey":"p","tags":[["h","c"]]},)"
            R"({"content":"","created_at":0,"id":"","kind":0,"pubkey":"","tags":"odd"}])");
  EXPECT_EQ(normalize_events({}), "[]");
}

TEST(EventReadingTest, TagValues) {
  json e = {{"tags", {{"d"}, {"d", "x"}, {"name", "n"}, {"p", "k", "url", "admin"}, {"p", "k2"},
                      {"p", "k3", "url", ""}, {"p", 5}}}};
  // The first d tag lacks a value, so the result is empty although a later d tag holds "x".
  EXPECT_EQ(extract_d_tag(e), "");  // the first d tag decides
  EXPECT_EQ(extract_tag_value(e, "name"), "n");
  EXPECT_EQ(extract_tag_value(e, "zzz"), "");
  EXPECT_EQ(extract_d_tag(json{{"tags", "no"}}), "");
  // The role is the fourth value when it is non-empty, otherwise "member". A non-string pubkey is
  // listed as an empty string.
  EXPECT_EQ(extract_p_tags(e), json::parse(R"([{"pubkey":"k","role":"admin"},{"pubkey":"k2","role":"member"},)"
                                           R"({"pubkey":"k3","role":"member"},{"pubkey":"","role":"member"}])"));
}

}  // namespace
}  // namespace tessary_pruv_cli
