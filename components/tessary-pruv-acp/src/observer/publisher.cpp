/*
 * Turns observer events into encrypted, signed telemetry frames and publishes them at a limited
 * rate. A long-running loop subscribes to the hub and replays its snapshot. It then waits on
 * either the next event or a periodic tick. ObserverChunkCoalescer merges streamed text chunks
 * with the same key into runs, and a non-chunk event or a tick flushes pending runs first, so the
 * output keeps the input order. Before encryption each event is fitted to a byte budget by cutting
 * the middle out of its longest shrinkable strings, and ObserverPublishPacer delays each send to
 * hold a per-window count and a minimum spacing.
 */
#include "tessary_pruv_acp/observer/publisher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_core/observer.hpp"

namespace tessary_pruv_acp::observer {

namespace {

using platform::json;

// Walks nested object keys in order and returns a pointer into value, or nullptr as soon as a step
// is not an object or lacks the key; an empty path returns value itself.
const json* find_path(const json& value, std::initializer_list<const char*> path) {
  const json* at = &value;
  for (const char* name : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// The chunk's text when the event is a streamed chunk.
const std::string* chunk_text(const ObserverEvent& event) {
  const json* update = find_path(event.payload, {"params", "update"});
  if (!update) return nullptr;
  const json* kind = find_path(*update, {"sessionUpdate"});
  if (!kind || !kind->is_string()) return nullptr;
  const auto& k = kind->get_ref<const std::string&>();
  // Only these three update kinds count as chunks; any other kind, or a missing or non-string
  // content.text, makes the event a non-chunk that ingest passes straight through.
  if (k != "user_message_chunk" && k != "agent_message_chunk" && k != "agent_thought_chunk") return nullptr;
  const json* text = find_path(*update, {"content", "text"});
  if (!text || !text->is_string()) return nullptr;
  return &text->get_ref<const std::string&>();
}

// UTF-8 continuation bytes match 10xxxxxx; keeping cuts off them keeps multi-byte characters
// whole.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offsets for eliding a string's middle: keep [0, head_end) and [tail_start, end), drop what
// lies between.
struct Cut {
  std::size_t head_end;
  std::size_t tail_start;
};

// Keeps up to kShrinkKeep bytes at each end, stepping the head cut back and the tail cut forward
// off continuation bytes. With kShrinkKeep of 4 and 10 ASCII bytes, head is 4 and tail is 6, so
// bytes 4 and 5 go. With 6 bytes, tail would be 2 and is raised to 4, leaving an empty middle.
Cut cut_points(std::string_view text) {
  std::size_t head = std::min(kShrinkKeep, text.size());
  while (head > 0 && head < text.size() && is_continuation(text[head])) --head;
  std::size_t tail = text.size() > kShrinkKeep ? text.size() - kShrinkKeep : 0;
  while (tail < text.size() && is_continuation(text[tail])) ++tail;
  return {head, std::max(tail, head)};
}

// Its length grows with the digit count of removed, so only a full length comparison, as in
// leaf_shrinks, tells whether a cut pays off.
std::string marker(std::size_t removed) { return fmt::format("\xE2\x80\xA6[elided {} bytes]\xE2\x80\xA6", removed); }

// Recursively finds the largest size among string elements that leaf_shrinks accepts; nullopt when
// no string can shrink, which ends the loop in fit_observer_event_to_budget.
std::optional<std::size_t> max_shrinkable_len(const json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return leaf_shrinks(s) ? std::optional(s.size()) : std::nullopt;
  }
  if (!value.is_array() && !value.is_object()) return std::nullopt;
  std::optional<std::size_t> best;
  for (const auto& item : value) {
    auto len = max_shrinkable_len(item);
    if (len && (!best || *len > *best)) best = len;
  }
  return best;
}

// Returns the first shrinkable string, in traversal order, whose size equals len; paired with
// max_shrinkable_len so each pass cuts one of the longest.
json* find_leaf_with_len(json& value, std::size_t len) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s.size() == len && leaf_shrinks(s) ? &value : nullptr;
  }
  if (!value.is_array() && !value.is_object()) return nullptr;
  for (auto& item : value)
    if (json* found = find_leaf_with_len(item, len)) return found;
  return nullptr;
}

// Dumped JSON size, or 0 if dumping throws.
std::size_t serialized_len(const json& value) {
  try {
    return platform::dump(value).size();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Writes text only when params, update and content each exist as objects; otherwise the payload is
// left as it was and the text is discarded.
void set_observer_chunk_text(json& payload, std::string text) {
  if (!payload.is_object()) return;
  auto params = payload.find("params");
  if (params == payload.end() || !params->is_object()) return;
  auto update = params->find("update");
  if (update == params->end() || !update->is_object()) return;
  auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return;
  (*content)["text"] = std::move(text);
}

// Puts each run's merged text back into its first event and returns the events in the order their
// runs started, leaving nothing pending.
std::vector<ObserverEvent> ObserverChunkCoalescer::flush() {
  std::vector<ObserverEvent> out;
  out.reserve(pending_.size());
  for (auto& p : pending_) {
    set_observer_chunk_text(p.event.payload, std::move(p.text));
    out.push_back(std::move(p.event));
  }
  pending_.clear();
  return out;
}

// Returns the events ready to publish now, possibly none. A non-chunk event flushes every pending
// run ahead of itself, so its position in the output matches its position in the input.
std::vector<ObserverEvent> ObserverChunkCoalescer::ingest(ObserverEvent event) {
  const std::string* text = chunk_text(event);
  if (!text) {
    auto out = flush();
    out.push_back(std::move(event));
    return out;
  }
  const json& update = event.payload["params"]["update"];
  // The key combines the update kind, the optional message id, channel, session, turn and agent
  // index.
  Key key{update["sessionUpdate"].get<std::string>(), std::nullopt, event.channel_id, event.session_id,
          event.turn_id, event.agent_index};
  if (auto m = update.find("messageId"); m != update.end() && m->is_string()) key.message_id = m->get<std::string>();

  auto run = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.key == key; });
  // A matching run absorbs the chunk while the combined text stays under kMergeLimit; the run
  // keeps its first event's other fields but takes the newest seq and timestamp.
  if (run != pending_.end() && run->text.size() + text->size() < kMergeLimit) {
    run->text += *text;
    run->event.seq = event.seq;
    run->event.timestamp = std::move(event.timestamp);
    return {};
  }
  std::vector<ObserverEvent> out;
  // If the matching run is too full, every pending run is flushed first so the new run cannot
  // overtake them. A chunk with no matching run opens a new run beside the existing ones without
  // flushing.
  if (run != pending_.end()) out = flush();
  std::string first = *text;
  pending_.push_back({std::move(key), std::move(event), std::move(first)});
  return out;
}

// True only when the cut plus marker is strictly shorter than the original. Empty strings and
// strings with no middle never qualify, so each pass of the budget loop strictly shortens a string
// and the loop ends.
bool leaf_shrinks(std::string_view text) {
  if (text.empty()) return false;
  const Cut c = cut_points(text);
  if (c.tail_start <= c.head_end) return false;
  return c.head_end + marker(c.tail_start - c.head_end).size() + (text.size() - c.tail_start) < text.size();
}

// Events under kEventBudget are left alone. Otherwise it repeatedly elides the middle of the
// longest shrinkable string and updates the event's length from that one string's change, without
// dumping the whole event again. If shrinking cannot reach the budget, the payload becomes a stub
// that records its original size.
void fit_observer_event_to_budget(ObserverEvent& event) {
  std::size_t length = event.to_json().size();
  if (length < kEventBudget) return;
  // Measured before any string is cut, so originalBytes reports the untrimmed payload.
  const std::size_t payload_size = serialized_len(event.payload);
  while (auto len = max_shrinkable_len(event.payload)) {
    json* leaf = find_leaf_with_len(event.payload, *len);
    if (!leaf) break;
    const std::string& old = leaf->get_ref<const std::string&>();
    const Cut c = cut_points(old);
    std::string shrunk =
        old.substr(0, c.head_end) + marker(c.tail_start - c.head_end) + old.substr(c.tail_start);
    // The event's length changes by the change of this one string's JSON form.
    const std::size_t before = serialized_len(*leaf);
    *leaf = std::move(shrunk);
    // Example: a 9000-byte event whose string goes from 6002 to 1500 serialized bytes is now
    // counted as 4498.
    length = length - before + serialized_len(*leaf);
    if (length < kEventBudget) return;
  }
  event.payload = json{{"elided", event.kind + " payload too large"}, {"originalBytes", payload_size}};
}

// Drops sends older than kPacingWindow, then allows a send only if both limits pass: fewer than
// kMaxPerWindow recent sends, and next_allowed_ reached. Allowed sends return nullopt, record now
// and push next_allowed_ out by kMinSpacing. Otherwise it returns the later of the oldest send's
// expiry and next_allowed_. Example with 3 per 1 s and sends at 0, 0.2 and 0.4, at 0.5 it returns
// 1.0 or later.
std::optional<Instant> ObserverPublishPacer::try_acquire(Instant now) {
  while (!recent_.empty() && now - recent_.front() >= kPacingWindow) recent_.pop_front();
  Instant deadline = next_allowed_;
  if (recent_.size() >= kMaxPerWindow) deadline = std::max(recent_.front() + kPacingWindow, next_allowed_);
  if (deadline > now) return deadline;
  recent_.push_back(now);
  next_allowed_ = now + kMinSpacing;
  return std::nullopt;
}

// Fits the event to the budget, encrypts its ordered JSON for the owner, wraps the ciphertext in a
// telemetry frame carrying owner and agent keys in hex, and signs it with created_at. Encryption
// and frame-building failures come back as messages.
std::expected<nostr::Event, std::string> build_telemetry_frame(const ObserverPublisherInputs& in, ObserverEvent event,
                                                               std::int64_t created_at) {
  namespace core = tessary_pruv_core::observer;
  fit_observer_event_to_budget(event);
  auto ciphertext = core::encrypt_observer_payload(in.agent_keys, in.owner, event.to_ordered_json());
  if (!ciphertext)
    return std::unexpected(fmt::format("failed to encrypt relay observer event: {}", ciphertext.error().message()));
  auto frame = core::build_agent_observer_frame(in.owner.to_hex(), in.agent_keys.public_key().to_hex(),
                                                core::FRAME_TELEMETRY, std::move(*ciphertext));
  if (!frame) return std::unexpected(fmt::format("failed to build relay observer event: {}", frame.error().message()));
  return nostr::sign_event(*frame, in.agent_keys, created_at);
}

namespace {

namespace pa = platform::async;
namespace log = tessary_pruv_acp::logging;
using RecvResult = std::expected<ObserverEvent, pa::BroadcastRecvError>;

// Injected wall clock when set, else the system clock, truncated to whole seconds since the epoch.
std::int64_t unix_secs(const WallClock& wall) {
  const auto t = wall ? wall() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Sends one at a time in vector order, so pacing applies between every pair.
pa::Task<void> publish_all(const ObserverPublisherInputs& in, std::vector<ObserverEvent> events,
                           ObserverPublishPacer& pacer, pa::TimeSource& clock, const WallClock& wall) {
  for (auto& e : events) co_await publish_relay_observer_event(in, std::move(e), pacer, clock, wall);
}

// The next event or the tick, whichever comes first. A value the receiver
// already took is never lost: when both finish together both are reported.
struct Woken {
  // Set when the receive side finished without error; the result may itself be an event or a lag
  // or closed error.
  std::optional<RecvResult> received;
  bool tick = false;
};

// A buffered event or receive error is returned from try_recv without spawning anything; only on
// Empty are recv and the tick wait raced. received is left unset when the receive side ended with
// an error, and tick holds what the tick wait reported.
pa::Task<Woken> next_input(pa::BroadcastReceiver<ObserverEvent>& rx, pa::TimeSource& clock, Instant tick) {
  if (auto ready = rx.try_recv(); ready || ready.error().kind != pa::BroadcastRecvError::Kind::Empty)
    co_return Woken{std::move(ready), false};
  namespace ex = boost::asio::experimental;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto group = ex::make_parallel_group(boost::asio::co_spawn(executor, rx.recv(), boost::asio::deferred),
                                       boost::asio::co_spawn(executor, clock.wait_until(tick), boost::asio::deferred));
  auto [order, recv_error, value, tick_error, reached] = co_await group.async_wait(ex::wait_for_one(), boost::asio::deferred);
  (void)order;
  (void)tick_error;
  Woken out;
  if (!recv_error) out.received = std::move(value);
  out.tick = reached;
  co_return out;
}

}  // namespace

// Sleeps and asks the pacer again until it grants a slot, then builds and hands the frame to the
// publisher. Build and publish failures are only logged; the event is dropped, not retried.
pa::Task<void> publish_relay_observer_event(const ObserverPublisherInputs& in, ObserverEvent event,
                                            ObserverPublishPacer& pacer, pa::TimeSource& clock, const WallClock& wall) {
  while (auto until = pacer.try_acquire(clock.now())) co_await clock.sleep_until(*until);
  auto frame = build_telemetry_frame(in, std::move(event), unix_secs(wall));
  if (!frame) {
    log::warn(kObserverLogTarget, frame.error());
    co_return;
  }
  auto handed = co_await in.publisher->publish_event(std::move(*frame));
  if (!handed) log::warn(kObserverLogTarget, fmt::format("relay observer event dropped: {}", handed.error()));
}

// Subscribes before taking the snapshot, then publishes the snapshot and takes its highest seq as
// a watermark for filtering live events.
pa::Task<void> run_relay_observer_publisher(ObserverPublisherInputs in, pa::TimeSource& clock, WallClock wall) {
  auto rx = in.hub.subscribe();
  const auto snapshot = in.hub.snapshot();
  std::uint64_t watermark = 0;
  for (const auto& e : snapshot) watermark = std::max(watermark, e.seq);
  ObserverChunkCoalescer coalescer;
  ObserverPublishPacer pacer(clock.now());
  for (const auto& e : snapshot) co_await publish_all(in, coalescer.ingest(e), pacer, clock, wall);

  Instant next_tick = clock.now();  // the first tick is due at once
  for (;;) {
    Woken woken = co_await next_input(rx, clock, next_tick);
    if (woken.received) {
      auto& r = *woken.received;
      if (r) {
        // Events at or below the watermark were already published from the snapshot.
        if (r->seq > watermark) co_await publish_all(in, coalescer.ingest(std::move(*r)), pacer, clock, wall);
      } else if (r.error().kind == pa::BroadcastRecvError::Kind::Lagged) {
        // Flushing after a gap keeps chunks received after it from merging into runs started
        // before it.
        co_await publish_all(in, coalescer.flush(), pacer, clock, wall);
        log::warn(kObserverLogTarget, "relay observer publisher lagged", {{"dropped", std::to_string(r.error().lagged)}});
      } else if (r.error().kind == pa::BroadcastRecvError::Kind::Closed) {
        // On close the pending runs go out and the publisher ends.
        co_await publish_all(in, coalescer.flush(), pacer, clock, wall);
        co_return;
      }
    }
    if (woken.tick) {
      // Each tick publishes whatever runs have built up, so a partial message waits at most about
      // one kFlushPeriod.
      co_await publish_all(in, coalescer.flush(), pacer, clock, wall);
      // Missed ticks are skipped, not caught up.
      const Instant now = clock.now();
      while (next_tick <= now) next_tick += kFlushPeriod;
    }
  }
}

}  // namespace tessary_pruv_acp::observer
