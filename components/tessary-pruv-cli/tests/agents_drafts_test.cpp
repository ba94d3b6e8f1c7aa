// Agent drafts: field checks, the sealed record and the frame it rides in.
#include <gtest/gtest.h>

#include "nostr/nip44.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/agents_drafts.hpp"

namespace tessary_pruv_cli::commands::agent_management {
namespace {

using platform::ordered_json;

// Fresh keys per test binary. The agent signs frames and the owner is the recipient who can
// decrypt them.
const nostr::Keys agent = nostr::Keys::generate();
const nostr::Keys owner = nostr::Keys::generate();
// A canonical lowercase UUID, used to check that channel text is carried through.
const std::string kChannel = "7e57c0de-0000-4000-8000-00000000000a";

// The plaintext as the owner opens it, members in the order written.
ordered_json open_record(const nostr::Event& frame) {
  // A NIP-44 conversation key is the same from either side, so the owner's secret key and the
  // frame author's pubkey open what the agent sealed.
  auto key = nostr::nip44::conversation_key(owner.secret_key(), frame.pubkey);
  auto text = nostr::nip44::decrypt(*key, frame.content);
  EXPECT_TRUE(text);
  // ordered_json keeps members in parse order, which the key-order assertions depend on.
  return ordered_json::parse(*text);
}

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

// Requires a failure of kind User and returns its message. On an unexpected success it returns an
// empty string, so the caller's comparison also fails.
std::string user_error(const CliResult<DraftBuild>& r) {
  EXPECT_FALSE(r);
  if (r) return {};
  EXPECT_EQ(r.error().kind(), CliError::Kind::User);
  return r.error().message();
}

TEST(AgentDraftFields, TrimmedCountedInCharacters) {
  // Trimming removes Unicode spaces such as U+3000, U+00A0 and U+2003, not just ASCII whitespace.
  EXPECT_EQ(*required(" \t\u3000name\u00a0\n", "display name", 120), "name");
  EXPECT_EQ(required(" \u2003 ", "display name", 120).error().message(), "display name is required");
  // 120 characters of four bytes each are within a 120-character limit.
  std::string wide;
  // 120 emoji are 480 bytes but 120 characters, so they fit; one more character fails.
  for (int i = 0; i < 120; ++i) wide += "\U0001F600";
  EXPECT_TRUE(required(wide, "display name", 120));
  EXPECT_EQ(required(wide + "x", "display name", 120).error().message(),
            "display name is too long (max 120 characters)");
  // An absent optional field succeeds as absent. A present but blank one is "required", and a
  // model allows 300 characters.
  EXPECT_FALSE(*optional(std::nullopt, "model"));
  EXPECT_EQ(optional(std::string(" "), "model").error().message(), "model is required");
  EXPECT_EQ(optional(std::string(301, 'm'), "model").error().message(), "model is too long (max 300 characters)");
}

TEST(AgentDraftCreate, SealedRecordAndFrame) {
  // The arguments are agent keys, owner pubkey, channel, display name and system prompt, with
  // padding added to show trimming.
  auto built = build_create(agent, owner.public_key(), "  " + kChannel + " ", "  Scout ", "Find things.\n");
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->action, "create");
  const auto& frame = built->event;
  EXPECT_TRUE(frame.verify());
  // The frame is kind 24200, signed by the agent, and tagged with the owner, the agent and
  // frame=telemetry, in that order.
  EXPECT_EQ(frame.kind, 24200);
  EXPECT_EQ(frame.pubkey, agent.public_key());
  EXPECT_EQ(frame.tags, (std::vector<nostr::Tag>{{"p", owner.public_key().to_hex()},
                                                 {"agent", agent.public_key().to_hex()},
                                                 {"frame", "telemetry"}}));

  auto record = open_record(frame);
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"seq", "timestamp", "kind", "agentIndex", "channelId",
                                                       "sessionId", "turnId", "payload"}));
  // seq starts at 0, and agentIndex, sessionId and turnId are present as null rather than left
  // out.
  EXPECT_EQ(record["seq"], 0);
  EXPECT_EQ(record["kind"], "agent_management_request");
  EXPECT_TRUE(record["agentIndex"].is_null());
  EXPECT_TRUE(record["sessionId"].is_null());
  EXPECT_TRUE(record["turnId"].is_null());
  EXPECT_EQ(record["channelId"], kChannel);
  // An ISO-8601 UTC stamp: 'T' at index 10 and an explicit +00:00 offset.
  const std::string stamp = record["timestamp"];
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_EQ(stamp[10], 'T');
  const auto& payload = record["payload"];
  EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"type", "action", "requestId", "request"}));
  EXPECT_EQ(payload["type"], "agent_management_request");
  EXPECT_EQ(payload["action"], "create");
  EXPECT_EQ(payload["requestId"], built->request_id);
  // A 36-character ID with '4' at index 14 has the layout of a version-4 UUID.
  EXPECT_EQ(built->request_id.size(), 36u);
  EXPECT_EQ(built->request_id[14], '4');
  // The request is compact JSON with the channel, name and prompt trimmed; the prompt's trailing
  // newline is gone.
  EXPECT_EQ(platform::dump(payload["request"]),
            R"({"channelId":")" + kChannel + R"(","displayName":"Scout","systemPrompt":"Find things."})");

  auto again = build_create(agent, owner.public_key(), kChannel, "Scout", "Find things.");
  // Every build draws a new request ID.
  EXPECT_NE(again->request_id, built->request_id);
}

TEST(AgentDraftCreate, ChecksInOrder) {
  const auto pk = owner.public_key();
  // Channel forms are accepted and carried exactly as typed.
  for (std::string form : {std::string("7E57C0DE-0000-4000-8000-00000000000A"),
                           std::string("7e57c0de000040008000000000000000"),
                           "{" + kChannel + "}", "urn:uuid:" + kChannel}) {
    auto built = build_create(agent, pk, form, "n", "p");
    ASSERT_TRUE(built) << form;
    EXPECT_EQ(open_record(built->event)["channelId"], form);
  }
  // The channel is checked first, so a bad channel is reported even though name and prompt are
  // blank.
  EXPECT_EQ(user_error(build_create(agent, pk, "general", "", "")), "invalid channel UUID: general");
  EXPECT_EQ(user_error(build_create(agent, pk, " ", "", "")), "channel is required");
  EXPECT_EQ(user_error(build_create(agent, pk, kChannel, std::string(121, 'n'), "")),
            "display name is too long (max 120 characters)");
  EXPECT_EQ(user_error(build_create(agent, pk, kChannel, "n", " \n")), "system prompt is required");

  // 20000 four-byte characters pass the character limit, then overflow the
  // sealed record's plaintext limit.
  std::string prompt;
  // 20000 emoji are 80000 bytes. This passes the character limit but fails the 65535-byte
  // plaintext limit of the seal, as an Other error. The reported size begins with "80" because the
  // record wrapping adds bytes.
  for (int i = 0; i < 20000; ++i) prompt += "\U0001F600";
  auto sealed = build_create(agent, pk, kChannel, "n", prompt);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind(), CliError::Kind::Other);
  EXPECT_TRUE(sealed.error().message().starts_with("could not encrypt draft request: observer plaintext exceeds "
                                                   "65535 bytes (got 80"))
      << sealed.error().message();
}

TEST(AgentDraftUpdate, OnlyPresentFieldsAndAtLeastOne) {
  const auto pk = owner.public_key();
  // An update with no fields set is rejected as a user error.
  EXPECT_EQ(user_error(build_update(agent, pk, kChannel, "Scout", {})), "include at least one field to update");
  UpdateFields respond;
  respond.respond_to = "anyone";
  auto built = build_update(agent, pk, kChannel, " Scout ", respond);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->action, "update");
  auto payload = open_record(built->event)["payload"];
  EXPECT_EQ(payload["action"], "update");
  // Only the given field appears after channelId and agentName, and agentName is trimmed from "
  // Scout ".
  EXPECT_EQ(platform::dump(payload["request"]),
            R"({"channelId":")" + kChannel + R"(","agentName":"Scout","respondTo":"anyone"})");

  // The update limit of a display name is 300, and blank is never absent.
  UpdateFields long_name;
  // A 121-character display name passes in an update but would fail in a create.
  long_name.display_name = std::string(121, 'n');
  EXPECT_TRUE(build_update(agent, pk, kChannel, "Scout", long_name));
  UpdateFields blank;
  // A blank value counts as given and fails as required; it is not treated as missing.
  blank.display_name = "  ";
  EXPECT_EQ(user_error(build_update(agent, pk, kChannel, "Scout", blank)), "display name is required");

  // respond-to is checked before the agent name.
  UpdateFields odd;
  odd.respond_to = "everyone";
  // With an empty agent name, the bad respond-to value is still the reported error. A valid
  // respond-to lets the agent-name check report.
  EXPECT_EQ(user_error(build_update(agent, pk, kChannel, "", odd)), "respond-to must be owner-only or anyone");
  EXPECT_EQ(user_error(build_update(agent, pk, kChannel, "", respond)), "agent name is required");

  // With all six fields set, the request lists every key in a fixed order after channelId and
  // agentName.
  UpdateFields all{"New", "Prompt", "rt", "prov", "mod", "owner-only"};
  auto full = build_update(agent, pk, kChannel, "Scout", all);
  ASSERT_TRUE(full);
  EXPECT_EQ(keys_of(open_record(full->event)["payload"]["request"]),
            (std::vector<std::string>{"channelId", "agentName", "displayName", "systemPrompt", "runtime", "provider",
                                      "model", "respondTo"}));
}

}  // namespace
}  // namespace tessary_pruv_cli::commands::agent_management
