#pragma once
// The relay observer publisher: carries the hub's events to the agent's
// owner as encrypted, signed telemetry frames (kind 24200). Runs of streamed
// message chunks are merged, oversized events are shrunk to the encryption
// limit, and publications are paced (167 ms apart, 90 per minute).
//
// The decisions (coalescing, budget, pacing) are plain types without I/O;
// the task around them only waits and hands frames to the relay session.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/observer/hub.hpp"

namespace tessary_pruv_acp::observer {

inline constexpr std::size_t kMergeLimit = 60000;       // a merged run's text stays below this
inline constexpr std::size_t kEventBudget = 65536;      // an event's JSON stays below this
inline constexpr std::size_t kShrinkKeep = 3000;        // bytes kept at each end of a shrunk text
inline constexpr std::chrono::milliseconds kFlushPeriod{500};
inline constexpr std::chrono::milliseconds kMinSpacing{167};
inline constexpr std::size_t kMaxPerWindow = 90;
inline constexpr std::chrono::seconds kPacingWindow{60};
inline constexpr std::string_view kObserverLogTarget = "tessary_pruv_acp::observer";

// Sets `params.update.content.text` when `params.update.content` is an object.
void set_observer_chunk_text(platform::json& payload, std::string text);

// Merges runs of streamed chunks ("user_message_chunk", "agent_message_chunk",
// "agent_thought_chunk") of one message into one event.
class ObserverChunkCoalescer {
 public:
  // The events ready to publish, in order (often none).
  std::vector<ObserverEvent> ingest(ObserverEvent event);
  // Every pending run as its merged event, oldest first.
  std::vector<ObserverEvent> flush();
  bool empty() const { return pending_.empty(); }

 private:
  struct Key {
    std::string session_update;
    std::optional<std::string> message_id;
    std::optional<std::string> channel_id, session_id, turn_id;
    std::optional<std::uint32_t> agent_index;
    bool operator==(const Key&) const = default;
  };
  struct Pending {
    Key key;
    ObserverEvent event;  // the first chunk, with the latest seq and timestamp
    std::string text;
  };
  std::vector<Pending> pending_;
};

// Shrinks the longest texts of the payload (keeping 3000 bytes at each end)
// until the event's JSON is below the budget; when that is not enough the
// payload becomes {"elided": "<kind> payload too large", "originalBytes": n}.
void fit_observer_event_to_budget(ObserverEvent& event);
// Whether shrinking would make the text shorter.
bool leaf_shrinks(std::string_view text);

using Instant = platform::async::Clock::time_point;

// Publication pacing on the caller's clock: at least kMinSpacing apart and at
// most kMaxPerWindow in any kPacingWindow.
class ObserverPublishPacer {
 public:
  explicit ObserverPublishPacer(Instant start) : next_allowed_(start + kMinSpacing) {}
  // None: the publication may go now and is recorded. Otherwise the instant
  // to wait for before asking again.
  std::optional<Instant> try_acquire(Instant now);

 private:
  std::deque<Instant> recent_;
  Instant next_allowed_;
};

// Where frames go: the relay session's publish command. The error is the
// relay error's text.
class RelayEventPublisher {
 public:
  virtual ~RelayEventPublisher() = default;
  virtual platform::async::Task<std::expected<void, std::string>> publish_event(nostr::Event event) = 0;
};

struct ObserverPublisherInputs {
  ObserverHandle hub;
  std::shared_ptr<RelayEventPublisher> publisher;
  nostr::Keys agent_keys;
  nostr::PublicKey owner;
};

// Fits, encrypts for the owner, frames ("telemetry") and signs one event at
// `created_at`; the error is the warning to log.
std::expected<nostr::Event, std::string> build_telemetry_frame(const ObserverPublisherInputs& in, ObserverEvent event,
                                                               std::int64_t created_at);

// Waits for the pacer, then builds and hands over one frame; failures are
// logged and lose the event.
platform::async::Task<void> publish_relay_observer_event(const ObserverPublisherInputs& in, ObserverEvent event,
                                                         ObserverPublishPacer& pacer, platform::async::TimeSource& clock,
                                                         const WallClock& wall);

// The publisher task: replays what the hub holds, then publishes every new
// event (chunk runs merged, flushed every 500 ms) until the hub closes.
// Frames are signed at the wall clock's time (the system clock when empty).
platform::async::Task<void> run_relay_observer_publisher(ObserverPublisherInputs in, platform::async::TimeSource& clock,
                                                         WallClock wall = {});

}  // namespace tessary_pruv_acp::observer
