#pragma once
// The harness's main loop: one typed inbox fed by the relay, the pool, the
// timers and the shutdown signal; it alone changes harness state. What it
// needs of the pool and of the relay session are the two narrow ports below,
// so the loop's order of decisions is tested without processes or sockets.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nostr/event.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"
#include "tessary_pruv_acp/config/channel_filter.hpp"
#include "tessary_pruv_acp/config/config.hpp"
#include "tessary_pruv_acp/filter/match.hpp"
#include "tessary_pruv_acp/main_loop/decisions.hpp"
#include "tessary_pruv_acp/main_loop/shutdown.hpp"
#include "tessary_pruv_acp/queue/event_queue.hpp"

namespace tessary_pruv_acp::main_loop {

using queue::ChannelId;
using Done = std::expected<void, std::string>;

// Something the pool's own inbox delivered; only the pool reads it.
struct PoolInputBox {
  std::shared_ptr<void> item;
};

enum class TurnSignal { Cancel, Interrupt, Steer, Rotate };

class LoopPool {
 public:
  virtual ~LoopPool() = default;
  // Acts on one pool input; true when no agent is left and none is coming.
  virtual bool handle(PoolInputBox input) = 0;
  // Starts turns for queued work; the channels that got one, with their
  // thread position, are typing until their result comes back.
  virtual void dispatch_pending() = 0;
  virtual bool try_native_steer(const ChannelId& channel, const nostr::Event& event, const std::string& label) = 0;
  // False when no turn runs in the channel.
  virtual bool signal_in_flight(const ChannelId& channel, TurnSignal signal) = 0;
  // Idle agents forget their session for the channel; how many did.
  virtual std::size_t invalidate_channel_sessions(const ChannelId& channel) = 0;
  virtual bool has_idle_agent() const = 0;
  virtual void dispatch_heartbeat() = 0;
  // Empty slots whose circuit allows it get a new agent.
  virtual void refill_slots() = 0;
  virtual void channel_removed(const ChannelId& channel) = 0;
  virtual void channel_added(const ChannelId& channel) = 0;
  virtual std::vector<std::pair<ChannelId, queue::ThreadTags>> typing_channels() const = 0;
  // The owner's observer control frame.
  virtual void handle_control_frame(const nostr::Event& event) = 0;
  // Running turns get `grace`, then every agent process is ended.
  virtual platform::async::Task<void> shutdown(std::chrono::nanoseconds grace) = 0;
};

class LoopRelay {
 public:
  virtual ~LoopRelay() = default;
  virtual platform::async::Task<Done> subscribe_channel_from(ChannelId channel, config::ChannelFilter filter,
                                                             std::int64_t since) = 0;
  virtual platform::async::Task<Done> unsubscribe_channel(ChannelId channel) = 0;
  virtual platform::async::Task<Done> reconnect() = 0;
  // Never waits; a refused typing event is only logged.
  virtual Done try_publish_typing(const ChannelId& channel, const queue::ThreadTags& thread) = 0;
  // Detached tasks that only log.
  virtual void refresh_presence() = 0;
  virtual void add_reaction(std::string event_id) = 0;
  virtual void remove_reactions(std::vector<std::string> event_ids) = 0;
  virtual platform::async::Task<Done> publish_offline_presence() = 0;
  virtual platform::async::Task<void> shutdown() = 0;
  // The author gate for an event in this channel.
  virtual platform::async::Task<bool> author_allowed(std::string author_hex, ChannelId channel) = 0;
};

// The loop's inputs.
struct RelayEventIn {
  nostr::Event event;
  ChannelId channel;
};
struct RelayStreamEnded {};
struct ControlFrameIn {
  std::optional<nostr::Event> event;  // nothing: the control receiver closed
};
enum class TickKind { Heartbeat, Presence, Typing };
struct TickIn {
  TickKind kind;
};
struct ShutdownIn {};
struct PoolClosed {};
using LoopInput = std::variant<PoolInputBox, PoolClosed, RelayEventIn, RelayStreamEnded, ControlFrameIn, TickIn, ShutdownIn>;

inline constexpr std::chrono::seconds kMaintenancePeriod{30};
inline constexpr std::chrono::seconds kTurnGrace{30};
inline constexpr std::chrono::seconds kOfflinePresenceLimit{2};
inline constexpr std::chrono::seconds kRelayGonePause{1};

struct LoopSettings {
  std::string agent_hex;
  std::optional<std::string> owner_hex;
  bool ignore_self = true;
  bool presence = true;
  config::MultipleEventHandling policy = config::MultipleEventHandling::Steer;
  std::vector<filter::SubscriptionRule> rules;
  std::shared_ptr<const config::Config> config;  // for channels joined while running
  ShutdownSignal shutdown;                        // the owner's "!shutdown" requests it
  std::chrono::nanoseconds maintenance_period = kMaintenancePeriod;
  std::chrono::nanoseconds turn_grace = kTurnGrace;
  std::chrono::nanoseconds offline_presence_limit = kOfflinePresenceLimit;
  std::chrono::nanoseconds relay_gone_pause = kRelayGonePause;
};

class MainLoop {
 public:
  MainLoop(LoopSettings settings, LoopPool& pool, LoopRelay& relay, queue::EventQueue& queue,
           std::set<ChannelId> subscribed, const filter::FilterRuntime& runtime,
           platform::async::TimeSource& clock = platform::async::system_time());

  // Takes inputs until one ends the loop, then runs the shutdown sequence;
  // returns why it ended.
  platform::async::Task<LoopEnd> run(platform::async::Receiver<LoopInput>& inbox);

  const std::set<ChannelId>& subscribed() const { return subscribed_; }

 private:
  // Each returns a reason when the input ends the loop.
  platform::async::Task<std::optional<LoopEnd>> on_relay_event(RelayEventIn in);
  platform::async::Task<std::optional<LoopEnd>> on_stream_ended();
  platform::async::Task<void> on_membership(const RelayEventIn& in);
  void on_control(ControlFrameIn in);
  void on_tick(TickKind kind);
  void maintenance();
  platform::async::Task<void> shutdown_sequence();

  LoopSettings settings_;
  LoopPool& pool_;
  LoopRelay& relay_;
  queue::EventQueue& queue_;
  std::set<ChannelId> subscribed_;
  const filter::FilterRuntime& runtime_;
  platform::async::TimeSource& clock_;
  MembershipGate membership_;
  bool control_open_ = true;
  std::chrono::steady_clock::time_point last_maintenance_;
};

}  // namespace tessary_pruv_acp::main_loop
