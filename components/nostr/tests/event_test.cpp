/*
 * Tests the event layer: the canonical text hashed for an event id, and that id against fixed
 * values. It covers signing with and without the rule that drops tags naming the signer, and
 * verification against tampering. It also checks JSON output, strict JSON parsing with its error
 * codes, filter JSON and the two auth event builders. Secret key 1 and its x-only public key, the
 * x coordinate of the secp256k1 generator, serve as fixed keys, so the ids of events from that key
 * can be known in advance.
 */
#include <gtest/gtest.h>

#include "nostr/auth_events.hpp"
#include "nostr/event.hpp"
#include "nostr/event_json.hpp"
#include "nostr/filter.hpp"
#include "nostr/hex.hpp"
#include "test_rng.hpp"

using namespace nostr;

namespace {
const char* kSecretOne = "0000000000000000000000000000000000000000000000000000000000000001";
const char* kPubOne = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// Escapes, control characters, DEL, U+2028 and non-BMP characters in both the
// tags and the content; the expected text and id come from an independent
// implementation.
std::vector<Tag> tricky_tags() {
  return {Tag{"e", "aa", "wss://r.example"}, Tag{"p", kPubOne}, Tag{"t", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
          Tag{"x", std::string("q\"b\\s\n\r\t\b\f\x01\x1f\x7f")}};
}
std::string tricky_content() {
  // The NUL is appended as a separate char because a string literal would end there.
  return std::string("h\xc3\xa9llo \xf0\x9f\x9a\x80\n\"quoted\" \\ tab\t ctl") + '\0' +
         "\x07 del\x7f \xe2\x80\xa8";
}
}  // namespace

TEST(Event, SerializationAndIdMatchKnownValues) {
  auto pub = *PublicKey::from_hex(kPubOne);
  auto text = serialize_for_id(pub, 1700000000, 1, tricky_tags(), tricky_content());
  EXPECT_EQ(text,
            std::string("[0,\"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798\","
                        "1700000000,1,[[\"e\",\"aa\",\"wss://r.example\"],[\"p\","
                        "\"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798\"],"
                        "[\"t\",\"caf\xc3\xa9 \xf0\x9f\x98\x80\"],"
                        "[\"x\",\"q\\\"b\\\\s\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\"]],"
                        "\"h\xc3\xa9llo \xf0\x9f\x9a\x80\\n\\\"quoted\\\" \\\\ tab\\t "
                        "ctl\\u0000\\u0007 del\x7f \xe2\x80\xa8\"]"));
  EXPECT_EQ(to_hex(compute_event_id(pub, 1700000000, 1, tricky_tags(), tricky_content())),
            "ef79d19c01d1d43eb5b1034b9295e800fef567db6bf5bd5828abd24be9bf042b");
  // Empty tags and content.
  EXPECT_EQ(serialize_for_id(pub, 0, 0, {}, ""),
            "[0,\"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798\",0,0,[],\"\"]");
}

TEST(Event, SignAppliesTheSelfTagRule) {
  auto keys = *Keys::parse(kSecretOne);
  UnsignedEvent draft{1, tricky_tags(), tricky_content()};
  draft.tags.push_back(Tag{"p", "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"});
  draft.tags.push_back(Tag{"P", kPubOne});
  draft.tags.push_back(Tag{"p", kPubOne, "wss://relay"});
  draft.tags.push_back(Tag{"p"});

  Event signed_event = sign_event(draft, keys, 1700000000);
  // Two tags are removed: the p tag from tricky_tags and the added p tag with the signer's key and
  // a relay. The uppercase-hex value, the P name and the bare p tag all stay.
  ASSERT_EQ(signed_event.tags.size(), draft.tags.size() - 2);
  for (const auto& tag : signed_event.tags)
    EXPECT_FALSE(tag.name() == "p" && tag.value() == std::string_view(kPubOne));
  EXPECT_TRUE(signed_event.verify());

  // With allow_self_tag set, every tag is signed exactly as given.
  draft.allow_self_tag = true;
  Event kept = sign_event(draft, keys, 1700000000);
  EXPECT_EQ(kept.tags, draft.tags);
  EXPECT_TRUE(kept.verify());

  // The id of the event without the removed tags is the known one.
  UnsignedEvent plain{1, tricky_tags(), tricky_content()};
  plain.allow_self_tag = true;
  EXPECT_EQ(sign_event(plain, keys, 1700000000).id_hex(),
            "ef79d19c01d1d43eb5b1034b9295e800fef567db6bf5bd5828abd24be9bf042b");
}

TEST(Event, VerifyRejectsTampering) {
  auto keys = Keys::generate();
  Event e = sign_event(UnsignedEvent{7, {Tag{"e", "x"}}, "+"}, keys, 1);
  ASSERT_TRUE(e.verify());
  Event changed = e;
  changed.content = "-";
  EXPECT_FALSE(changed.verify());
  // A recomputed id still fails, because the signature was made over the old id.
  changed.id = compute_event_id(changed.pubkey, changed.created_at, changed.kind, changed.tags,
                                changed.content);
  EXPECT_FALSE(changed.verify());
  Event other_key = e;
  // A consistent id under another key fails, because the signature belongs to the first key.
  other_key.pubkey = Keys::generate().public_key();
  other_key.id = compute_event_id(other_key.pubkey, e.created_at, e.kind, e.tags, e.content);
  EXPECT_FALSE(other_key.verify());
  // A default-constructed event has no valid signature and is refused.
  EXPECT_FALSE(Event{}.verify());
}

TEST(Event, JsonRoundTrip) {
  auto keys = *Keys::parse(kSecretOne);
  UnsignedEvent draft{1, tricky_tags(), tricky_content()};
  draft.allow_self_tag = true;
  Event e = sign_event(draft, keys, 1700000000);
  std::string text = e.to_json();
  // The id is the first member; with allow_self_tag set it equals the known id from the
  // serialization test.
  ASSERT_TRUE(text.starts_with("{\"id\":\"ef79d19c"));
  auto back = Event::from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);
  EXPECT_TRUE(back->verify());
  // The nlohmann bridge writes the same object.
  EXPECT_EQ(event_to_json(e).dump(), text);
  EXPECT_EQ(*event_from_json(nlohmann::json::parse(text)), e);
}

TEST(Event, FromJsonIsStrict) {
  auto keys = *Keys::parse(kSecretOne);
  Event e = sign_event(UnsignedEvent{1, {}, "x"}, keys, 5);
  const std::string id = e.id_hex(), sig = to_hex(e.sig);
  // Each argument is raw JSON text for one member, so a case can swap in any value, quoted or not.
  auto make = [&](std::string id_v, std::string pub_v, std::string created, std::string kind,
                  std::string tags, std::string content, std::string sig_v) {
    return "{\"id\":" + id_v + ",\"pubkey\":" + pub_v + ",\"created_at\":" + created +
           ",\"kind\":" + kind + ",\"tags\":" + tags + ",\"content\":" + content +
           ",\"sig\":" + sig_v + "}";
  };
  const std::string q = "\"";
  const std::string good = make(q + id + q, q + kPubOne + q, "5", "1", "[]", "\"x\"", q + sig + q);
  ASSERT_TRUE(Event::from_json(good));
  // Unknown members are ignored.
  EXPECT_TRUE(Event::from_json(good.substr(0, good.size() - 1) + ",\"extra\":{\"a\":[1]}}"));

  struct Case {
    std::string text;
    ErrorCode code;
  };
  std::string upper_id = id;
  for (auto& c : upper_id) c = static_cast<char>(std::toupper(c));
  // Syntax faults give InvalidJson: empty text, trailing bytes, a NUL after the object, a
  // duplicate member, invalid UTF-8 and 100-deep nesting. Well-formed JSON with the wrong shape or
  // value gives InvalidEvent: uppercase or short hex, an unaccepted public key, a negative,
  // fractional or quoted created_at, kind 65536 or -1, malformed tags, null content, a short
  // signature and missing members.
  const Case cases[] = {
      {"", ErrorCode::InvalidJson},
      {"[]", ErrorCode::InvalidEvent},
      {good + "x", ErrorCode::InvalidJson},
      {good + std::string("\0hidden", 7), ErrorCode::InvalidJson},  // the whole text is read
      {good.substr(0, good.size() - 1) + ",\"kind\":1}", ErrorCode::InvalidJson},  // duplicate
      {make(q + upper_id + q, q + kPubOne + q, "5", "1", "[]", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id.substr(2) + q, q + kPubOne + q, "5", "1", "[]", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, "\"0000000000000000000000000000000000000000000000000000000000000005\"", "5",
            "1", "[]", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, q + kPubOne + q, "-5", "1", "[]", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, q + kPubOne + q, "5.5", "1", "[]", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, q + kPubOne + q, "\"5\"", "1", "[]", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, q + kPubOne + q, "5", "65536", "[]", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, q + kPubOne + q, "5", "-1", "[]", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, q + kPubOne + q, "5", "1", "[[1]]", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, q + kPubOne + q, "5", "1", "[\"e\"]", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, q + kPubOne + q, "5", "1", "{}", "\"x\"", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, q + kPubOne + q, "5", "1", "[]", "null", q + sig + q), ErrorCode::InvalidEvent},
      {make(q + id + q, q + kPubOne + q, "5", "1", "[]", "\"\xff\"", q + sig + q), ErrorCode::InvalidJson},
      {make(q + id + q, q + kPubOne + q, "5", "1", "[]", "\"x\"", q + sig.substr(1) + q), ErrorCode::InvalidEvent},
      {"{\"id\":\"" + id + "\"}", ErrorCode::InvalidEvent},
      {std::string(100, '[') + std::string(100, ']'), ErrorCode::InvalidJson},
  };
  for (const auto& c : cases) {
    auto r = Event::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text << ": " << r.error().message;
  }
}

TEST(Filter, MembersInByteOrderOfNames) {
  Filter f;
  f.kinds = {9, 40002};
  f.tags['h'] = {"chan"};
  f.tags['e'] = {"a\"b"};
  f.authors = {"ab"};
  f.limit = 50;
  f.until = 200;
  f.since = 100;
  f.search = "caf\xc3\xa9";
  f.extra["before_id"] = "\"ff\"";
  f.extra["limit"] = "1";  // never replaces a standard member
  // Members appear sorted by the bytes of their names, so # tags come before letters. The extra
  // limit is dropped in favour of the standard one, and extra values go in as raw JSON, so \"ff\"
  // appears as a string.
  EXPECT_EQ(f.to_json(),
            "{\"#e\":[\"a\\\"b\"],\"#h\":[\"chan\"],\"authors\":[\"ab\"],\"before_id\":\"ff\","
            "\"kinds\":[9,40002],\"limit\":50,\"search\":\"caf\xc3\xa9\",\"since\":100,\"until\":200}");
  EXPECT_EQ(Filter{}.to_json(), "{}");
}

TEST(AuthEvents, Shapes) {
  auto auth = build_auth_event("wss://relay.example", "chal");
  EXPECT_EQ(auth.kind, 22242);
  EXPECT_EQ(auth.tags, (std::vector<Tag>{Tag{"relay", "wss://relay.example"}, Tag{"challenge", "chal"}}));
  EXPECT_EQ(auth.content, "");
  // The payload tag is omitted when no payload is given, which leaves two tags.
  auto http = build_http_auth_event("https://h/x", "POST", "abcd");
  EXPECT_EQ(http.kind, 27235);
  EXPECT_EQ(http.tags, (std::vector<Tag>{Tag{"u", "https://h/x"}, Tag{"method", "POST"}, Tag{"payload", "abcd"}}));
  EXPECT_EQ(build_http_auth_event("https://h/x", "GET", std::nullopt).tags.size(), 2u);
}
