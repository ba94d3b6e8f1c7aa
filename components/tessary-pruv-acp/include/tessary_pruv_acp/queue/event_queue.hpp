#pragma once
// The per-channel event queue: events that passed the author gate and the
// rules wait here, per channel, until an agent is free. A channel is either
// idle, queued, or in flight (a batch is out with a turn); failed turns come
// back with a growing back-off, cancelled turns leave their events for the
// next batch, and an event handed to a running turn by a native steer is
// withheld until the agent's answer is known.
//
// The queue does no I/O and reads no clock: every operation that depends on
// time is told the time by its caller (the harness's main task, its only
// user), so tests drive it on virtual time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nostr/event.hpp"
#include "tessary_pruv_acp/config/options.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_acp::queue {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using ChannelId = tessary_pruv_sdk::Uuid;
using config::DedupMode;

inline constexpr std::size_t kMaxQueuedPerChannel = 500;
inline constexpr std::size_t kMaxBatch = 50;
inline constexpr std::uint32_t kMaxRetries = 10;
inline constexpr std::chrono::seconds kDefaultInFlightTimeout{7300};
// Added to every extension of an in-flight deadline.
inline constexpr std::uint64_t kDeadlineBufferSecs = 100;
inline constexpr std::string_view kQueueLogTarget = "tessary_pruv_acp::queue";

struct QueuedEvent {
  nostr::Event event;
  std::string prompt_tag;  // the matching rule's tag, else its name
  Instant queued_at{};
  ChannelId channel_id;
};

struct BatchEvent {
  nostr::Event event;
  std::string prompt_tag;
  Instant queued_at{};
};

struct FlushBatch {
  std::vector<BatchEvent> events;            // to answer in this turn
  std::vector<BatchEvent> cancelled_events;  // earlier cancelled work of the channel
  ChannelId channel_id;
  // true: new messages arrived while the agent worked; false: a new request
  // superseded an interrupted one; absent: no flag was stored.
  std::optional<bool> steer_framing;
};

// An event's thread position and mentions.
struct ThreadTags {
  std::vector<std::string> mentions;
  std::optional<std::string> root;
  std::optional<std::string> parent;
  bool operator==(const ThreadTags&) const = default;
};

// `e` tags marked "root"/"reply" (four or more elements; later ones win) and
// the values of `p` tags. Only one of root and parent found fills the other.
ThreadTags parse_thread_tags(const nostr::Event& event);

struct ChannelIdHash {
  std::size_t operator()(const ChannelId& id) const noexcept;
};

// The base delay of the n-th retry (n from 0): 5 s doubled per retry, at most
// 300 s; it is jittered like the relay's waits (relay/jitter.hpp).
std::chrono::nanoseconds retry_base_delay(std::uint32_t previous_failures);

class EventQueue {
 public:
  explicit EventQueue(DedupMode dedup_mode) : dedup_mode_(dedup_mode) {}

  std::chrono::nanoseconds in_flight_timeout() const { return in_flight_timeout_; }
  void set_in_flight_timeout(std::chrono::nanoseconds timeout) { in_flight_timeout_ = timeout; }

  // false when drop mode discards an event of an in-flight channel.
  bool push(QueuedEvent event);
  // Exactly whether flush_next(now) would return a batch.
  bool has_flushable_work(Instant now);
  std::optional<FlushBatch> flush_next(Instant now);
  void mark_complete(const ChannelId& channel, Instant now);
  // A failed turn's batch: back to the front with back-off; after too many
  // failures it is handed back (dead-lettered) and the queue keeps nothing.
  std::optional<FlushBatch> requeue(FlushBatch batch, Instant now, WallTime wall);
  void requeue_preserve_timestamps(FlushBatch batch);
  void requeue_as_cancelled(FlushBatch batch, bool steer_framing);
  bool mark_native_steer_pending(const ChannelId& channel, std::string_view event_id);
  void remove_event(const ChannelId& channel, std::string_view event_id);
  void release_native_steer(const ChannelId& channel, std::string_view event_id);
  void extend_in_flight_deadline(const ChannelId& channel, std::uint64_t secs, Instant now);
  std::vector<std::string> drain_channel(const ChannelId& channel);

  // Removes back-off and failure entries whose back-off lies in the past and
  // whose channel is idle (the main loop's maintenance pass).
  void prune_expired_backoff(Instant now);

  // Read-only views for the dispatcher, logs and tests.
  bool is_in_flight(const ChannelId& channel) const { return in_flight_.contains(channel); }
  std::size_t queued_len(const ChannelId& channel) const;
  std::size_t queued_channels() const { return queues_.size(); }
  std::uint32_t failure_count(const ChannelId& channel) const;
  std::optional<Instant> backoff_until(const ChannelId& channel) const;
  std::optional<Instant> in_flight_deadline(const ChannelId& channel) const;
  std::size_t withheld_len(const ChannelId& channel) const;
  // The ids of the channel's queued events, front first.
  std::vector<std::string> queued_ids(const ChannelId& channel) const;

 private:
  struct InFlight {
    Instant deadline{};
    std::size_t dispatched = 0;
    // What went out, so that a turn that never reports back loses nothing.
    FlushBatch batch;
  };
  struct Cancelled {
    std::vector<BatchEvent> events;
    bool steer_framing = true;
  };
  template <class V>
  using ByChannel = std::unordered_map<ChannelId, V, ChannelIdHash>;

  void release_expired(Instant now);
  void restore_expired(const ChannelId& channel, InFlight flight);
  void recover_withheld(const ChannelId& channel);
  const ChannelId* next_eligible(Instant now) const;
  const ChannelId* next_cancelled() const;
  FlushBatch start_flight(const ChannelId& channel, FlushBatch batch, Instant now);
  // Puts events at the front in their order; keeps the cap by dropping the newest.
  void push_front(const ChannelId& channel, std::vector<QueuedEvent> events, std::string_view overflow_message);

  DedupMode dedup_mode_;
  std::chrono::nanoseconds in_flight_timeout_ = kDefaultInFlightTimeout;
  ByChannel<std::deque<QueuedEvent>> queues_;
  ByChannel<InFlight> in_flight_;
  ByChannel<Instant> backoff_until_;
  ByChannel<std::uint32_t> failure_counts_;
  ByChannel<Cancelled> cancelled_;
  ByChannel<std::vector<QueuedEvent>> withheld_;
};

}  // namespace tessary_pruv_acp::queue
