/*
 * Unit tests for relay frame parsing, the client's error texts and the auth event builder. A
 * helper flattens each parse result to one string, so a table of frames and expected texts drives
 * most checks. Frames that must fail as JSON, a freshly signed event, and auth events with and
 * without an attestation tag are checked separately.
 */
#include <gtest/gtest.h>

#include "tessary_pruv_ws_client/connection.hpp"
#include "tessary_pruv_ws_client/message.hpp"

namespace tessary_pruv_ws_client {
namespace {

using error::WsClientError;
using namespace message;

// Errors render as ERR plus display(). Optional messages sit in brackets so that an empty one
// stays visible in the expected text.
std::string describe(std::string_view frame) {
  auto m = parse_relay_message(frame);
  if (!m) return "ERR " + m.error().display();
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, OkMsg>)
          return "OK " + v.event_id + " " + (v.accepted ? "true" : "false") + " [" + v.message + "]";
        else if constexpr (std::is_same_v<T, EoseMsg>)
          return "EOSE " + v.subscription_id;
        else if constexpr (std::is_same_v<T, ClosedMsg>)
          return "CLOSED " + v.subscription_id + " [" + v.message + "]";
        else if constexpr (std::is_same_v<T, NoticeMsg>)
          return "NOTICE [" + v.message + "]";
        else if constexpr (std::is_same_v<T, AuthMsg>)
          return "AUTH " + v.challenge;
        else
          return "EVENT " + v.subscription_id + " " + v.event.id_hex();
      },
      *m);
}

TEST(WsMessage, ParsesRelayMessages) {
  // Each frame maps to the text describe() should give. A non-boolean third OK element reads as
  // not accepted, and a non-string message reads as empty. Shape errors quote the whole frame.
  // Type names compare case-sensitively, so lowercase ok is an unknown type, reported by name
  // only.
  struct Case {
    std::string frame, expected;
  } cases[] = {
      {R"(["OK","ab",true,"fine"])", "OK ab true [fine]"},
      {R"(["OK","ab"])", "OK ab false []"},
      {R"(["OK","ab","yes",7])", "OK ab false []"},
      {R"(["OK","ab",false,"blocked: no","extra"])", "OK ab false [blocked: no]"},
      {R"(["EOSE","s1"])", "EOSE s1"},
      {R"(["CLOSED","s1"])", "CLOSED s1 []"},
      {R"(["CLOSED","s1","auth-required: x"])", "CLOSED s1 [auth-required: x]"},
      {R"(["NOTICE"])", "NOTICE []"},
      {R"(["NOTICE",5])", "NOTICE []"},
      {R"(["NOTICE","hello"])", "NOTICE [hello]"},
      {R"(["AUTH","c1"])", "AUTH c1"},
      {R"(["OK",1,true])", R"(ERR Unexpected relay message: ["OK",1,true])"},
      {R"(["EOSE"])", R"(ERR Unexpected relay message: ["EOSE"])"},
      {R"(["AUTH",{}])", R"(ERR Unexpected relay message: ["AUTH",{}])"},
      {R"(["EVENT","s"])", R"(ERR Unexpected relay message: ["EVENT","s"])"},
      {R"(["CLOSED"])", R"(ERR Unexpected relay message: ["CLOSED"])"},
      {R"([])", "ERR Unexpected relay message: []"},
      {R"([1,"x"])", R"(ERR Unexpected relay message: [1,"x"])"},
      {R"(["PING"])", "ERR Unexpected relay message: unknown message type: PING"},
      {R"(["ok","ab",true])", "ERR Unexpected relay message: unknown message type: ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.frame), c.expected) << c.frame;
  // Each of these fails at the JSON level: invalid text, an object, a bare string, and an EVENT
  // whose payload is not a valid event.
  for (auto bad : {"not json", "{\"a\":1}", "\"OK\"", R"(["EVENT","s",{"id":"x"}])"}) {
    auto m = parse_relay_message(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().kind(), WsClientError::Kind::Json) << bad;
    EXPECT_TRUE(m.error().display().starts_with("JSON error: ")) << bad;
  }
  auto keys = nostr::Keys::generate();
  auto event = nostr::sign_event(nostr::UnsignedEvent{1, {}, "hi"}, keys, 1700000000);
  // A real signed event survives the round trip through its JSON and comes back with the same id.
  EXPECT_EQ(describe(R"(["EVENT","sub",)" + event.to_json() + "]"), "EVENT sub " + event.id_hex());
}

TEST(WsMessage, ErrorTexts) {
  EXPECT_EQ(WsClientError::timeout().display(), "Timeout waiting for relay message");
  EXPECT_EQ(WsClientError::connection_closed().display(), "Connection closed unexpectedly");
  EXPECT_EQ(WsClientError::no_auth_challenge().display(), "No AUTH challenge received from relay");
  EXPECT_EQ(WsClientError::auth_failed("x").display(), "Authentication failed: x");
  EXPECT_EQ(WsClientError::builder("x").display(), "Nostr event builder error: x");
  EXPECT_EQ(WsClientError::url_parse("x").display(), "URL parse error: x");
  EXPECT_EQ(WsClientError::websocket("x").display(), "WebSocket error: x");
}

TEST(WsAuthEvent, TagsAndRelayForm) {
  auto keys = nostr::Keys::generate();
  auto plain = connection::build_auth_event("chal", "ws://127.0.0.1:7000", keys, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, 22242);
  EXPECT_EQ(plain->content, "");
  EXPECT_TRUE(plain->verify());
  // Without an attestation the tags are exactly challenge then relay, in that order.
  EXPECT_EQ(plain->tags, (std::vector<nostr::Tag>{{"challenge", "chal"}, {"relay", "ws://127.0.0.1:7000"}}));

  const nostr::Tag attestation{"auth", std::string(64, 'b'), "kind=20001", std::string(128, 'c')};
  auto with_tag = connection::build_auth_event("c", "wss://Relay.Example:443/", keys, attestation);
  ASSERT_TRUE(with_tag);
  ASSERT_EQ(with_tag->tags.size(), 3u);
  // The relay tag carries the normalized URL, with a lowercase host and the default wss port
  // dropped. The attestation is appended as the last tag.
  EXPECT_EQ(with_tag->tags[1], (nostr::Tag{"relay", "wss://relay.example/"}));
  EXPECT_EQ(with_tag->tags.back(), attestation);

  struct Bad {
    std::string url, message;
  } bad[] = {
      {"http://relay.example", "URL parse error: Unsupported scheme"},
      {"ws://relay.example/x://y", "URL parse error: Multiple scheme separators"},
  };
  for (const auto& b : bad) {
    auto r = connection::build_auth_event("c", b.url, keys, std::nullopt);
    ASSERT_FALSE(r) << b.url;
    EXPECT_EQ(r.error().display(), b.message);
  }
  // Text that is no URL at all fails with the UrlParse kind; the cases above check the display
  // texts instead.
  auto unparsable = connection::build_auth_event("c", "not a url", keys, std::nullopt);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), WsClientError::Kind::UrlParse);
}

}  // namespace
}  // namespace tessary_pruv_ws_client
