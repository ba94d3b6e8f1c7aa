/*
 * Per-channel event queue that builds dispatch batches and allows at most one batch in flight per
 * channel. push appends to a channel's FIFO. flush_next picks the eligible channel with the oldest
 * head, moves up to kMaxBatch events into an in-flight record with a deadline, and folds in
 * cancelled work. Results come back through mark_complete, requeue (backoff and a retry cap),
 * requeue_preserve_timestamps or requeue_as_cancelled. Turns that never report are restored by
 * release_expired, which runs first in both flush_next and has_flushable_work. Events acknowledged
 * as native steers are withheld from dispatch until they are released, removed or recovered on
 * expiry.
 */
#include "tessary_pruv_acp/queue/event_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/relay/jitter.hpp"

namespace tessary_pruv_acp::queue {

namespace {

namespace log = tessary_pruv_acp::logging;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string limit_text() { return std::to_string(kMaxQueuedPerChannel); }

// queued_at travels with the batch, so requeued events keep their place in the oldest-first choice
// of next_eligible.
BatchEvent to_batch(QueuedEvent&& q) { return {std::move(q.event), std::move(q.prompt_tag), q.queued_at}; }

QueuedEvent to_queued(BatchEvent&& b, const ChannelId& channel) {
  return {std::move(b.event), std::move(b.prompt_tag), b.queued_at, channel};
}

std::vector<QueuedEvent> to_queued(std::vector<BatchEvent>&& events, const ChannelId& channel) {
  std::vector<QueuedEvent> out;
  out.reserve(events.size());
  for (auto& b : events) out.push_back(to_queued(std::move(b), channel));
  return out;
}

// The id of an event compared with a caller's hex text, without building a string.
bool id_equals(const nostr::Event& event, std::string_view hex) {
  // Matches lowercase hex only: an uppercase id, or any length other than 64, never matches. Each
  // id byte is compared as two nibbles, so byte 0x3f must appear as '3' then 'f'.
  if (hex.size() != 64) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    if (hex[2 * i] != kDigits[event.id[i] >> 4] || hex[2 * i + 1] != kDigits[event.id[i] & 0xF]) return false;
  }
  return true;
}

// Prints the delay as a plain double count of seconds, so 7.5 s becomes 7.5.
std::string fractional_secs(nanoseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

}  // namespace

// An e tag counts only with its marker at index 3, so unmarked e tags are ignored, and a later tag
// overwrites an earlier one with the same marker. Every p tag adds a mention in order, duplicates
// included. Afterwards root and parent fill each other in: a reply-only event gets root equal to
// its parent.
ThreadTags parse_thread_tags(const nostr::Event& event) {
  ThreadTags out;
  for (const auto& tag : event.tags) {
    const auto& v = tag.values;
    if (v.empty()) continue;
    if (v[0] == "e" && v.size() >= 4) {
      if (v[3] == "root") {
        out.root = v[1];
      } else if (v[3] == "reply") {
        out.parent = v[1];
      }
    } else if (v[0] == "p" && v.size() >= 2) {
      out.mentions.push_back(v[1]);
    }
  }
  if (out.parent && !out.root) out.root = out.parent;
  if (out.root && !out.parent) out.parent = out.root;
  return out;
}

std::size_t ChannelIdHash::operator()(const ChannelId& id) const noexcept {
  // Version-4 UUIDs are random: eight of their bytes are a good hash.
  std::uint64_t h;
  // Bytes 8 to 15 are read in host byte order. The xor with h >> 29 folds upper bits into the low
  // bits that pick a bucket.
  std::memcpy(&h, id.bytes().data() + 8, sizeof h);
  return static_cast<std::size_t>(h ^ (h >> 29));
}

nanoseconds retry_base_delay(std::uint32_t previous_failures) {
  // 5 s doubled for each previous failure, with the exponent capped at 6. Zero failures give 5 s
  // and three give 40 s; six or more give 320 s, which the 300 s ceiling clips to 300 s.
  const auto base = seconds(5) * (std::int64_t{1} << std::min<std::uint32_t>(previous_failures, 6));
  return std::min<nanoseconds>(base, seconds(300));
}

// Returns false only when drop mode discards an event for a channel with a batch in flight; other
// modes queue it behind the flight. At the depth cap the oldest event is evicted and push still
// returns true.
bool EventQueue::push(QueuedEvent event) {
  const ChannelId channel = event.channel_id;
  if (dedup_mode_ == DedupMode::Drop && in_flight_.contains(channel)) {
    log::log(log::Level::Debug, kQueueLogTarget, "dropping event for in-flight channel (drop mode)",
             {{"channel_id", channel.to_string()}});
    return false;
  }
  auto& queue = queues_[channel];
  if (queue.size() >= kMaxQueuedPerChannel) {
    queue.pop_front();
    log::warn(kQueueLogTarget, "queue depth cap reached — dropped oldest event",
              {{"channel_id", channel.to_string()}, {"limit", limit_text()}});
  }
  queue.push_back(std::move(event));
  return true;
}

// Expired channels are sorted, so release order and logs do not depend on hash order. Withheld
// steers are pushed to the front before the batch is, which leaves the batch ahead of them.
void EventQueue::release_expired(Instant now) {
  std::vector<ChannelId> expired;
  for (const auto& [channel, flight] : in_flight_)
    if (flight.deadline <= now) expired.push_back(channel);
  std::sort(expired.begin(), expired.end());
  for (const auto& channel : expired) {
    // Extracting the record first makes the channel eligible again for the events put back below.
    auto node = in_flight_.extract(channel);
    InFlight flight = std::move(node.mapped());
    log::error(kQueueLogTarget,
               fmt::format("BUG: in-flight channel expired without mark_complete — auto-releasing; {} dispatched "
                           "event(s) orphaned",
                           flight.dispatched),
               {{"channel_id", channel.to_string()},
                {"lost_events", std::to_string(flight.dispatched)},
                {"deadline_secs",
                 std::to_string(std::chrono::duration_cast<seconds>(in_flight_timeout_).count())}});
    recover_withheld(channel);
    restore_expired(channel, std::move(flight));
  }
}

// A turn that never reported back must not lose its events: they go back to
// the front of the queue (ahead of recovered steer events, which arrived
// later) as a failed attempt, and its cancelled work goes back to the
// cancelled list.
void EventQueue::restore_expired(const ChannelId& channel, InFlight flight) {
  FlushBatch& batch = flight.batch;
  // Expiry counts as a failure on the same counter that requeue uses. Past kMaxRetries, the batch
  // and its cancelled events are discarded and the retry state is reset. No backoff is set here,
  // so a restored batch is eligible on the next flush.
  const std::uint32_t attempt = ++failure_counts_[channel];
  if (attempt > kMaxRetries) {
    log::error(kQueueLogTarget,
               fmt::format("dead-lettering batch after {} retries — discarding {} events", kMaxRetries,
                           batch.events.size()),
               {{"channel_id", channel.to_string()},
                {"attempt", std::to_string(attempt)},
                {"events", std::to_string(batch.events.size())}});
    failure_counts_.erase(channel);
    backoff_until_.erase(channel);
    return;
  }
  if (!batch.cancelled_events.empty()) {
    // The batch's cancelled events go ahead of any cancelled events gathered since. steer_framing
    // is overwritten only when the batch carried one.
    auto& cancelled = cancelled_[channel];
    cancelled.events.insert(cancelled.events.begin(), std::make_move_iterator(batch.cancelled_events.begin()),
                            std::make_move_iterator(batch.cancelled_events.end()));
    if (batch.steer_framing) cancelled.steer_framing = *batch.steer_framing;
  }
  const std::size_t n = batch.events.size();
  push_front(channel, to_queued(std::move(batch.events), channel),
             "in-flight expiry requeue overflow — dropped newest event to enforce cap");
  log::warn(kQueueLogTarget, "in-flight expiry requeued the dispatched batch at the front of its channel",
            {{"channel_id", channel.to_string()}, {"attempt", std::to_string(attempt)},
             {"events", std::to_string(n)}});
}

void EventQueue::recover_withheld(const ChannelId& channel) {
  // Nothing to recover when the channel has no withheld list; the list is taken out entirely, so
  // none of it stays withheld.
  auto node = withheld_.extract(channel);
  if (node.empty()) return;
  const std::size_t recovered = node.mapped().size();
  push_front(channel, std::move(node.mapped()),
             "withheld-steer recovery overflow — dropped newest event to enforce cap");
  log::warn(kQueueLogTarget,
            "in-flight expiry recovered withheld steer event(s) — steer ack never arrived; normal dispatch will "
            "deliver",
            {{"channel_id", channel.to_string()}, {"recovered", std::to_string(recovered)}});
}

void EventQueue::push_front(const ChannelId& channel, std::vector<QueuedEvent> events,
                            std::string_view overflow_message) {
  // Events are inserted in their given order ahead of the existing ones, and the queue is then
  // trimmed from the back. On overflow the newest queued events are lost rather than the restored
  // ones: at a cap of C with C-1 queued, restoring 3 drops the last 2.
  if (events.empty()) return;
  auto& queue = queues_[channel];
  queue.insert(queue.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  while (queue.size() > kMaxQueuedPerChannel) {
    queue.pop_back();
    log::warn(kQueueLogTarget, overflow_message, {{"channel_id", channel.to_string()}, {"limit", limit_text()}});
  }
}

// The eligible channel whose oldest waiting event was queued first; ties go
// to the smaller channel id, so the choice does not depend on hashing.
const ChannelId* EventQueue::next_eligible(Instant now) const {
  // Channels with a flight or an unexpired backoff are skipped. The pointer refers to a key in
  // queues_ and is valid until that entry is erased.
  const ChannelId* best = nullptr;
  Instant best_at{};
  for (const auto& [channel, queue] : queues_) {
    if (queue.empty() || in_flight_.contains(channel)) continue;
    if (auto b = backoff_until_.find(channel); b != backoff_until_.end() && b->second > now) continue;
    const Instant at = queue.front().queued_at;
    if (!best || at < best_at || (at == best_at && channel < *best)) {
      best = &channel;
      best_at = at;
    }
  }
  return best;
}

const ChannelId* EventQueue::next_cancelled() const {
  // Cancelled work carries no timestamp, so the smallest channel id without a flight is chosen.
  const ChannelId* best = nullptr;
  for (const auto& [channel, cancelled] : cancelled_)
    if (!in_flight_.contains(channel) && (!best || channel < *best)) best = &channel;
  return best;
}

bool EventQueue::has_flushable_work(Instant now) {
  // Not const because expired flights are released first, which can make channels eligible.
  release_expired(now);
  return next_eligible(now) != nullptr || next_cancelled() != nullptr;
}

FlushBatch EventQueue::start_flight(const ChannelId& channel, FlushBatch batch, Instant now) {
  // The in-flight record keeps its own copy of the batch and its event count for release_expired;
  // the caller gets the batch itself.
  in_flight_[channel] = InFlight{now + in_flight_timeout_, batch.events.size(), batch};
  return batch;
}

std::optional<FlushBatch> EventQueue::flush_next(Instant now) {
  // Queued work is preferred over cancelled-only work. The n events taken are the oldest in queue
  // order; the stable sort by created_at then keeps queue order among equal timestamps.
  release_expired(now);
  if (const ChannelId* found = next_eligible(now)) {
    const ChannelId channel = *found;
    auto it = queues_.find(channel);
    auto& queue = it->second;
    const std::size_t n = std::min(queue.size(), kMaxBatch);
    FlushBatch batch;
    batch.channel_id = channel;
    batch.events.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.events.push_back(to_batch(std::move(queue.front())));
      queue.pop_front();
    }
    if (queue.empty()) queues_.erase(it);
    std::stable_sort(batch.events.begin(), batch.events.end(), [](const BatchEvent& a, const BatchEvent& b) {
      return a.event.created_at < b.event.created_at;
    });
    // Pending cancelled work for the channel rides along in separate fields of the same batch.
    if (auto c = cancelled_.extract(channel); !c.empty()) {
      batch.cancelled_events = std::move(c.mapped().events);
      batch.steer_framing = c.mapped().steer_framing;
    }
    return start_flight(channel, std::move(batch), now);
  }
  if (const ChannelId* found = next_cancelled()) {
    const ChannelId channel = *found;
    auto c = cancelled_.extract(channel);
    FlushBatch batch;
    batch.channel_id = channel;
    batch.events = std::move(c.mapped().events);
    batch.steer_framing = c.mapped().steer_framing;
    return start_flight(channel, std::move(batch), now);
  }
  return std::nullopt;
}

void EventQueue::mark_complete(const ChannelId& channel, Instant now) {
  // The flight is always cleared. If a backoff is still pending, as it is right after requeue, the
  // failure count and the backoff are both kept; otherwise both are reset.
  in_flight_.erase(channel);
  if (auto b = backoff_until_.find(channel); b != backoff_until_.end() && b->second > now) return;
  backoff_until_.erase(channel);
  failure_counts_.erase(channel);
}

// Returns the batch only when it is dead-lettered, for the caller to handle. Otherwise the events
// go back to the front with a backoff based on the failure count before this attempt: attempt 1
// waits about 5 s and attempt 2 about 10 s, before jitter. Cancelled events in the batch are not
// put back here.
std::optional<FlushBatch> EventQueue::requeue(FlushBatch batch, Instant now, WallTime wall) {
  const ChannelId channel = batch.channel_id;
  std::uint32_t& count = failure_counts_[channel];
  const std::uint32_t previous = count;
  const std::uint32_t attempt = ++count;
  const std::size_t n = batch.events.size();
  if (attempt > kMaxRetries) {
    log::error(kQueueLogTarget,
               fmt::format("dead-lettering batch after {} retries — discarding {} events", kMaxRetries, n),
               {{"channel_id", channel.to_string()},
                {"attempt", std::to_string(attempt)},
                {"events", std::to_string(n)}});
    failure_counts_.erase(channel);
    backoff_until_.erase(channel);
    return batch;
  }
  const auto delay = relay::jittered_duration(retry_base_delay(previous), wall);
  log::warn(kQueueLogTarget, "requeueing failed batch with backoff",
            {{"channel_id", channel.to_string()},
             {"attempt", std::to_string(attempt)},
             {"max", std::to_string(kMaxRetries)},
             {"delay_secs", fractional_secs(delay)},
             {"events", std::to_string(n)}});
  push_front(channel, to_queued(std::move(batch.events), channel),
             "requeue overflow — dropped newest event to enforce cap");
  backoff_until_[channel] = now + delay;
  return std::nullopt;
}

void EventQueue::requeue_preserve_timestamps(FlushBatch batch) {
  // Puts the events back at the front without touching the failure count or the backoff.
  const ChannelId channel = batch.channel_id;
  push_front(channel, to_queued(std::move(batch.events), channel),
             "requeue_preserve overflow — dropped newest event to enforce cap");
}

void EventQueue::requeue_as_cancelled(FlushBatch batch, bool steer_framing) {
  // Appends the batch's cancelled events and then its events after any already gathered;
  // steer_framing is overwritten in every case.
  auto& cancelled = cancelled_[batch.channel_id];
  for (auto* list : {&batch.cancelled_events, &batch.events})
    cancelled.events.insert(cancelled.events.end(), std::make_move_iterator(list->begin()),
                            std::make_move_iterator(list->end()));
  cancelled.steer_framing = steer_framing;
}

bool EventQueue::mark_native_steer_pending(const ChannelId& channel, std::string_view event_id) {
  // Moves a queued event into the withheld list, out of dispatch's reach. Returns false when the
  // channel or the id is not queued.
  auto it = queues_.find(channel);
  if (it == queues_.end()) return false;
  auto& queue = it->second;
  auto found = std::find_if(queue.begin(), queue.end(), [&](const QueuedEvent& q) { return id_equals(q.event, event_id); });
  if (found == queue.end()) return false;
  withheld_[channel].push_back(std::move(*found));
  queue.erase(found);
  if (queue.empty()) queues_.erase(it);
  return true;
}

void EventQueue::remove_event(const ChannelId& channel, std::string_view event_id) {
  // Removes matches from both the withheld and the queued lists and erases lists that become
  // empty. Cancelled and in-flight events are not touched.
  auto matches = [&](const QueuedEvent& q) { return id_equals(q.event, event_id); };
  if (auto w = withheld_.find(channel); w != withheld_.end()) {
    std::erase_if(w->second, matches);
    if (w->second.empty()) withheld_.erase(w);
  }
  if (auto q = queues_.find(channel); q != queues_.end()) {
    std::erase_if(q->second, matches);
    if (q->second.empty()) queues_.erase(q);
  }
}

void EventQueue::release_native_steer(const ChannelId& channel, std::string_view event_id) {
  // A released steer goes to the front of its channel, so the next dispatch delivers it first.
  auto w = withheld_.find(channel);
  if (w == withheld_.end()) return;
  auto& list = w->second;
  auto found = std::find_if(list.begin(), list.end(), [&](const QueuedEvent& q) { return id_equals(q.event, event_id); });
  if (found == list.end()) return;
  std::vector<QueuedEvent> one;
  one.push_back(std::move(*found));
  list.erase(found);
  if (list.empty()) withheld_.erase(w);
  push_front(channel, std::move(one), "release_native_steer overflow — dropped newest event to enforce cap");
}

void EventQueue::extend_in_flight_deadline(const ChannelId& channel, std::uint64_t secs, Instant now) {
  // Only extends the deadline: a new value of now + secs + buffer that is not later than the
  // current one is ignored, as is a channel with no flight.
  auto it = in_flight_.find(channel);
  if (it == in_flight_.end()) return;
  const Instant extended = now + seconds(static_cast<std::int64_t>(secs + kDeadlineBufferSecs));
  if (extended <= it->second.deadline) return;
  log::info(kQueueLogTarget,
            fmt::format("extending in-flight deadline by {}s + {}s buffer", secs, kDeadlineBufferSecs),
            {{"channel_id", channel.to_string()}});
  it->second.deadline = extended;
}

std::vector<std::string> EventQueue::drain_channel(const ChannelId& channel) {
  // Returns only the ids of queued events. Withheld, cancelled and retry state are discarded
  // without being reported, and any in-flight record is left in place.
  std::vector<std::string> ids;
  if (auto node = queues_.extract(channel); !node.empty()) {
    ids.reserve(node.mapped().size());
    for (const auto& q : node.mapped()) ids.push_back(q.event.id_hex());
  }
  backoff_until_.erase(channel);
  failure_counts_.erase(channel);
  cancelled_.erase(channel);
  withheld_.erase(channel);
  return ids;
}

void EventQueue::prune_expired_backoff(Instant now) {
  // Drops backoffs that have passed, together with their failure counts, but keeps both while the
  // channel is in flight.
  std::erase_if(backoff_until_, [&](const auto& entry) {
    const auto& [channel, until] = entry;
    if (until > now || in_flight_.contains(channel)) return false;
    failure_counts_.erase(channel);
    return true;
  });
}

std::size_t EventQueue::queued_len(const ChannelId& channel) const {
  // Zero when no queue exists, since emptied queues are erased rather than left in place.
  auto it = queues_.find(channel);
  return it == queues_.end() ? 0 : it->second.size();
}

std::uint32_t EventQueue::failure_count(const ChannelId& channel) const {
  auto it = failure_counts_.find(channel);
  return it == failure_counts_.end() ? 0 : it->second;
}

std::optional<Instant> EventQueue::backoff_until(const ChannelId& channel) const {
  auto it = backoff_until_.find(channel);
  if (it == backoff_until_.end()) return std::nullopt;
  return it->second;
}

std::optional<Instant> EventQueue::in_flight_deadline(const ChannelId& channel) const {
  auto it = in_flight_.find(channel);
  if (it == in_flight_.end()) return std::nullopt;
  return it->second.deadline;
}

std::size_t EventQueue::withheld_len(const ChannelId& channel) const {
  auto it = withheld_.find(channel);
  return it == withheld_.end() ? 0 : it->second.size();
}

std::vector<std::string> EventQueue::queued_ids(const ChannelId& channel) const {
  // Ids in queue order, front first; withheld events are not included.
  std::vector<std::string> ids;
  if (auto it = queues_.find(channel); it != queues_.end())
    for (const auto& q : it->second) ids.push_back(q.event.id_hex());
  return ids;
}

}  // namespace tessary_pruv_acp::queue
