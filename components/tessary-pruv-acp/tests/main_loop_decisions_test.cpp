// The main loop's I/O-free decisions: membership notices, owner commands,
// the mid-turn policy, heartbeats and the exit status.
#include <gtest/gtest.h>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_acp/main_loop/decisions.hpp"

namespace {

namespace ml = tessary_pruv_acp::main_loop;
using tessary_pruv_acp::config::MultipleEventHandling;

// Two channels, to show that the newest-time rule is per channel.
const std::string kChannel = "6f1c2a3b-0000-4000-8000-000000000001";
const std::string kOther = "6f1c2a3b-0000-4000-8000-000000000002";

TEST(MainLoopMembership, DuplicatesStaleAndEqualTimes) {
  using V = ml::MembershipGate::Verdict;
  ml::MembershipGate gate;
  struct Step {
    const char* id;
    const std::string& channel;
    std::uint64_t ts;
    V verdict;
  };
  // The "b" steps show the id is checked before the time: b is stale at 90 but remembered, so at
  // 200 it is a duplicate rather than applied.
  const std::vector<Step> steps = {
      {"a", kChannel, 100, V::Apply},
      {"a", kChannel, 100, V::Duplicate},  // same notice again
      {"b", kChannel, 90, V::Stale},       // older than the newest applied
      {"b", kChannel, 200, V::Duplicate},  // a stale id is still remembered
      {"c", kChannel, 100, V::Apply},      // the same time is applied
      {"d", kOther, 50, V::Apply},         // newest is per channel
      {"e", kChannel, 150, V::Apply},
  };
  for (const auto& s : steps)
    EXPECT_EQ(gate.check(s.id, s.channel, ml::kMemberAddedKind, s.ts), s.verdict) << s.id << " at " << s.ts;
}

TEST(MainLoopMembership, DedupForgetsAfterTwoGenerations) {
  using V = ml::MembershipGate::Verdict;
  // Generation size 3. All times are 1 and equal times apply, so only the id memory decides the
  // verdicts below.
  ml::MembershipGate gate(3);
  for (int i = 0; i < 3; ++i) gate.check("old" + std::to_string(i), kChannel, ml::kMemberAddedKind, 1);
  // The first generation is now the previous one: still a duplicate.
  EXPECT_EQ(gate.check("old0", kChannel, ml::kMemberAddedKind, 1), V::Duplicate);
  for (int i = 0; i < 3; ++i) gate.check("new" + std::to_string(i), kChannel, ml::kMemberAddedKind, 1);
  // Two generations later it is forgotten and applies again.
  EXPECT_EQ(gate.check("old0", kChannel, ml::kMemberAddedKind, 1), V::Apply);
}

// Fixed time 1000, so the signing time does not vary. An empty `p` adds no "p" tag.
nostr::Event event_by(const nostr::Keys& author, std::uint16_t kind, std::string content, const std::string& p) {
  nostr::UnsignedEvent u;
  u.kind = kind;
  u.content = std::move(content);
  u.tags = {nostr::Tag{"h", kChannel}};
  if (!p.empty()) u.tags.push_back(nostr::Tag{"p", p});
  return nostr::sign_event(u, author, 1000);
}

TEST(MainLoopOwnerCommands, OnlyTheOwnerTaggingTheAgent) {
  const auto owner = nostr::Keys::generate();
  const auto stranger = nostr::Keys::generate();
  const auto agent = nostr::Keys::generate();
  const std::string agent_hex = agent.public_key().to_hex();
  // Optional, because the main loop may have no owner resolved.
  const std::optional<std::string> owner_hex = owner.public_key().to_hex();
  struct Case {
    const nostr::Keys& author;
    std::uint16_t kind;
    std::string content;
    std::string p;
    std::optional<std::string> owner;
    std::optional<ml::OwnerCommand> command;
  };
  // Surrounding whitespace is trimmed, but any extra word rejects the command. Only kind 9 counts
  // here.
  const std::vector<Case> cases = {
      {owner, 9, "!shutdown", agent_hex, owner_hex, ml::OwnerCommand::Shutdown},
      {owner, 9, "  !cancel\n", agent_hex, owner_hex, ml::OwnerCommand::Cancel},
      {owner, 9, "!rotate", agent_hex, owner_hex, ml::OwnerCommand::Rotate},
      {stranger, 9, "!shutdown", agent_hex, owner_hex, std::nullopt},    // not the owner
      {owner, 9, "!shutdown", agent_hex, std::nullopt, std::nullopt},    // no owner resolved
      {owner, 9, "!shutdown", "", owner_hex, std::nullopt},              // agent not tagged
      {owner, 9, "!shutdown now", agent_hex, owner_hex, std::nullopt},   // not the bare word
      {owner, 46010, "!shutdown", agent_hex, owner_hex, std::nullopt},   // not a channel message
  };
  for (const auto& c : cases) {
    auto got = ml::owner_command(event_by(c.author, c.kind, c.content, c.p), c.owner, agent_hex);
    EXPECT_EQ(got, c.command) << c.content << " kind " << c.kind;
  }
}

TEST(MainLoopPolicies, MidTurnAndHeartbeat) {
  using A = ml::MidTurnAction;
  // The flag changes the result only for OwnerInterrupt. Queue gives None even with it set.
  EXPECT_EQ(ml::mid_turn_action(MultipleEventHandling::Queue, true), A::None);
  EXPECT_EQ(ml::mid_turn_action(MultipleEventHandling::Steer, false), A::Steer);
  EXPECT_EQ(ml::mid_turn_action(MultipleEventHandling::Interrupt, false), A::Interrupt);
  EXPECT_EQ(ml::mid_turn_action(MultipleEventHandling::OwnerInterrupt, false), A::None);
  EXPECT_EQ(ml::mid_turn_action(MultipleEventHandling::OwnerInterrupt, true), A::Interrupt);

  using H = ml::HeartbeatAction;
  // With the first flag false, the pool is not ready and everything is skipped. With the first two
  // true, queued work is dispatched. Otherwise the third flag chooses a heartbeat over SkipBusy.
  EXPECT_EQ(ml::heartbeat_action(false, true, true), H::SkipPoolNotReady);
  EXPECT_EQ(ml::heartbeat_action(true, true, true), H::DispatchQueued);
  EXPECT_EQ(ml::heartbeat_action(true, false, true), H::Heartbeat);
  EXPECT_EQ(ml::heartbeat_action(true, false, false), H::SkipBusy);
}

TEST(MainLoopEnd, RequestedStopsExitZeroFailuresDoNot) {
  // Only a requested shutdown exits 0. Every failure end shown here gives a non-zero status, and
  // describe names it in the failure message.
  EXPECT_EQ(ml::exit_status(ml::LoopEnd::ShutdownRequested), 0);
  for (auto end : {ml::LoopEnd::ResultChannelClosed, ml::LoopEnd::AllAgentsDead, ml::LoopEnd::RelayGone})
    EXPECT_NE(ml::exit_status(end), 0) << ml::describe(end);
}

}  // namespace
