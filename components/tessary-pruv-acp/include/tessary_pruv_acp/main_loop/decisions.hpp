#pragma once
// The main loop's decisions that need no I/O: membership-notice dedup and
// ordering, owner commands, the mid-turn policy, what a heartbeat tick does,
// and how the loop's end maps to the process's exit status.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "nostr/event.hpp"
#include "tessary_pruv_acp/config/options.hpp"

namespace tessary_pruv_acp::main_loop {

// Kinds of the relay's membership notices.
inline constexpr std::uint16_t kMemberAddedKind = 44100;
inline constexpr std::uint16_t kMemberRemovedKind = 44101;

// Each of the two generations of notice ids holds at most this many.
inline constexpr std::size_t kMembershipDedupGeneration = 1000;

// Membership notices can come twice (a resubscription replays them) and out
// of order; only a new notice no older than the newest applied to its channel
// is acted on. Memory stays bounded by two generations of ids.
class MembershipGate {
 public:
  enum class Verdict { Apply, Duplicate, Stale };

  explicit MembershipGate(std::size_t generation = kMembershipDedupGeneration) : generation_(generation) {}

  // Logs the skips at debug level with the fields the loop's log carries.
  Verdict check(const std::string& event_id_hex, const std::string& channel_uuid, std::uint16_t kind,
                std::uint64_t created_at);

 private:
  std::size_t generation_;
  std::unordered_set<std::string> current_, previous_;
  std::unordered_map<std::string, std::uint64_t> newest_;
};

// Owner control words, in the order they are tested.
enum class OwnerCommand { Shutdown, Cancel, Rotate };

// The command a kind-9 event carries (its trimmed content, with a `p` tag
// naming the agent) when it comes from the resolved owner; nothing for
// anyone else (their "!shutdown" is an ordinary message).
std::optional<OwnerCommand> owner_command(const nostr::Event& event, const std::optional<std::string>& owner_hex,
                                          std::string_view agent_hex);

// What a newly queued event does to a turn already running in its channel.
enum class MidTurnAction { None, Steer, Interrupt };
MidTurnAction mid_turn_action(config::MultipleEventHandling policy, bool author_is_owner);

// What a heartbeat tick does.
enum class HeartbeatAction { SkipPoolNotReady, DispatchQueued, Heartbeat, SkipBusy };
HeartbeatAction heartbeat_action(bool pool_ready, bool has_flushable_work, bool some_agent_idle);

// Why the loop ended. A requested stop exits 0; the others are failures a
// supervisor must be able to tell from a stop, so they exit non-zero after
// the same orderly shutdown.
enum class LoopEnd { ShutdownRequested, ResultChannelClosed, AllAgentsDead, RelayGone };
int exit_status(LoopEnd end);
std::string_view describe(LoopEnd end);

}  // namespace tessary_pruv_acp::main_loop
