/*
 * Tests NIP-19 bech32 entities: decode turns text into a variant holding a PublicKey, SecretKey,
 * EventId, ProfilePointer, EventPointer or AddressPointer. Each encode_* function must produce
 * text that decode reads back unchanged. Published examples pin exact strings, and round trips
 * cover optional TLV fields and non-ASCII relay and identifier bytes. The strict cases list text
 * that must be refused, and the nostr: URI helpers accept only the lower-case scheme and refuse an
 * nsec.
 */
#include <gtest/gtest.h>

#include "nostr/hex.hpp"
#include "nostr/nip19.hpp"

using namespace nostr;
using namespace nostr::nip19;

namespace {
// kPub and kNpub are one key in hex and npub form, as the first test checks.
const char* kPub = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
const char* kNpub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";

EventId id_of(std::string_view hex) {
  EventId id{};
  EXPECT_TRUE(from_hex_into(hex, id));
  return id;
}
}  // namespace

TEST(Nip19, PublishedExamples) {
  auto npub = decode(kNpub);
  ASSERT_TRUE(npub);
  EXPECT_EQ(std::get<PublicKey>(*npub).to_hex(), kPub);

  auto nsec = decode("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
  ASSERT_TRUE(nsec);
  EXPECT_EQ(std::get<SecretKey>(*nsec).to_secret_hex(),
            "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa");

  const char* nprofile =
      "nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpp4mhxue69uhhytnc9e3k7mgpz4mh"
      "xue69uhkg6nzv9ejuumpv34kytnrdaksjlyr9p";
  auto profile = decode(nprofile);
  ASSERT_TRUE(profile) << profile.error().message;
  const auto& p = std::get<ProfilePointer>(*profile);
  EXPECT_EQ(p.pubkey.to_hex(), "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d");
  EXPECT_EQ(p.relays, (std::vector<std::string>{"wss://r.x.com", "wss://djbas.sadkb.com"}));
  // Re-encoding must reproduce the published text exactly, so relay order and entry layout are
  // kept.
  EXPECT_EQ(encode_nprofile(p), nprofile);
}

TEST(Nip19, TlvEntitiesRoundTrip) {
  auto author = *PublicKey::from_hex(kPub);
  EventId id = id_of("46d731680add2990efe1cc619dc9b8014feeb23261ab9dee50e9d11814de5a2b");

  auto note = decode(encode_note(id));
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<EventId>(*note), id);

  // A relay holds raw UTF-8 bytes, and author and kind are set, so every optional TLV entry is
  // written and read back.
  EventPointer full{id, {"wss://a.example", "wss://b.example/\xc3\xa9"}, author, 30023};
  auto ev = decode(encode_nevent(full));
  ASSERT_TRUE(ev);
  const auto& e = std::get<EventPointer>(*ev);
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.relays, full.relays);
  EXPECT_EQ(e.author, author);
  EXPECT_EQ(e.kind, 30023u);

  // With the optional fields absent, the decoded pointer must have no relays, author or kind
  // rather than default values.
  EventPointer bare{id, {}, std::nullopt, std::nullopt};
  auto bare_decoded = decode(encode_nevent(bare));
  ASSERT_TRUE(bare_decoded);
  const auto& b = std::get<EventPointer>(*bare_decoded);
  EXPECT_TRUE(b.relays.empty());
  EXPECT_FALSE(b.author);
  EXPECT_FALSE(b.kind);

  // Both an empty identifier and one holding a four-byte UTF-8 character must round trip.
  for (const std::string& identifier : {std::string(""), std::string("my-article \xf0\x9f\x93\x9d")}) {
    AddressPointer addr{identifier, author, 30617, {"wss://relay"}};
    auto a = decode(encode_naddr(addr));
    ASSERT_TRUE(a);
    const auto& got = std::get<AddressPointer>(*a);
    EXPECT_EQ(got.identifier, identifier);
    EXPECT_EQ(got.pubkey, author);
    EXPECT_EQ(got.kind, 30617u);
    EXPECT_EQ(got.relays, addr.relays);
  }

  // Upper-case text is the same entity.
  std::string upper = kNpub;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto upper_decoded = decode(upper);
  ASSERT_TRUE(upper_decoded);
  EXPECT_EQ(std::get<PublicKey>(*upper_decoded).to_hex(), kPub);
}

TEST(Nip19, UnknownTlvEntriesAreSkipped) {
  auto author = *PublicKey::from_hex(kPub);
  // TLV bytes are laid out as type, length, value. An entry of type 9 with two bytes comes first,
  // then entry 0 with the 32 author bytes. decode must skip the unknown entry and still find the
  // key.
  std::vector<std::uint8_t> tlv = {9, 2, 0xaa, 0xbb, 0, 32};
  tlv.insert(tlv.end(), author.bytes().begin(), author.bytes().end());
  auto p = decode(bech32_encode("nprofile", tlv));
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<ProfilePointer>(*p).pubkey, author);
}

TEST(Nip19, StrictDecoding) {
  std::string mixed = kNpub;
  // Index 6 is a data character after the npub1 prefix. Upper-casing it makes the text mixed case,
  // which must be refused.
  mixed[6] = 'E';
  std::string wrong_checksum = kNpub;
  // Swaps the last character for a different one, breaking the checksum.
  wrong_checksum.back() = wrong_checksum.back() == 'q' ? 'p' : 'q';
  auto id = id_of("46d731680add2990efe1cc619dc9b8014feeb23261ab9dee50e9d11814de5a2b");
  std::vector<std::uint8_t> short_author = {0, 32};
  short_author.insert(short_author.end(), id.begin(), id.end());
  std::vector<std::uint8_t> bad_author = short_author;
  // Appends entry 2 with three bytes, an author too short to be a key.
  bad_author.insert(bad_author.end(), {2, 3, 1, 2, 3});
  const std::uint8_t thirty_one[31] = {};

  // Besides the marked cases, this list covers empty text, a missing separator, an empty prefix,
  // one extra trailing character, a space inside the text and a 5000-character data part.
  const std::string cases[] = {
      "",
      "npub",
      // Valid checksum over non-zero padding bits.
      "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8pl6x5k6",
      "1qqqqqqqq",
      mixed,
      wrong_checksum,
      std::string(kNpub) + "q",
      "npub1 0elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg",
      std::string("npub1") + std::string(5000, 'q'),
      bech32_encode("nfoo", id),                                    // unknown prefix
      bech32_encode("npub", thirty_one),                            // wrong length
      bech32_encode("note", thirty_one),
      bech32_encode("nevent", std::vector<std::uint8_t>{1, 3, 'a', 'b', 'c'}),  // no entry 0
      bech32_encode("nevent", std::vector<std::uint8_t>{0, 40, 1}),  // value past the end
      bech32_encode("nevent", bad_author),                          // author not 32 bytes
      bech32_encode("naddr", std::vector<std::uint8_t>{0, 1, 'x'}),  // no author or kind
  };
  for (const auto& text : cases) {
    auto r = decode(text);
    EXPECT_FALSE(r) << text;
  }
  // bech32_decode alone returns the prefix and the raw bytes without entity checks. For this npub,
  // those bytes are the key.
  auto data = bech32_decode(kNpub);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->hrp, "npub");
  EXPECT_EQ(to_hex(data->data), kPub);
}

TEST(Nip19, UriForms) {
  auto uri = to_uri(kNpub);
  EXPECT_EQ(uri, std::string("nostr:") + kNpub);
  auto entity = decode_uri(uri);
  ASSERT_TRUE(entity);
  EXPECT_EQ(std::get<PublicKey>(*entity).to_hex(), kPub);
  // decode_uri requires the scheme, so bare text, an nsec inside a URI and an upper-case scheme
  // are all refused.
  EXPECT_FALSE(decode_uri(kNpub));
  EXPECT_FALSE(decode_uri("nostr:nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5"));
  EXPECT_FALSE(decode_uri("NOSTR:" + std::string(kNpub)));
}
