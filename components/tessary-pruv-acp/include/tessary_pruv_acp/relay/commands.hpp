#pragma once
// The requests to the relay task and what it decides for each, without I/O:
// carry a command out on the live connection (a frame to write, then its
// outcome), record its intent when there is no usable connection, and the
// paced drain that sends work deferred by the relay's rate limit one item
// per step, at most every 125 ms.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "nostr/event.hpp"
#include "tessary_pruv_acp/relay/session_state.hpp"

namespace tessary_pruv_acp::relay {

inline constexpr std::chrono::milliseconds kDrainPacing{125};
inline constexpr std::chrono::seconds kDrainFailurePenalty{5};
inline constexpr std::size_t kCommandChannelCapacity = 64;

struct RelayCommand {
  struct Subscribe {
    ChannelId channel;
    ChannelFilter filter;
    std::optional<std::int64_t> since;
  };
  struct Unsubscribe {
    ChannelId channel;
  };
  struct SubscribeMembership {};
  struct SubscribeObserverControl {};
  struct PublishEvent {
    nostr::Event event;
  };
  struct SetStartupWatermark {
    std::int64_t timestamp = 0;
  };
  struct Reconnect {};
  struct Shutdown {};
  std::variant<Subscribe, Unsubscribe, SubscribeMembership, SubscribeObserverControl, PublishEvent,
               SetStartupWatermark, Reconnect, Shutdown>
      value;

  // Subscribe, SubscribeMembership and SubscribeObserverControl.
  bool sends_req() const;
};

bool is_observer_frame(const nostr::Event& event);

// What the task knows when it decides.
struct CommandContext {
  std::string agent_hex;
  Instant now{};
  std::int64_t now_secs = 0;
};

// Records what the command means without a connection. Observer frames are
// parked; other events are dropped. Also the intent kept after a failed send.
void apply_command_to_state(BgState& state, RelayCommand command, std::int64_t now_secs);

// One command on the live connection: nothing to write (already decided),
// or a frame to write whose outcome goes to finish_connected_command.
struct CommandStep {
  bool write = false;
  std::string frame;
  std::optional<std::int64_t> since;  // the since a membership REQ used
};
CommandStep begin_connected_command(BgState& state, RelayCommand& command, const CommandContext& ctx);
// false: a REQ failed and the connection must be rebuilt (the intent is kept).
bool finish_connected_command(BgState& state, RelayCommand command, const CommandStep& step, bool written);

// One step of the paced drain. Ask for items until there are none, writing
// each and reporting its outcome; then take the next pacing deadline.
struct DrainItem {
  enum class Kind { Membership, ObserverControl, RateLimitedChannel, RetryChannel, ObserverFrame } kind;
  ChannelId channel;
  std::string frame;
  nostr::Event event;  // ObserverFrame
};

class PacedDrainStep {
 public:
  PacedDrainStep(BgState& state, CommandContext ctx) : state_(state), ctx_(std::move(ctx)) {}
  std::optional<DrainItem> next();
  void complete(DrainItem item, bool written);
  std::optional<Instant> next_deadline();

 private:
  enum class Stage { Membership, ObserverControl, RateLimited, Retry, Frames, Done };
  std::optional<DrainItem> next_channel(bool rate_limited);
  BgState& state_;
  CommandContext ctx_;
  Stage stage_ = Stage::Membership;
  bool budget_ = true;
  bool progress_ = false;
  bool gate_checked_ = false;
  bool gate_open_ = false;
};

}  // namespace tessary_pruv_acp::relay
