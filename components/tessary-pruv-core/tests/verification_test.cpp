/*
 * Tests verify_event: correctly signed events pass, altered content gives an id-mismatch error
 * carrying both ids, and events whose id matches their fields but whose signature cannot hold give
 * the single invalid-signature error. The helpers build one signed sample and recompute an id, so
 * a test can alter a field and still reach the signature check.
 */
#include <gtest/gtest.h>

#include "nostr/hex.hpp"
#include "tessary_pruv_core/verification.hpp"

using tessary_pruv_core::error::VerificationError;
using tessary_pruv_core::verification::verify_event;

namespace {
// Rebuilds the id from the event's current fields, which is the id verify_event compares against
// after a test changes a field.
nostr::EventId recompute(const nostr::Event& e) {
  return nostr::compute_event_id(e.pubkey, e.created_at, e.kind, e.tags, e.content);
}

nostr::Event sample(const nostr::Keys& keys) {
  // Tags of two, four and one fields, one of them empty. The content holds a two-byte UTF-8
  // character, double quotes, a line feed and a control byte.
  nostr::UnsignedEvent draft{24200,
                             {nostr::Tag{"p", "ab"}, nostr::Tag{"e", "x", "", "root"}, nostr::Tag{"t"}},
                             "caf\xc3\xa9 \"q\"\n\x01"};
  return nostr::sign_event(draft, keys, 1700000000);
}
}  // namespace

TEST(Verification, CorrectlySignedEventsVerify) {
  auto keys = nostr::Keys::generate();
  EXPECT_TRUE(verify_event(sample(keys)));
  // Boundaries: kind 0, no tags, empty content and time 0; the next line uses kind 65535 and the
  // largest int64 time.
  EXPECT_TRUE(verify_event(nostr::sign_event(nostr::UnsignedEvent{0, {}, ""}, keys, 0)));
  EXPECT_TRUE(verify_event(nostr::sign_event(nostr::UnsignedEvent{65535, {}, "x"}, keys, INT64_MAX)));
}

TEST(Verification, ChangedContentIsAnIdMismatch) {
  auto keys = nostr::Keys::generate();
  nostr::Event e = sample(keys);
  const std::string signed_id = e.id_hex();
  e.content += "!";
  auto r = verify_event(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VerificationError::Kind::IdMismatch);
  const std::string computed = nostr::to_hex(recompute(e));
  EXPECT_EQ(r.error().computed(), computed);
  EXPECT_EQ(r.error().got(), signed_id);
  EXPECT_EQ(r.error().message(), "invalid event id: computed " + computed + ", got " + signed_id);

  // A bad signature too: still only the id mismatch is reported.
  e.sig[0] ^= 0xff;
  EXPECT_EQ(verify_event(e).error().kind(), VerificationError::Kind::IdMismatch);
}

TEST(Verification, SignatureFailures) {
  auto keys = nostr::Keys::generate();
  // Id recomputed after the change but not re-signed.
  nostr::Event changed = sample(keys);
  changed.tags.push_back(nostr::Tag{"x", "y"});
  // Refreshing the id lets the id check pass, so the signature made over the old id is what fails.
  changed.id = recompute(changed);
  // Author replaced by another valid key.
  nostr::Event other_author = sample(keys);
  other_author.pubkey = nostr::Keys::generate().public_key();
  other_author.id = recompute(other_author);
  // Signature bytes damaged.
  nostr::Event damaged = sample(keys);
  // The id still matches the fields, so only the signature check can reject this event.
  damaged.sig[63] ^= 1;
  // An author key that is not a curve point (a default key is all zeros).
  nostr::Event no_key = sample(keys);
  no_key.pubkey = nostr::PublicKey{};
  no_key.id = recompute(no_key);

  for (const auto* e : {&changed, &other_author, &damaged, &no_key}) {
    auto r = verify_event(*e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), VerificationError::invalid_signature());
    EXPECT_EQ(r.error().message(), "invalid schnorr signature");
  }
}
