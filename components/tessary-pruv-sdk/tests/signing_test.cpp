// Signed builder output: self-tag removal and the independent check with
// nostr-tools (Interop suite, needs node and tests/node_modules).
#include <gtest/gtest.h>

#include <fstream>

#include "builder_test_util.hpp"
#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_sdk/channel.hpp"
#include "tessary_pruv_sdk/message.hpp"
#include "tessary_pruv_sdk/moderation.hpp"
#include "tessary_pruv_sdk/profile.hpp"
#include "testsupport/paths.hpp"

using namespace tessary_pruv_sdk;
using namespace tessary_pruv_sdk::builders;
using namespace sdk_test;

namespace {

// Fixed creation time passed to every sign_event call here.
constexpr std::int64_t kCreatedAt = 1760000000;

// Signing key built from a fixed secret. It is static, so every test signs with the same public
// key and self-tag removal looks for that key.
const nostr::Keys& signer() {
  static const nostr::Keys keys(*nostr::SecretKey::from_hex(std::string(63, '0') + "3"));
  return keys;
}

// Lower-case hex of the signer's public key, the value that self-tag removal matches.
std::string self_hex() { return signer().public_key().to_hex(); }

// Collects the key value of each p tag in order. at(1) throws if a p tag has no value.
std::vector<std::string> p_values(const nostr::Event& event) {
  std::vector<std::string> out;
  for (const auto& t : event.tags) {
    if (t.name() == "p") out.push_back(t.values.at(1));
  }
  return out;
}

// Signs a built event with the shared key and time, and reports a failed build with its message.
nostr::Event sign(const BuildResult& built) {
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  return nostr::sign_event(*built, signer(), kCreatedAt);
}

// Pairs a label with a build result so each line of interop output can be traced back to its
// builder.
struct Named {
  std::string name;
  BuildResult built;
};

// One event from every builder of the chat families.
std::vector<Named> every_builder() {
  // Shared inputs: a channel id, another user's key, and diff, delete and owner-attestation
  // options with every field filled, so optional fields are exercised.
  const auto ch = channel_id();
  const std::string other(64, 'b');
  DiffMeta meta;
  meta.repo_url = "https://git.example/r.git";
  meta.commit_sha = std::string(40, 'c');
  meta.branch = std::pair<std::string, std::string>{"feat", "main"};
  meta.pr_number = 7;
  meta.truncated = true;
  DeleteOptions del;
  del.action_id = Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  del.reason_code = "spam";
  del.public_reason = "Removed: spam";
  // Owner attestation parts in the auth tag's four-string order.
  OwnerAttestationParts auth{"auth", other, "kind=9&created_at<1900000000", std::string(128, 'd')};
  return {
      {"create_channel", build_create_channel(ch, "#general", channel::ChannelVisibility::Open,
                                              channel::ChannelType::Stream, "About", 3600)},
      {"update_channel", build_update_channel(ch, "n", "a", "private", TtlChange::clear())},
      {"set_topic", build_set_topic(ch, "topic \"quoted\"")},
      {"set_purpose", build_set_purpose(ch, "purpose")},
      {"archive", build_archive(ch)},
      {"unarchive", build_unarchive(ch)},
      {"delete_channel", build_delete_channel(ch)},
      {"join", build_join(ch)},
      {"leave", build_leave(ch)},
      {"add_member", build_add_member(ch, other, channel::MemberRole::Admin)},
      {"remove_member", build_remove_member(ch, other)},
      {"dm_add_member", build_dm_add_member(ch, other)},
      {"message", build_message(ch, "hi \xf0\x9f\x91\x8b\n\"x\"\\ \x01", ThreadRef{id_of(1), id_of(2)},
                                {other, self_hex()}, true, {{"imeta", "url https://m/x.png", "m image/png"}})},
      {"edit", build_edit(ch, id_of(3), "edited")},
      {"delete_message", build_delete_message_with_options(ch, id_of(4), del)},
      {"diff_message", build_diff_message(ch, "--- a\n+++ b\n", meta, ThreadRef{id_of(5), id_of(5)})},
      {"forum_post", build_forum_post(ch, "post", {other}, {})},
      {"forum_comment", build_forum_comment(ch, "comment", ThreadRef{id_of(6), id_of(7)}, {}, {})},
      {"vote", build_vote(ch, id_of(8), VoteDirection::Down)},
      {"reaction", build_reaction(id_of(9), "\xf0\x9f\x91\x8d")},
      {"remove_reaction", build_remove_reaction(id_of(10))},
      {"set_canvas", build_set_canvas(ch, "# Canvas\n\n- item\n")},
      {"profile", build_profile("Zo\xc3\xab", "zoe", std::nullopt, "line\nbreak", std::nullopt)},
      {"note", build_note("note", id_of(11))},
      {"contact_list", build_contact_list({{other, "wss://relay.example", "bee"}, {self_hex(), {}, {}}})},
      {"presence", build_presence_update("away")},
      {"custom_emoji_set", build_custom_emoji_set({{":Wave:", "https://cdn.example/wave.png"}})},
      {"custom_emoji_reaction", build_custom_emoji_reaction(id_of(12), "wave", "https://cdn.example/wave.png")},
      {"moderation_ban", build_moderation_ban(other, 1900000000, "reason")},
      {"moderation_unban", build_moderation_unban(other)},
      {"moderation_timeout", build_moderation_timeout(other, 1900000000, std::nullopt)},
      {"moderation_untimeout", build_moderation_untimeout(other)},
      {"moderation_resolve_report",
       build_moderation_resolve_report(std::string(64, 'e'), "resolved", "delete", "done")},
      {"archive_identity", build_archive_identity_request(self_hex(), "bye", "retired", other, auth)},
      {"unarchive_identity", build_unarchive_identity_request(self_hex(), "back", std::nullopt, std::nullopt)},
  };
}

}  // namespace

// The signer's own key is removed from p tags at signing and matched regardless of case, since the
// message lists it in upper-case hex. A self-ban ends with no tags at all. Archive and unarchive
// identity requests keep the self p tag.
TEST(SignedBuildersTest, SelfTagRemovedAtSigningExceptArchiveRequests) {
  const auto ch = channel_id();
  const std::string other(64, 'b');
  std::string self_upper = self_hex();
  for (char& c : self_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto message = sign(build_message(ch, "hi", std::nullopt, {self_upper, other}, false, {}));
  EXPECT_EQ(p_values(message), std::vector<std::string>{other});
  // The event still verifies, so tags are removed before the id and signature are computed.
  EXPECT_TRUE(message.verify());

  auto contacts = sign(build_contact_list({{self_hex(), {}, {}}, {other, {}, {}}}));
  EXPECT_EQ(p_values(contacts), std::vector<std::string>{other});

  auto member = sign(build_add_member(ch, self_hex(), std::nullopt));
  EXPECT_TRUE(p_values(member).empty());

  auto ban = sign(build_moderation_ban(self_hex(), std::nullopt, std::nullopt));
  EXPECT_TRUE(ban.tags.empty());

  auto archive = sign(build_archive_identity_request(self_hex(), "", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(p_values(archive), std::vector<std::string>{self_hex()});
  // The archive request's first tag is the single-value "-" tag.
  EXPECT_EQ(archive.tags.front().values, std::vector<std::string>{"-"});
  auto unarchive = sign(build_unarchive_identity_request(self_hex(), "", std::nullopt, std::nullopt));
  EXPECT_EQ(p_values(unarchive), std::vector<std::string>{self_hex()});
}

// Signs every builder's output, checks it locally, writes all events as one JSON array, and runs
// the node script on the file. The script must exit with status 0 and print one "ok " per event.
TEST(InteropSdkBuilders, EveryBuilderVerifiesWithNostrTools) {
  platform::json entries = platform::json::array();
  auto builders = every_builder();
  for (const auto& b : builders) {
    ASSERT_TRUE(b.built) << b.name << ": " << b.built.error().message();
    auto event = nostr::sign_event(*b.built, signer(), kCreatedAt);
    ASSERT_TRUE(event.verify()) << b.name;
    // Strict re-parsing lets the signed event be embedded as a JSON object rather than as a
    // string.
    auto parsed = platform::parse_strict(event.to_json());
    ASSERT_TRUE(parsed) << b.name;
    entries.push_back({{"name", b.name}, {"event", *parsed}});
  }
  testsupport::TempDir dir;
  auto file = dir.path() / "events.json";
  {
    std::ofstream out(file);
    out << platform::dump(entries);
  }
  auto script = testsupport::source_dir() / "tests" / "interop" / "sdk_verify_events.mjs";
  // Both the script path and the events file path are single-quoted for the shell.
  auto result = testsupport::run_command("node '" + script.string() + "' '" + file.string() + "'");
  EXPECT_EQ(result.status, 0) << result.out;
  std::size_t ok_lines = 0;
  // Counts each "ok " occurrence in the output, resuming one character past each match.
  for (std::size_t pos = 0; (pos = result.out.find("ok ", pos)) != std::string::npos; ++pos) ++ok_lines;
  EXPECT_EQ(ok_lines, builders.size()) << result.out;
}
