// Trust checks of the relay's archived-identities list.
#include <gtest/gtest.h>

#include "tessary_pruv_cli/commands/agents.hpp"

namespace tessary_pruv_cli::commands::agents {
namespace {

// One relay key pair is generated at static initialization and shared by every test; its public
// key is the expected "self".
const nostr::Keys relay_keys = nostr::Keys::generate();
// A is lowercase and B is uppercase, and both are valid hex, so the list test can show that letter
// case is kept.
const std::string A(64, 'a'), B(64, 'B');

// Events are signed with a fixed timestamp and empty content. Kind and author default to the
// trusted values, so each failure case changes only one of them.
nostr::Event signed_list(std::vector<nostr::Tag> tags, std::uint16_t kind = KIND_ARCHIVED_IDENTITIES,
                         const nostr::Keys& keys = relay_keys) {
  nostr::UnsignedEvent draft{.kind = kind, .tags = std::move(tags), .content = ""};
  return nostr::sign_event(draft, keys, 1700000000);
}

TEST(ArchivedSnapshot, SelfKeyForm) {
  // Upper-case hex is accepted and returned lowercased.
  EXPECT_EQ(*normalize_relay_self_hex(std::string(64, 'F')), std::string(64, 'f'));
  // Too short, too long, a non-hex 'g' and empty are each rejected with the input echoed and exit
  // code 4.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    auto r = normalize_relay_self_hex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "relay 'self' field is not a valid 64-hex pubkey: " + bad);
    EXPECT_EQ(r.error().exit_code(), 4);
  }
}

TEST(ArchivedSnapshot, KeysOfATrustedList) {
  const std::string self = relay_keys.public_key().to_hex();
  // The tags are: the '-' tag; A; a short value; an 'e' tag; a 'p' with no value; B with an extra
  // hint; and A again. Only well-formed 'p' values survive, in order, giving A, B, A.
  auto keys = verify_archived_event(
      signed_list({{"-"}, {"p", A}, {"p", "short"}, {"e", A}, {"p"}, {"p", B, "hint"}, {"p", A}}), self);
  ASSERT_TRUE(keys) << keys.error().message();
  // Letter case as written, duplicates kept, malformed values left out.
  EXPECT_EQ(*keys, (std::vector<std::string>{A, B, A}));
}

TEST(ArchivedSnapshot, TrustFailures) {
  const std::string self = relay_keys.public_key().to_hex();
  const nostr::Keys stranger = nostr::Keys::generate();
  // Changing content after signing makes the stored ID disagree with the recomputed one.
  nostr::Event bad_id = signed_list({{"-"}, {"p", A}});
  bad_id.content = "edited";
  nostr::Event bad_sig = signed_list({{"-"}, {"p", A}});
  // Flipping one bit of the signature keeps the ID valid, so only the signature check fails.
  bad_sig.sig[5] ^= 1;
  struct Case {
    nostr::Event event;
    std::string message;
  };
  // Each case breaks exactly one condition: the kind, the author, a '-' tag count of 0 or 2, a '-'
  // tag with an extra value, the ID or the signature.
  const Case cases[] = {
      {signed_list({{"-"}}, 13534), "archived-identities event has wrong kind: 13534"},
      {signed_list({{"-"}}, KIND_ARCHIVED_IDENTITIES, stranger),
       "archived-identities event author " + stranger.public_key().to_hex() + " does not match relay self " + self},
      {signed_list({{"p", A}}), "archived-identities event must have exactly one NIP-70 '-' tag, found 0"},
      {signed_list({{"-"}, {"-"}}), "archived-identities event must have exactly one NIP-70 '-' tag, found 2"},
      // The malformed tag is reported even when a good one is there too.
      {signed_list({{"-"}, {"-", "x"}}),
       "archived-identities event has a malformed NIP-70 '-' tag (expected arity 1)"},
      {bad_id, "archived-identities event failed cryptographic verification: Invalid event ID"},
      {bad_sig, "archived-identities event failed cryptographic verification: Invalid signature"},
  };
  for (const auto& c : cases) {
    auto r = verify_archived_event(c.event, self);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // Every trust failure is of kind Other, while a bad self key carries exit code 4.
    EXPECT_EQ(r.error().kind(), CliError::Kind::Other);
  }
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::agents
