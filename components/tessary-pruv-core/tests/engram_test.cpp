/*
 * Tests engram rules: slug validation and normalization, a Body's JSON form and what reading
 * refuses, monotonic_created_at, the d tag both parties derive, and signed events from build_event
 * checked by validate_and_decrypt. The event tests build a good event, then change its kind,
 * signer, tags or content and re-sign it with resign, so that only the changed detail can cause a
 * refusal. Error messages are compared as exact text, so the order of checks in the library is
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <limits>

#include "nostr/event.hpp"
#include "nostr/nip44.hpp"
#include "tessary_pruv_core/engram.hpp"

using namespace tessary_pruv_core::engram;

namespace {

// Fresh agent and owner keys for one test.
struct Pair {
  nostr::Keys agent = nostr::Keys::generate();
  nostr::Keys owner = nostr::Keys::generate();
};

// Maps a validation result to "ok" or its error message so each case compares as one string.
std::string slug_error(std::string_view slug) {
  auto r = validate_slug(slug);
  return r ? std::string("ok") : r.error().message();
}

// Re-signs an event after its fields were changed.
nostr::Event resign(nostr::Event e, const nostr::Keys& keys) {
  // Kind, tags and content are copied and created_at is kept, while sign_event recomputes the id
  // and signature. allow_self_tag is set because the envelope test re-signs with the owner's keys
  // while the p tag names the owner.
  nostr::UnsignedEvent draft{e.kind, e.tags, e.content};
  draft.allow_self_tag = true;
  return nostr::sign_event(draft, keys, e.created_at);
}

}  // namespace

// A slug is exactly core, or mem/ followed by one or more /-separated segments, each 1 to 64
// bytes, starting with [a-z0-9] and continuing with [a-z0-9_-]. Segments are numbered from 1 after
// mem/. The whole slug may be at most 255 bytes, and that length is checked first, so 256 bytes of
// upper case report the length rather than the case.
TEST(EngramSlug, Rules) {
  const std::string seg64(64, 'a');
  struct Case {
    std::string slug;
    std::string expected;
  } cases[] = {
      {"core", "ok"},
      {"mem/a", "ok"},
      {"mem/a/b", "ok"},
      {"mem/0_x-y/z9", "ok"},
      {"mem/" + seg64, "ok"},
      {"Core", "invalid slug: expected `core` or `mem/\xe2\x80\xa6`, got \"Core\""},
      {"mem", "invalid slug: expected `core` or `mem/\xe2\x80\xa6`, got \"mem\""},
      {"notes", "invalid slug: expected `core` or `mem/\xe2\x80\xa6`, got \"notes\""},
      {"mem/", "invalid slug: empty after `mem/`"},
      {"mem/a//b", "invalid slug: segment 2 (\"\"): empty"},
      {"mem/a/", "invalid slug: segment 2 (\"\"): empty"},
      {"mem/" + seg64 + "a", "invalid slug: segment 1 (\"" + seg64 + "a\"): longer than 64 bytes"},
      {"mem/Notes", "invalid slug: segment 1 (\"Notes\"): first byte must be [a-z0-9]"},
      {"mem/_x", "invalid slug: segment 1 (\"_x\"): first byte must be [a-z0-9]"},
      {"mem/ok/aB", "invalid slug: segment 2 (\"aB\"): only [a-z0-9_-] allowed after the first byte"},
      {"mem/a.b", "invalid slug: segment 1 (\"a.b\"): only [a-z0-9_-] allowed after the first byte"},
      // Length is checked before any segment.
      {"mem/" + std::string(252, 'A'), "invalid slug: length 256 exceeds 255"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_error(c.slug), c.expected) << c.slug;
  // 4 + 64 + 1 + 64 + 1 + 64 + 1 + 56 = 255 bytes, the longest slug that is accepted.
  EXPECT_EQ(slug_error("mem/" + std::string(64, 'a') + "/" + std::string(64, 'b') + "/" + std::string(64, 'c') +
                       "/" + std::string(56, 'd')),
            "ok");  // exactly 255 bytes
}

TEST(EngramSlug, Normalize) {
  // normalize_slug adds mem/ to a name without it and then validates the result. Only lower-case
  // core is kept as it is, so Core becomes mem/Core and fails on its first segment.
  EXPECT_EQ(normalize_slug("notes").value(), "mem/notes");
  EXPECT_EQ(normalize_slug("core").value(), "core");
  EXPECT_EQ(normalize_slug("mem/a/b").value(), "mem/a/b");
  auto bad = normalize_slug("mem/Notes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EngramError::Kind::InvalidSlug);
  EXPECT_EQ(bad.error().message(), "invalid slug: segment 1 (\"Notes\"): first byte must be [a-z0-9]");
  EXPECT_EQ(normalize_slug("Core").error().message(),
            "invalid slug: segment 1 (\"Core\"): first byte must be [a-z0-9]");
}

TEST(EngramBody, JsonForms) {
  // An absent memory value is written as null, not left out, and core bodies carry profile instead
  // of value.
  EXPECT_EQ(Body::memory("mem/plan", std::nullopt).to_json_bytes(), R"({"slug":"mem/plan","value":null})");
  EXPECT_EQ(Body::core("I am \"bot\"\n").to_json_bytes(), R"({"slug":"core","profile":"I am \"bot\"\n"})");
  EXPECT_EQ(Body::memory("mem/x", std::string("\x01\b\f\r\t\\/caf\xc3\xa9")).to_json_bytes(),
            "{\"slug\":\"mem/x\",\"value\":\"\\u0001\\b\\f\\r\\t\\\\/caf\xc3\xa9\"}");
  // Every form reads back equal, including one holding 0x1f and 0x7f bytes.
  for (const auto& body : {Body::core("p"), Body::memory("mem/a", "v"), Body::memory("mem/a", std::nullopt),
                           Body::memory("mem/a", std::string("\x1f\x7f"))}) {
    auto back = Body::from_json_bytes(body.to_json_bytes());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, body);
  }
}

TEST(EngramBody, ReadingRefusals) {
  struct Case {
    std::string json;
    std::string prefix;
  } cases[] = {
      {"{", "invalid body: invalid JSON body: "},
      {R"({"slug":"core","profile":"x"} x)", "invalid body: trailing data after JSON body: "},
      {R"({"slug":"core","profile":"x"})" + std::string("\0x", 2), "invalid body: invalid JSON body: NUL byte"},
      {"[1]", "invalid body: top-level not an object"},
      {"{}", "invalid body: missing `slug`"},
      {R"({"slug":1})", "invalid body: `slug` is not a string"},
      {R"({"slug":"mem/A"})", "invalid slug: segment 1"},
      {R"({"slug":"core"})", "invalid body: core missing `profile`"},
      {R"({"slug":"core","profile":null})", "invalid body: `profile` is not a string"},
      {R"({"slug":"mem/a"})", "invalid body: memory missing `value`"},
      {R"({"slug":"mem/a","value":3})", "invalid body: `value` is not a string"},
  };
  // Only message prefixes are compared, because parser detail follows them. A bad slug is reported
  // as a slug error before profile or value is looked at.
  for (const auto& c : cases) {
    auto r = Body::from_json_bytes(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.json << " -> " << r.error().message();
  }
  // White space around the value and unknown members are fine.
  auto ok = Body::from_json_bytes(" {\"extra\":[1],\"slug\":\"mem/a\",\"value\":\"v\"} \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Body::memory("mem/a", "v"));
}

TEST(Engram, MonotonicCreatedAt) {
  // Returns the proposed time when there is no previous time or the previous time is earlier, and
  // otherwise previous + 1, so (100, 200) gives 201. At the int64 maximum it stays at the maximum
  // instead of overflowing.
  EXPECT_EQ(monotonic_created_at(100, std::nullopt), 100);
  EXPECT_EQ(monotonic_created_at(100, 100), 101);
  EXPECT_EQ(monotonic_created_at(100, 50), 100);
  EXPECT_EQ(monotonic_created_at(100, 200), 201);
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(monotonic_created_at(100, max), max);
}

TEST(Engram, DTagIsSharedByAgentAndOwner) {
  Pair k;
  // The conversation key is symmetric: agent secret with owner public equals owner secret with
  // agent public, and both equal the NIP-44 conversation key.
  auto a = conversation_key(k.agent.secret_key(), k.owner.public_key()).value();
  auto o = conversation_key(k.owner.secret_key(), k.agent.public_key()).value();
  EXPECT_EQ(a, o);
  EXPECT_EQ(a, nostr::nip44::conversation_key(k.agent.secret_key(), k.owner.public_key()).value());
  // As a result, both parties derive the same d tag for a slug, different slugs give different
  // tags, and each tag is 64 characters long.
  EXPECT_EQ(d_tag(a, "mem/plan"), d_tag(o, "mem/plan"));
  EXPECT_NE(d_tag(a, "mem/plan"), d_tag(a, "mem/plan2"));
  EXPECT_EQ(d_tag(a, "core").size(), 64u);
}

TEST(Engram, BuildAndReadBack) {
  Pair k;
  const auto body = Body::memory("mem/plan", std::string("ship it \xf0\x9f\x9a\x80"));
  auto event = build_event(k.agent, k.owner.public_key(), body, 1700000000);
  ASSERT_TRUE(event) << event.error().message();
  // build_event keeps the given created_at, signs with the agent's key, and puts the d tag first
  // and the owner's p tag second.
  EXPECT_EQ(event->kind, 30174);
  EXPECT_EQ(event->created_at, 1700000000);
  EXPECT_EQ(event->pubkey, k.agent.public_key());
  ASSERT_EQ(event->tags.size(), 2u);
  auto key = conversation_key(k.agent.secret_key(), k.owner.public_key()).value();
  EXPECT_EQ(event->tags[0], (nostr::Tag{"d", d_tag(key, "mem/plan")}));
  EXPECT_EQ(event->tags[1], (nostr::Tag{"p", k.owner.public_key().to_hex()}));
  EXPECT_TRUE(event->verify());

  // Both parties can read it.
  auto by_agent = validate_and_decrypt(*event, k.agent.public_key(), k.owner.public_key(), k.agent.secret_key(),
                                       k.owner.public_key());
  ASSERT_TRUE(by_agent) << by_agent.error().message();
  EXPECT_EQ(*by_agent, body);
  auto by_owner = validate_and_decrypt(*event, k.agent.public_key(), k.owner.public_key(), k.owner.secret_key(),
                                       k.agent.public_key());
  ASSERT_TRUE(by_owner);
  EXPECT_EQ(*by_owner, body);

  // A stranger cannot.
  auto stranger = nostr::Keys::generate();
  auto other = validate_and_decrypt(*event, k.agent.public_key(), k.owner.public_key(), stranger.secret_key(),
                                    k.agent.public_key());
  ASSERT_FALSE(other);
  // A stranger's secret gives a different conversation key, and the envelope still passes, so the
  // failure is reported as decrypt failed.
  EXPECT_EQ(other.error().message(), "decrypt failed");
}

TEST(Engram, AgentThatOwnsItselfKeepsItsPTag) {
  auto keys = nostr::Keys::generate();
  // When agent and owner are the same key, the p tag naming the signer is still written.
  auto event = build_event(keys, keys.public_key(), Body::core("me"), 5);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->tags.size(), 2u);
}

TEST(Engram, BodySizeLimit) {
  Pair k;
  // overhead is the JSON size with an empty value, so a value of MAX_BODY_BYTES - overhead bytes
  // makes the JSON exactly 65535 bytes, which is accepted.
  const std::size_t overhead = Body::memory("mem/a", std::string()).to_json_bytes().size();
  auto fits = Body::memory("mem/a", std::string(MAX_BODY_BYTES - overhead, 'x'));
  ASSERT_EQ(fits.to_json_bytes().size(), 65535u);
  EXPECT_TRUE(build_event(k.agent, k.owner.public_key(), fits, 1));
  auto over = Body::memory("mem/a", std::string(MAX_BODY_BYTES - overhead + 1, 'x'));
  auto r = build_event(k.agent, k.owner.public_key(), over, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngramError::Kind::BodyTooLarge);
  // One byte more is refused with BodyTooLarge, and the message gives the actual size.
  EXPECT_EQ(r.error().message(), "body exceeds 65535-byte plaintext limit (65536 bytes)");
}

TEST(Engram, EnvelopeChecks) {
  Pair k;
  auto good = build_event(k.agent, k.owner.public_key(), Body::memory("mem/a", "v"), 10).value();
  const std::string d = good.tags[0].values[1];
  const std::string p = good.tags[1].values[1];
  // Reads from the owner's side and turns the result into "ok" or its error message.
  auto check = [&](const nostr::Event& e) {
    auto r = validate_and_decrypt(e, k.agent.public_key(), k.owner.public_key(), k.owner.secret_key(),
                                  k.agent.public_key());
    return r ? std::string("ok") : r.error().message();
  };
  // Replaces all tags and re-signs with the agent's keys, so the signature stays valid.
  auto with_tags = [&](std::vector<nostr::Tag> tags) {
    auto e = good;
    e.tags = std::move(tags);
    return resign(e, k.agent);
  };
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_EQ(check(good), "ok");
  auto wrong_kind = good;
  wrong_kind.kind = 30175;
  EXPECT_EQ(check(resign(wrong_kind, k.agent)), "invalid envelope: wrong kind: 30175");
  // Re-signing with the owner's key makes the owner the author, which is refused as pubkey !=
  // expected_agent.
  EXPECT_EQ(check(resign(good, k.owner)), "invalid envelope: pubkey != expected_agent");
  EXPECT_EQ(check(with_tags({nostr::Tag{"p", p}})), "invalid envelope: missing d tag");
  // A d tag with no value, or a tag named D, does not count as a d tag.
  EXPECT_EQ(check(with_tags({nostr::Tag{"d"}, nostr::Tag{"p", p}})), "invalid envelope: missing d tag");
  EXPECT_EQ(check(with_tags({nostr::Tag{"D", d}, nostr::Tag{"p", p}})), "invalid envelope: missing d tag");
  EXPECT_EQ(check(with_tags({nostr::Tag{"d", d}, nostr::Tag{"d", d}, nostr::Tag{"p", p}})),
            "invalid envelope: multiple d tags");
  // The d tag must be lowercase hex, while the p tag is compared without regard to case, as the
  // next case shows.
  EXPECT_EQ(check(with_tags({nostr::Tag{"d", upper(d)}, nostr::Tag{"p", p}})),
            "invalid envelope: d tag must be 64 lowercase hex chars");
  EXPECT_EQ(check(with_tags({nostr::Tag{"d", d}})), "invalid envelope: missing p tag");
  EXPECT_EQ(check(with_tags({nostr::Tag{"d", d}, nostr::Tag{"p", p}, nostr::Tag{"p", p}})),
            "invalid envelope: multiple p tags");
  EXPECT_EQ(check(with_tags({nostr::Tag{"d", d}, nostr::Tag{"p", k.agent.public_key().to_hex()}})),
            "invalid envelope: p tag != expected_owner");
  // An upper-case owner key is the same owner.
  EXPECT_EQ(check(with_tags({nostr::Tag{"d", d}, nostr::Tag{"p", upper(p)}})), "ok");
  auto garbled = good;
  // Swapping byte 10 between A and B always changes it; after re-signing, the envelope passes and
  // decryption fails.
  garbled.content[10] = garbled.content[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(check(resign(garbled, k.agent)), "decrypt failed");
}

TEST(Engram, ContentMovedUnderAnotherSlugIsRefused) {
  Pair k;
  auto plan = build_event(k.agent, k.owner.public_key(), Body::memory("mem/plan", "v"), 10).value();
  auto other = build_event(k.agent, k.owner.public_key(), Body::memory("mem/other", "w"), 10).value();
  auto replay = plan;
  // Another slug's d tag is put on this event and the event is re-signed. The signature and
  // envelope pass, but the decrypted body's slug re-derives to a different d tag.
  replay.tags[0] = other.tags[0];
  replay = resign(replay, k.agent);
  auto r = validate_and_decrypt(replay, k.agent.public_key(), k.owner.public_key(), k.agent.secret_key(),
                                k.owner.public_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid envelope: body slug does not re-derive to d tag");
}

TEST(Engram, ListingJson) {
  // A Listing is written as slug, event_id and created_at in that order, with created_at as a
  // number.
  Listing row{"mem/a", std::string(64, 'f'), 1700000000};
  EXPECT_EQ(row.to_json(), "{\"slug\":\"mem/a\",\"event_id\":\"" + std::string(64, 'f') +
                               "\",\"created_at\":1700000000}");
}
