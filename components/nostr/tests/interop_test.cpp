// Our event library against nostr-tools, run under node as an independent peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/nip19.hpp"
#include "nostr/nip44.hpp"
#include "testsupport/paths.hpp"

using namespace nostr;
using nlohmann::json;

namespace {

// Sends one request to tests/interop/nostr_peer.mjs and returns its answer.
json ask_peer(const json& request) {
  // Each call uses a fresh temporary directory. The request is written to a file and fed to the
  // peer script on standard input, and the script's standard output is parsed as the answer.
  testsupport::TempDir dir;
  const auto input = dir.path() / "request.json";
  std::ofstream(input, std::ios::binary) << request.dump();
  const auto script = testsupport::source_dir() / "tests/interop/nostr_peer.mjs";
  auto result = testsupport::run_command("node '" + script.string() + "' < '" + input.string() + "'");
  EXPECT_EQ(result.status, 0) << result.out;
  // On failure a null JSON value is returned; its size of 0 makes the callers' size assertions
  // fail rather than a parse throwing.
  return result.status == 0 ? json::parse(result.out) : json();
}

class InteropNostrTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the nostr-tools package, every test in the fixture is skipped rather than failed.
    if (!std::filesystem::exists(testsupport::node_modules() / "nostr-tools"))
      GTEST_SKIP() << "tests/node_modules is not installed";
  }
};

std::string control_characters() {
  // Holds all 32 C0 bytes including NUL, then DEL, quote, backslash and slash: 36 characters in
  // all.
  std::string s;
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  s += "\x7f\"\\/";
  return s;
}

// Every shape of tag and content the workspace produces, and then some.
std::vector<UnsignedEvent> varied_events(const PublicKey& other) {
  // Mixes two- to four-byte UTF-8, a combining accent, U+2028 and U+2029, and a byte order mark.
  const std::string unicode =
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9a\x80 e\xcc\x81 \xe2\x80\xa8\xe2\x80\xa9 \xef\xbb\xbf "
      "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7";
  std::vector<UnsignedEvent> out;
  out.push_back({1, {}, ""});
  out.push_back({0, {}, R"({"name":"bot \"one\"","about":"line1\nline2"})"});
  out.push_back({1, {Tag{"t", unicode}}, unicode});
  out.push_back({9, {Tag{"x", control_characters()}}, control_characters()});
  // A long-form kind with an empty d value, a four-value e tag, a value-less t tag, an imeta tag
  // ending in an empty value, and a tag whose name and value are both empty.
  out.push_back({30023,
                 {Tag{"d", ""}, Tag{"e", std::string(64, 'a'), "wss://relay.example", "root"},
                  Tag{"p", other.to_hex()}, Tag{"a", "30023:" + other.to_hex() + ":slug"}, Tag{"t"},
                  Tag{"imeta", "url https://x.example/a.png", "m image/png", "dim 10x10", ""},
                  Tag{"", ""}},
                 "# Title\n\n\tbody with \\ and \"quotes\""});
  // 65535 is the largest kind the parser accepts, and the 65536-byte content exercises size
  // handling.
  out.push_back({65535, {Tag{"h", "0f8fad5b-d9cb-469f-a165-70867728950e"}}, "max kind"});
  out.push_back({24200, {}, std::string(65536, 'z')});
  return out;
}

std::string reencode(const nip19::Entity& entity) {
  // Maps each alternative of the decoded entity to the encoder for that type, so a decode can be
  // compared as text.
  struct Visitor {
    std::string operator()(const PublicKey& k) const { return k.to_npub(); }
    std::string operator()(const SecretKey& k) const { return k.to_nsec(); }
    std::string operator()(const EventId& id) const { return nip19::encode_note(id); }
    std::string operator()(const nip19::EventPointer& p) const { return nip19::encode_nevent(p); }
    std::string operator()(const nip19::ProfilePointer& p) const { return nip19::encode_nprofile(p); }
    std::string operator()(const nip19::AddressPointer& p) const { return nip19::encode_naddr(p); }
  };
  return std::visit(Visitor{}, entity);
}

}  // namespace

TEST_F(InteropNostrTools, PeerVerifiesOurEvents) {
  Keys keys = Keys::generate();
  Keys other = Keys::generate();
  // Events cycle through these three timestamps; the last is larger than a signed 32-bit value.
  const std::int64_t times[] = {0, 1700000000, 4102444800};
  std::vector<Event> events;
  int n = 0;
  for (auto& draft : varied_events(other.public_key()))
    events.push_back(sign_event(draft, keys, times[n++ % 3]));
  // A tampered event must be refused by the peer too.
  Event tampered = events[2];
  tampered.content += ".";
  events.push_back(tampered);

  json request = {{"op", "verify"}, {"events", json::array()}};
  for (const auto& e : events) request["events"].push_back(json::parse(e.to_json()));
  json answer = ask_peer(request);
  ASSERT_EQ(answer.size(), events.size());
  // The loop stops before the appended tampered event, which is checked on its own below.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_TRUE(answer[i]["valid"].get<bool>()) << events[i].to_json().substr(0, 300);
    // The peer's computed id must equal ours, so both sides hash the same serialization.
    EXPECT_EQ(answer[i]["id"], events[i].id_hex());
  }
  EXPECT_FALSE(answer.back()["valid"].get<bool>());
}

TEST_F(InteropNostrTools, WeVerifyPeerEvents) {
  Keys keys = Keys::generate();
  Keys other = Keys::generate();
  json request = {{"op", "sign"}, {"items", json::array()}};
  auto drafts = varied_events(other.public_key());
  for (const auto& d : drafts) {
    json tags = json::array();
    // Tags travel as arrays of their string values.
    for (const auto& t : d.tags) tags.push_back(t.values);
    // The peer signs with our secret key at a fixed time, so the pubkey it reports must be ours.
    request["items"].push_back({{"sk", keys.secret_key().to_secret_hex()},
                                {"created_at", 1700000123},
                                {"kind", d.kind},
                                {"tags", tags},
                                {"content", d.content}});
  }
  json answer = ask_peer(request);
  ASSERT_EQ(answer.size(), drafts.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    auto event = Event::from_json(answer[i].dump());
    ASSERT_TRUE(event) << event.error().message;
    EXPECT_TRUE(event->verify()) << answer[i].dump().substr(0, 300);
    EXPECT_EQ(event->pubkey, keys.public_key());
    EXPECT_EQ(event->tags, drafts[i].tags);
    EXPECT_EQ(event->content, drafts[i].content);
    // Our JSON of their event is their JSON.
    EXPECT_EQ(json::parse(event->to_json()), answer[i]);
  }
}

TEST_F(InteropNostrTools, Nip44PayloadsCrossDecrypt) {
  Keys alice = Keys::generate();
  Keys bob = Keys::generate();
  // Lengths 32 and 33 sit on either side of a padding step, and 65535 is the largest plaintext
  // NIP-44 allows.
  const std::vector<std::string> plaintexts = {
      "a", "hello \xf0\x9f\x91\x8b \xe2\x80\x94 caf\xc3\xa9", control_characters(), std::string(32, 'x'),
      std::string(33, 'y'), std::string(1000, 'q'), std::string(65535, 'm')};

  // Ours to theirs.
  auto ours = nip44::conversation_key(alice.secret_key(), bob.public_key());
  ASSERT_TRUE(ours);
  json request = {{"op", "nip44_decrypt"}, {"items", json::array()}};
  for (const auto& p : plaintexts) {
    // Bob's side decrypts with his secret key and Alice's public key, which works only because
    // both sides derive the same conversation key.
    auto payload = nip44::encrypt(*ours, p);
    ASSERT_TRUE(payload);
    request["items"].push_back({{"sk", bob.secret_key().to_secret_hex()},
                                {"pk", alice.public_key().to_hex()},
                                {"payload", *payload}});
  }
  json answer = ask_peer(request);
  ASSERT_EQ(answer.size(), plaintexts.size());
  for (std::size_t i = 0; i < plaintexts.size(); ++i) EXPECT_EQ(answer[i], plaintexts[i]) << i;

  // Theirs to ours.
  request = {{"op", "nip44_encrypt"}, {"items", json::array()}};
  for (const auto& p : plaintexts)
    request["items"].push_back({{"sk", bob.secret_key().to_secret_hex()},
                                {"pk", alice.public_key().to_hex()},
                                {"plaintext", p}});
  answer = ask_peer(request);
  ASSERT_EQ(answer.size(), plaintexts.size());
  for (std::size_t i = 0; i < plaintexts.size(); ++i) {
    // For the same reason, payloads the peer made from Bob's side decrypt with Alice's
    // conversation key.
    auto plain = nip44::decrypt(*ours, answer[i].get<std::string>());
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, plaintexts[i]);
  }
}

TEST_F(InteropNostrTools, Nip19StringsAgree) {
  Keys keys = Keys::generate();
  const PublicKey pub = keys.public_key();
  EventId id{};
  // A random id, so each run exercises different bytes.
  system_rng().fill(id);
  const std::vector<std::string> relays = {"wss://relay.example", "wss://\xc3\xa9.example/path"};

  struct Item {
    json fields;
    std::string ours;
  };
  // The order matters below. Items 0 to 2 are the plain npub, nsec and note. Item 3 is a full
  // nevent, 4 a bare nevent and 5 an nprofile. Items 6 and 7 are naddr entities, the last with an
  // empty identifier, no relays and kind 0.
  std::vector<Item> items = {
      {{{"type", "npub"}, {"pubkey", pub.to_hex()}}, pub.to_npub()},
      {{{"type", "nsec"}, {"sk", keys.secret_key().to_secret_hex()}}, keys.secret_key().to_nsec()},
      {{{"type", "note"}, {"id", to_hex(id)}}, nip19::encode_note(id)},
      {{{"type", "nevent"}, {"id", to_hex(id)}, {"relays", relays}, {"author", pub.to_hex()}, {"kind", 30023}},
       nip19::encode_nevent({id, relays, pub, 30023})},
      {{{"type", "nevent"}, {"id", to_hex(id)}, {"relays", json::array()}},
       nip19::encode_nevent({id, {}, std::nullopt, std::nullopt})},
      {{{"type", "nprofile"}, {"pubkey", pub.to_hex()}, {"relays", relays}},
       nip19::encode_nprofile({pub, relays})},
      {{{"type", "naddr"}, {"identifier", "slug \xf0\x9f\x93\x9d"}, {"pubkey", pub.to_hex()}, {"kind", 30617},
        {"relays", relays}},
       nip19::encode_naddr({"slug \xf0\x9f\x93\x9d", pub, 30617, relays})},
      {{{"type", "naddr"}, {"identifier", ""}, {"pubkey", pub.to_hex()}, {"kind", 0}, {"relays", json::array()}},
       nip19::encode_naddr({"", pub, 0, {}})},
  };

  json encode_request = {{"op", "nip19_encode"}, {"items", json::array()}};
  json decode_request = {{"op", "nip19_decode"}, {"items", json::array()}};
  for (const auto& item : items) {
    encode_request["items"].push_back(item.fields);
    decode_request["items"].push_back(item.ours);
  }
  // The peer encodes our fields and, in a separate call, decodes our strings.
  json theirs = ask_peer(encode_request);
  json decoded = ask_peer(decode_request);
  ASSERT_EQ(theirs.size(), items.size());
  ASSERT_EQ(decoded.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Our strings must decode on the peer side to the same entity type.
    EXPECT_EQ(decoded[i]["type"], items[i].fields["type"]) << decoded[i];
    // Our decoder reads their string as the same entity: re-encoded by us it
    // is our string. (The peer writes TLV entries in reverse type order, we
    // write them in type order, as the format's own example does; both are
    // valid, so only plain entities must match character for character.)
    auto read = nip19::decode(theirs[i].get<std::string>());
    ASSERT_TRUE(read) << theirs[i];
    EXPECT_EQ(reencode(*read), items[i].ours) << items[i].fields;
    if (i < 3) {
      EXPECT_EQ(theirs[i], items[i].ours);
    }
  }
  // Field by field for the TLV entities the peer decoded.
  EXPECT_EQ(decoded[3]["data"]["id"], to_hex(id));
  EXPECT_EQ(decoded[3]["data"]["relays"], relays);
  EXPECT_EQ(decoded[3]["data"]["author"], pub.to_hex());
  EXPECT_EQ(decoded[3]["data"]["kind"], 30023);
  EXPECT_EQ(decoded[6]["data"]["identifier"], "slug \xf0\x9f\x93\x9d");
  EXPECT_EQ(decoded[6]["data"]["kind"], 30617);
  EXPECT_EQ(decoded[1]["data"], keys.secret_key().to_secret_hex());
}
