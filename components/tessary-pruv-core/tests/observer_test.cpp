/*
 * Tests the encrypted observer channel. encrypt_observer_payload serialises a JSON value compactly
 * and NIP-44 encrypts it from the agent key to the owner public key. decrypt_observer_payload
 * reverses this from a signed event. build_agent_observer_frame assembles a kind-24200 event with
 * p, agent and frame tags. content_looks_like_nip44 is a length-only check, exercised both on
 * decryption and in the frame builder. Failures return ObserverPayloadError with a kind
 * (PlaintextTooLarge, Json, Nip44) and a prefixed message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nostr/event.hpp"
#include "nostr/nip44.hpp"
#include "tessary_pruv_core/observer.hpp"

using namespace tessary_pruv_core::observer;
using nlohmann::json;

namespace {

// Wraps ciphertext in a tagless event signed by the sender at a fixed timestamp; decryption takes
// only the owner keys and this event, so the signer must be the agent that encrypted.
nostr::Event frame_from(const nostr::Keys& sender, std::string content) {
  return nostr::sign_event(nostr::UnsignedEvent{24200, {}, std::move(content)}, sender, 1700000000);
}

// A JSON string value whose compact form is exactly `size` bytes.
json string_of_json_size(std::size_t size) { return json(std::string(size - 2, 'x')); }

}  // namespace

TEST(Observer, RoundTripOfAnyJsonValue) {
  auto agent = nostr::Keys::generate();
  auto owner = nostr::Keys::generate();
  // Objects, booleans, arrays containing null and bare strings all round-trip, including a
  // two-byte UTF-8 character, so the payload need not be an object.
  for (const json& payload : {json{{"kind", "activity"}, {"text", "caf\xc3\xa9"}, {"n", 3}}, json(true),
                              json::array({1, "two", nullptr}), json("x")}) {
    auto content = encrypt_observer_payload(agent, owner.public_key(), payload);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_TRUE(content_looks_like_nip44(content->size()));
    auto back = decrypt_observer_payload(owner, frame_from(agent, *content));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, payload);
  }
}

TEST(Observer, OrderedPayloadKeepsItsMemberOrder) {
  auto agent = nostr::Keys::generate();
  auto owner = nostr::Keys::generate();
  // ordered_json is accepted as well, and the plaintext keeps insertion order z then a rather than
  // sorted keys; decrypting directly with the owner-side conversation key exposes the exact
  // compact bytes.
  nlohmann::ordered_json payload;
  payload["z"] = 1;
  payload["a"] = 2;
  auto content = encrypt_observer_payload(agent, owner.public_key(), payload).value();
  auto key = nostr::nip44::conversation_key(owner.secret_key(), agent.public_key()).value();
  EXPECT_EQ(nostr::nip44::decrypt(key, content).value(), R"({"z":1,"a":2})");
}

TEST(Observer, PlaintextLimit) {
  auto agent = nostr::Keys::generate();
  auto owner = nostr::Keys::generate();
  // 65535 bytes is the largest NIP-44 v2 plaintext: it pads to 65536 and, with the 2-byte length
  // prefix, version byte, 32-byte nonce and 32-byte MAC, makes 65603 bytes, or 87472 base64
  // characters.
  auto fits = encrypt_observer_payload(agent, owner.public_key(), string_of_json_size(65535));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), MAX_NIP44_PAYLOAD_LEN);
  // One byte over is refused before encryption, and the message carries the byte count.
  auto over = encrypt_observer_payload(agent, owner.public_key(), string_of_json_size(65536));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ObserverPayloadError::Kind::PlaintextTooLarge);
  EXPECT_EQ(over.error().message(), "observer plaintext exceeds 65535 bytes (got 65536)");
}

TEST(Observer, UnwritablePayloadIsAJsonError) {
  auto agent = nostr::Keys::generate();
  // A lone 0xff byte is not UTF-8, so serialising the JSON string fails, and this is reported as a
  // Json error result.
  auto r = encrypt_observer_payload(agent, agent.public_key(), json(std::string("\xff")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ObserverPayloadError::Kind::Json);
}

TEST(Observer, LengthTest) {
  // The bounds are inclusive, 132 to 87472 characters; 132 is the base64 length of the 32-byte
  // minimum padding plus 67 bytes of framing, 99 bytes in all.
  EXPECT_FALSE(content_looks_like_nip44(0));
  EXPECT_FALSE(content_looks_like_nip44(131));
  EXPECT_TRUE(content_looks_like_nip44(132));
  EXPECT_TRUE(content_looks_like_nip44(87472));
  EXPECT_FALSE(content_looks_like_nip44(87473));
  // The shortest real payload is exactly the lower bound.
  auto agent = nostr::Keys::generate();
  // json(1) serialises to one byte, which still pads to the 32-byte minimum.
  EXPECT_EQ(encrypt_observer_payload(agent, agent.public_key(), json(1)).value().size(), 132u);
}

TEST(Observer, DecryptRefusals) {
  auto agent = nostr::Keys::generate();
  auto owner = nostr::Keys::generate();
  // 131 characters fail the length check before any decoding or decryption.
  auto short_content = decrypt_observer_payload(owner, frame_from(agent, std::string(131, 'A')));
  ASSERT_FALSE(short_content);
  EXPECT_EQ(short_content.error().message(), "invalid NIP-44 ciphertext length: 131");

  auto content = encrypt_observer_payload(agent, owner.public_key(), json{{"a", 1}}).value();
  auto stranger = nostr::Keys::generate();
  // A third party derives a different conversation key, so decryption fails and is classed as
  // Nip44.
  auto wrong = decrypt_observer_payload(stranger, frame_from(agent, content));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ObserverPayloadError::Kind::Nip44);
  EXPECT_TRUE(wrong.error().message().starts_with("NIP-44 error: "));

  // Well-encrypted bytes that are not UTF-8, or not JSON.
  auto key = nostr::nip44::conversation_key(agent.secret_key(), owner.public_key()).value();
  // The inner bytes are an invalid UTF-8 sequence, which is rejected as Nip44, while decodable
  // text that is not JSON is a Json error.
  auto not_utf8 = decrypt_observer_payload(owner, frame_from(agent, nostr::nip44::encrypt(key, "\"\xc3\x28\"").value()));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), ObserverPayloadError::Kind::Nip44);
  auto not_json = decrypt_observer_payload(owner, frame_from(agent, nostr::nip44::encrypt(key, "{oops").value()));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), ObserverPayloadError::Kind::Json);
  EXPECT_TRUE(not_json.error().message().starts_with("JSON error: "));
}

TEST(ObserverFrame, Builder) {
  auto agent = nostr::Keys::generate();
  auto owner = nostr::Keys::generate();
  const std::string content = encrypt_observer_payload(agent, owner.public_key(), json{{"x", 1}}).value();
  std::string upper = owner.public_key().to_hex();
  // Uppercasing the recipient hex shows the builder accepts either case and writes the p tag in
  // lowercase.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto frame = build_agent_observer_frame(upper, agent.public_key().to_hex(), "telemetry", content);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->kind, 24200);
  EXPECT_EQ(frame->content, content);
  ASSERT_EQ(frame->tags.size(), 3u);
  EXPECT_EQ(frame->tags[0], (nostr::Tag{"p", owner.public_key().to_hex()}));
  EXPECT_EQ(frame->tags[1], (nostr::Tag{"agent", agent.public_key().to_hex()}));
  EXPECT_EQ(frame->tags[2], (nostr::Tag{"frame", "telemetry"}));
  EXPECT_TRUE(build_agent_observer_frame(upper, agent.public_key().to_hex(), "control", content));

  // The frame type is case-sensitive, content outside 132 to 87472 characters is rejected by
  // length alone, and both pubkeys must be 64 hex characters.
  struct Case {
    std::string recipient, agent, type, content, message;
  } cases[] = {
      {upper, agent.public_key().to_hex(), "Telemetry", content,
       "invalid input: observer frame must be \"telemetry\" or \"control\""},
      {upper, agent.public_key().to_hex(), "control", std::string(131, 'A'),
       "invalid input: observer frame content must be NIP-44 v2 ciphertext"},
      {upper, agent.public_key().to_hex(), "control", std::string(87473, 'A'),
       "invalid input: observer frame content must be NIP-44 v2 ciphertext"},
      {"abc", agent.public_key().to_hex(), "control", content,
       "invalid input: recipient_pubkey must be a 64-character hex pubkey"},
      {upper, "zz", "control", content, "invalid input: agent_pubkey must be a 64-character hex pubkey"},
  };
  for (const auto& c : cases) {
    auto r = build_agent_observer_frame(c.recipient, c.agent, c.type, c.content);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Observer, ErrorTexts) {
  EXPECT_EQ(ObserverPayloadError::invalid_payload_field("turn.costUsd").message(),
            "invalid payload field: turn.costUsd");
  EXPECT_EQ(ObserverPayloadError::json("bad").message(), "JSON error: bad");
  EXPECT_EQ(ObserverPayloadError::nip44("mac").message(), "NIP-44 error: mac");
}
