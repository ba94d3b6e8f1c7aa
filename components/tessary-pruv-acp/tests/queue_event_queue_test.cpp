// The per-channel event queue on virtual time: every instant is given to
// the queue by the test.
#include <gtest/gtest.h>

#include <cmath>

#include "config_test_support.hpp"
#include "queue_test_support.hpp"
#include "tessary_pruv_acp/relay/jitter.hpp"

namespace {

using namespace queue_test;
using q::DedupMode;
using q::EventQueue;
using config_test::LogCapture;

const q::ChannelId A = channel(1);
const q::ChannelId B = channel(2);

std::string id_of(int n) { return raw_event(n, 0).id_hex(); }

// Uses a substring search, so a captured message only has to contain the text; with nothing logged
// this returns false.
bool logged(const LogCapture& log, std::string_view text) {
  for (const auto& m : log.messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// Covers batch sizes below, at and above the cap of fifty, and checks that a channel stays in
// flight until mark_complete.
TEST(EventQueueBatching, BatchesAreAtMostFiftyAndSortedByCreationTime) {
  struct Case {
    int queued;
    std::size_t batch;
    std::size_t left;
  };
  // Each case gives the number queued, the expected batch size and what stays queued; for 120
  // events the first flush takes 50 and leaves 70.
  for (const Case c : {Case{1, 1, 0}, Case{50, 50, 0}, Case{51, 50, 1}, Case{120, 50, 70}}) {
    EventQueue queue(DedupMode::Queue);
    // Creation times run backwards in pairs, so the batch is re-sorted and
    // equal times keep their queue order.
    for (int i = 0; i < c.queued; ++i) queue.push(queued(A, i, i * 1ms, 2000 - i / 2));
    auto batch = queue.flush_next(at(1s));
    ASSERT_TRUE(batch) << c.queued;
    EXPECT_EQ(batch->events.size(), c.batch);
    EXPECT_EQ(queue.queued_len(A), c.left);
    EXPECT_TRUE(std::is_sorted(batch->events.begin(), batch->events.end(),
                               [](auto& x, auto& y) { return x.event.created_at < y.event.created_at; }));
    // The last two entries after sorting are events 0 and 1, which share the largest creation time
    // 2000; 0 coming before 1 shows that equal times keep their queue order.
    if (c.batch >= 2) EXPECT_LT(numbers(batch->events)[c.batch - 2], numbers(batch->events)[c.batch - 1]);
    // In flight: nothing more from this channel until it is complete.
    EXPECT_TRUE(queue.is_in_flight(A));
    // B never got an event, so while A is in flight nothing is flushable, even at a later instant.
    EXPECT_FALSE(queue.has_flushable_work(at(2s)));
    EXPECT_FALSE(queue.flush_next(at(2s)));
    queue.mark_complete(A, at(3s));
    // After completion, the events left over become flushable again, so only the 51 and 120 cases
    // report work.
    EXPECT_EQ(queue.has_flushable_work(at(3s)), c.left > 0);
  }
}

TEST(EventQueueBatching, OldestWaitingChannelGoesFirstUnlessBackingOff) {
  struct Case {
    const char* name;
    std::chrono::milliseconds a_at, b_at;
    bool a_backing_off;
    q::ChannelId expected;
  };
  // a_at and b_at are queued_at offsets; the channel whose event has waited longest is expected,
  // unless it is in back-off.
  for (const auto& c : {Case{"A older", 1ms, 2ms, false, A}, Case{"B older", 5ms, 2ms, false, B},
                        Case{"A older but in back-off", 1ms, 2ms, true, B}}) {
    EventQueue queue(DedupMode::Queue);
    queue.push(queued(A, 1, c.a_at));
    queue.push(queued(B, 2, c.b_at));
    if (c.a_backing_off) {
      auto first = queue.flush_next(at(0s));
      ASSERT_EQ(first->channel_id, A);
      // An empty result means the batch was not dead-lettered; with the epoch wall time the factor
      // is 0.8, so A backs off for 5 s * 0.8 = 4 s, which is still running at 1 s, and B is
      // chosen.
      EXPECT_FALSE(queue.requeue(std::move(*first), at(0s), q::WallTime{}));
      // Completing clears A's flight, so only the back-off can keep A from being picked next.
      queue.mark_complete(A, at(0s));
    }
    auto batch = queue.flush_next(at(1s));
    ASSERT_TRUE(batch) << c.name;
    EXPECT_EQ(batch->channel_id, c.expected) << c.name;
  }
}

TEST(EventQueuePush, DropModeDiscardsEventsOfInFlightChannels) {
  for (auto mode : {DedupMode::Drop, DedupMode::Queue}) {
    LogCapture log;
    EventQueue queue(mode);
    ASSERT_TRUE(queue.push(queued(A, 1, 0ms)));
    ASSERT_TRUE(queue.flush_next(at(0s)));
    // push reports whether the event was kept: false only in Drop mode while A is in flight.
    const bool kept = queue.push(queued(A, 2, 1ms));
    EXPECT_EQ(kept, mode == DedupMode::Queue);
    EXPECT_EQ(queue.queued_len(A), kept ? 1u : 0u);
    // Other channels are not affected.
    EXPECT_TRUE(queue.push(queued(B, 3, 1ms)));
  }
}

TEST(EventQueuePush, TheCapDropsTheOldestOnPushAndTheNewestOnRequeue) {
  LogCapture log;
  EventQueue queue(DedupMode::Queue);
  // 501 pushes against a cap of 500: the last push evicts event 0, the oldest, so events 1..500
  // remain.
  for (int i = 0; i < 501; ++i) queue.push(queued(A, i, i * 1ms));
  EXPECT_EQ(queue.queued_len(A), 500u);
  EXPECT_EQ(numbers(queue, A).front(), 1);
  EXPECT_TRUE(logged(log, "queue depth cap reached — dropped oldest event"));

  auto batch = queue.flush_next(at(1s));  // events 1..50 out, 450 left
  // Brings the queue back to exactly the cap, 450 + 50 = 500, so none of these pushes drops
  // anything.
  for (int i = 0; i < 50; ++i) queue.push(queued(A, 1000 + i, 2s + i * 1ms));
  // The requeue puts 1..50 back at the front, making 550; the 50 over the cap come off the newest
  // end, which holds events 1000..1049.
  EXPECT_FALSE(queue.requeue(std::move(*batch), at(3s), q::WallTime{}));
  EXPECT_EQ(queue.queued_len(A), 500u);
  const auto order = numbers(queue, A);
  EXPECT_EQ(order.front(), 1);
  EXPECT_EQ(order.back(), 500);  // the 50 pushed meanwhile were the newest: dropped
  EXPECT_TRUE(logged(log, "requeue overflow — dropped newest event to enforce cap"));
}

TEST(EventQueueRequeue, BackOffLadderThenDeadLetter) {
  LogCapture log;
  EventQueue queue(DedupMode::Queue);
  // Base delays in seconds for failures 1 to 10: they double from 5 and stay at 300 from the
  // seventh failure on.
  const std::int64_t bases[] = {5, 10, 20, 40, 80, 160, 300, 300, 300, 300};
  queue.push(queued(A, 7, 0ms));
  auto now = at(0s);
  for (int attempt = 1; attempt <= 11; ++attempt) {
    auto batch = queue.flush_next(now);
    ASSERT_TRUE(batch) << attempt;
    // A wall clock on a whole second gives the least factor, 0.8.
    auto dead = queue.requeue(std::move(*batch), now, q::WallTime{std::chrono::seconds(1'700'000'000)});
    // Completing after the requeue releases the flight; the failure count survives because a
    // back-off is still pending.
    queue.mark_complete(A, now);
    if (attempt <= 10) {
      EXPECT_FALSE(dead);
      EXPECT_EQ(queue.failure_count(A), static_cast<std::uint32_t>(attempt));
      const auto delay = *queue.backoff_until(A) - now;
      // Example: the third attempt expects 20 s * 8 / 10 = 16 s; every base is a multiple of 5, so
      // the integer division is exact.
      EXPECT_EQ(delay, std::chrono::seconds(bases[attempt - 1]) * 8 / 10) << attempt;
      // Not before the back-off has passed.
      EXPECT_FALSE(queue.flush_next(now + delay - 1ns));
      // Advances virtual time exactly to the end of the back-off, so the next flush is allowed.
      now += delay;
    } else {
      // The eleventh failure is past 10 retries, so requeue hands the batch back as dead-lettered
      // and clears the count, the back-off and the queue.
      ASSERT_TRUE(dead);
      EXPECT_EQ(numbers(dead->events), std::vector<int>{7});
      EXPECT_EQ(queue.failure_count(A), 0u);
      EXPECT_FALSE(queue.backoff_until(A));
      EXPECT_EQ(queue.queued_len(A), 0u);
    }
  }
  EXPECT_TRUE(logged(log, "dead-lettering batch after 10 retries — discarding 1 events"));
}

TEST(RelayJitter, FactorFollowsTheWallClockNanoseconds) {
  struct Case {
    q::WallTime wall;
    double factor;
  };
  const auto epoch = q::WallTime{};
  // The expected factor is 0.8 plus 0.4 times the sub-second nanoseconds over a fixed divisor;
  // whole seconds count for nothing, as 5.5 s and 0.5 s give the same value, and an instant before
  // the epoch gives 0.8.
  for (const auto& c : {Case{epoch, 0.8}, Case{epoch + 999'999'999ns, 0.8 + 0.4 * 999'999'999.0 / 4294967295.0},
                        Case{epoch + 5s + 500'000'000ns, 0.8 + 0.4 * 500'000'000.0 / 4294967295.0},
                        Case{epoch - 1ns, 0.8}})
    EXPECT_DOUBLE_EQ(tessary_pruv_acp::relay::jitter_factor(c.wall), c.factor);
}

TEST(EventQueueRequeue, CompletionKeepsTheFailureCountWhileBackingOff) {
  EventQueue queue(DedupMode::Queue);
  queue.push(queued(A, 1, 0ms));
  auto batch = queue.flush_next(at(0s));
  // The first failure at 0 s, with the epoch wall time, sets a back-off that ends at 4 s.
  queue.requeue(std::move(*batch), at(0s), q::WallTime{});
  // Completing at 1 s falls inside the back-off, so the failure count is kept.
  queue.mark_complete(A, at(1s));
  EXPECT_EQ(queue.failure_count(A), 1u);  // back-off (4 s) still pending
  // At exactly 4 s the back-off has passed and the channel can be flushed again.
  batch = queue.flush_next(at(4s));
  ASSERT_TRUE(batch);
  // A completion with no back-off pending resets both the count and the back-off.
  queue.mark_complete(A, at(5s));
  EXPECT_EQ(queue.failure_count(A), 0u);
  EXPECT_FALSE(queue.backoff_until(A));
}

TEST(EventQueueRequeue, PreservedRequeueGoesToTheFrontWithoutBackOff) {
  EventQueue queue(DedupMode::Queue);
  queue.push(queued(A, 1, 0ms));
  auto batch = queue.flush_next(at(0s));
  queue.push(queued(A, 2, 1ms));
  // Event 1 returns ahead of event 2, which was pushed during the flight; no failure is counted
  // and no back-off starts.
  queue.requeue_preserve_timestamps(std::move(*batch));
  queue.mark_complete(A, at(0s));
  EXPECT_EQ(numbers(queue, A), (std::vector<int>{1, 2}));
  EXPECT_EQ(queue.failure_count(A), 0u);
  auto again = queue.flush_next(at(0s));
  ASSERT_TRUE(again);
  // The retried event keeps its original queued_at, not the instant of the earlier flush.
  EXPECT_EQ(again->events[0].queued_at, at(0ms));
}

TEST(EventQueueCancelled, CancelledWorkIsDeliveredAgain) {
  struct Case {
    const char* name;
    bool newer_events;
    // Kept optional so it compares directly with the batch's optional steer_framing; both cases
    // set a value.
    std::optional<bool> framing;
  };
  for (const auto& c : {Case{"alone", false, true}, Case{"with newer events", true, false}}) {
    EventQueue queue(DedupMode::Queue);
    queue.push(queued(A, 1, 0ms));
    auto batch = queue.flush_next(at(0s));
    // The flag given here comes back as steer_framing on the next batch.
    queue.requeue_as_cancelled(std::move(*batch), *c.framing);
    queue.mark_complete(A, at(0s));
    if (c.newer_events) queue.push(queued(A, 2, 1ms));
    ASSERT_TRUE(queue.has_flushable_work(at(0s))) << c.name;
    auto next = queue.flush_next(at(0s));
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->steer_framing, c.framing) << c.name;
    // With newer events waiting, they become the events and the cancelled ones ride along
    // separately; with none waiting, the cancelled event is delivered as an ordinary event.
    if (c.newer_events) {
      EXPECT_EQ(numbers(next->events), std::vector<int>{2});
      EXPECT_EQ(numbers(next->cancelled_events), std::vector<int>{1});
    } else {
      EXPECT_EQ(numbers(next->events), std::vector<int>{1});
      EXPECT_TRUE(next->cancelled_events.empty());
    }
    // A redelivery is a flight like any other and blocks the channel until completion.
    EXPECT_TRUE(queue.is_in_flight(A));
  }
}

TEST(EventQueueCancelled, OlderCancelledWorkStaysFirst) {
  EventQueue queue(DedupMode::Queue);
  queue.push(queued(A, 1, 0ms));
  auto first = queue.flush_next(at(0s));
  queue.requeue_as_cancelled(std::move(*first), true);
  queue.mark_complete(A, at(0s));
  queue.push(queued(A, 2, 1ms));
  auto second = queue.flush_next(at(0s));  // 2 with 1 as cancelled work
  // Cancelling a batch that already carried cancelled work merges the two: the next batch carries
  // 1 then 2 as events, with the framing of the latest cancel.
  queue.requeue_as_cancelled(std::move(*second), false);
  queue.mark_complete(A, at(0s));
  auto third = queue.flush_next(at(0s));
  ASSERT_TRUE(third);
  EXPECT_EQ(numbers(third->events), (std::vector<int>{1, 2}));
  EXPECT_EQ(third->steer_framing, false);
}

TEST(EventQueueSteer, WithheldEventsWaitForTheAgentsAnswer) {
  enum class Answer { Accepted, Refused, Never };
  for (auto answer : {Answer::Accepted, Answer::Refused, Answer::Never}) {
    LogCapture log;
    EventQueue queue(DedupMode::Queue);
    // The flight starts at 0 s, so in the Never case it expires exactly at 100 s.
    queue.set_in_flight_timeout(100s);
    queue.push(queued(A, 1, 0ms));
    ASSERT_TRUE(queue.flush_next(at(0s)));
    queue.push(queued(A, 2, 1ms));
    queue.push(queued(A, 3, 2ms));
    // Withholds event 3 from A's queue; this succeeds only once, and only on the channel that
    // holds the event.
    ASSERT_TRUE(queue.mark_native_steer_pending(A, id_of(3)));
    EXPECT_FALSE(queue.mark_native_steer_pending(A, id_of(3)));  // already withheld
    EXPECT_FALSE(queue.mark_native_steer_pending(B, id_of(3)));
    EXPECT_EQ(numbers(queue, A), std::vector<int>{2});
    EXPECT_EQ(queue.withheld_len(A), 1u);
    switch (answer) {
      case Answer::Accepted:
        // Accepted: removing the withheld event leaves only 2 queued and nothing withheld.
        queue.remove_event(A, id_of(3));
        EXPECT_EQ(numbers(queue, A), std::vector<int>{2});
        break;
      case Answer::Refused:
        // Refused: the withheld event goes back to the front, ahead of 2.
        queue.release_native_steer(A, id_of(3));
        EXPECT_EQ(numbers(queue, A), (std::vector<int>{3, 2}));
        break;
      case Answer::Never:
        // The turn never reports back either: at expiry the dispatched batch
        // and the withheld event come back ahead of the waiting one.
        EXPECT_FALSE(queue.has_flushable_work(at(100s) - 1ns));
        // At expiry, the order is the dispatched event 1, then the withheld 3, then the waiting 2,
        // and the expiry counts as one failure.
        EXPECT_TRUE(queue.has_flushable_work(at(100s)));
        EXPECT_EQ(numbers(queue, A), (std::vector<int>{1, 3, 2}));
        EXPECT_EQ(queue.failure_count(A), 1u);
        EXPECT_TRUE(logged(log, "BUG: in-flight channel expired without mark_complete"));
        EXPECT_TRUE(logged(log, "in-flight expiry recovered withheld steer event(s)"));
        break;
    }
    EXPECT_EQ(queue.withheld_len(A), 0u);
  }
}

TEST(EventQueueExpiry, AnExpiredBatchIsRequeuedUntilItIsDeadLettered) {
  LogCapture log;
  EventQueue queue(DedupMode::Queue);
  queue.set_in_flight_timeout(10s);
  queue.push(queued(A, 1, 0ms));
  queue.push(queued(A, 2, 1ms));
  auto now = at(0s);
  // Each flight is left to expire after 10 s; every expiry counts as a failure, so the eleventh
  // dead-letters both events.
  for (std::uint32_t flight = 1; flight <= 11; ++flight) {
    auto batch = queue.flush_next(now);
    ASSERT_TRUE(batch) << flight;
    EXPECT_EQ(numbers(batch->events), (std::vector<int>{1, 2}));
    // The timeout has elapsed exactly here; has_flushable_work is the call that notices the expiry
    // in this test.
    now += 10s;
    const bool back = queue.has_flushable_work(now);
    if (flight <= 10) {
      EXPECT_TRUE(back) << flight;
      EXPECT_EQ(queue.failure_count(A), flight);
      // After an expiry is recovered, the channel has no in-flight deadline.
      EXPECT_EQ(queue.in_flight_deadline(A), std::nullopt);
    } else {
      EXPECT_FALSE(back);
      EXPECT_EQ(queue.queued_len(A), 0u);
      EXPECT_EQ(queue.failure_count(A), 0u);
    }
  }
  EXPECT_TRUE(logged(log, "in-flight expiry requeued the dispatched batch"));
  EXPECT_TRUE(logged(log, "dead-lettering batch after 10 retries — discarding 2 events"));
}

TEST(EventQueueExpiry, CancelledWorkOfAnExpiredBatchIsKept) {
  EventQueue queue(DedupMode::Queue);
  queue.set_in_flight_timeout(10s);
  queue.push(queued(A, 1, 0ms));
  auto first = queue.flush_next(at(0s));
  queue.requeue_as_cancelled(std::move(*first), false);
  queue.mark_complete(A, at(0s));
  queue.push(queued(A, 2, 1ms));
  // This flight, carrying 2 with 1 as cancelled work, is never completed.
  ASSERT_EQ(numbers(queue.flush_next(at(0s))->cancelled_events), std::vector<int>{1});
  // Flushing at the 10 s timeout expires that flight and redelivers the same events, the same
  // cancelled work and the same framing.
  auto again = queue.flush_next(at(10s));
  ASSERT_TRUE(again);
  EXPECT_EQ(numbers(again->events), std::vector<int>{2});
  EXPECT_EQ(numbers(again->cancelled_events), std::vector<int>{1});
  EXPECT_EQ(again->steer_framing, false);
}

TEST(EventQueueExpiry, ExtendingNeverShortensTheDeadline) {
  EventQueue queue(DedupMode::Queue);
  queue.push(queued(A, 1, 0ms));
  queue.flush_next(at(0s));
  const auto deadline = *queue.in_flight_deadline(A);
  // No timeout was set; the cases below show a deadline of the given seconds plus 100 s, since
  // 7200 s at 1 s gives 7301 s.
  EXPECT_EQ(deadline, at(7300s));
  // 60 s plus the margin ends at 160 s, earlier than 7300 s, so the deadline stays unchanged.
  queue.extend_in_flight_deadline(A, 60, at(0s));  // 160 s from now: earlier
  EXPECT_EQ(*queue.in_flight_deadline(A), deadline);
  queue.extend_in_flight_deadline(A, 7200, at(1s));
  EXPECT_EQ(*queue.in_flight_deadline(A), at(7301s));
  // Extending a channel that is not in flight creates no deadline.
  queue.extend_in_flight_deadline(B, 7200, at(1s));
  EXPECT_FALSE(queue.in_flight_deadline(B));
}

TEST(EventQueueDrain, DrainingForgetsTheChannelButNotItsFlight) {
  EventQueue queue(DedupMode::Queue);
  queue.push(queued(A, 1, 0ms));
  auto batch = queue.flush_next(at(0s));
  queue.push(queued(A, 2, 1ms));
  queue.push(queued(A, 3, 2ms));
  queue.mark_native_steer_pending(A, id_of(3));
  queue.requeue_as_cancelled(std::move(*batch), true);
  // Only the ids of queued events come back: withheld event 3 and cancelled event 1 are dropped
  // without being returned.
  EXPECT_EQ(queue.drain_channel(A), std::vector<std::string>{id_of(2)});
  EXPECT_EQ(queue.withheld_len(A), 0u);
  // Draining leaves the dispatched flight in place until mark_complete.
  EXPECT_TRUE(queue.is_in_flight(A));
  queue.mark_complete(A, at(0s));
  EXPECT_FALSE(queue.has_flushable_work(at(0s)));
  // Draining a channel the queue has never seen gives an empty list.
  EXPECT_TRUE(queue.drain_channel(B).empty());
}

TEST(ThreadTags, MarkersDecideRootAndParent) {
  using T = std::vector<nostr::Tag>;
  struct Case {
    const char* name;
    T tags;
    std::optional<std::string> root, parent;
    std::vector<std::string> mentions;
  };
  // A reply marker sets parent, and root falls back to it; a lone root marker sets both; unmarked
  // and mention e-tags count for nothing; a later root replaces an earlier one; mentions are the
  // values of lower-case p tags in order, skipping a bare p.
  const std::vector<Case> cases = {
      {"reply only", T{{"e", "r1", "", "reply"}}, "r1", "r1", {}},
      {"root only", T{{"e", "r0", "", "root"}}, "r0", "r0", {}},
      {"both", T{{"e", "r0", "", "root"}, {"e", "r1", "wss://x", "reply"}}, "r0", "r1", {}},
      {"no marker", T{{"e", "r0"}, {"e", "r1", ""}, {"e", "r2", "", "mention"}}, std::nullopt, std::nullopt, {}},
      {"later wins", T{{"e", "a", "", "root"}, {"e", "b", "", "root"}}, "b", "b", {}},
      {"mentions in order", T{{"p", "k2"}, {"p"}, {"p", "k1", "relay"}, {"P", "k3"}}, std::nullopt, std::nullopt,
       {"k2", "k1"}},
  };
  for (const auto& c : cases) {
    nostr::Event e;
    e.tags = c.tags;
    const auto t = q::parse_thread_tags(e);
    EXPECT_EQ(t.root, c.root) << c.name;
    EXPECT_EQ(t.parent, c.parent) << c.name;
    EXPECT_EQ(t.mentions, c.mentions) << c.name;
  }
}

}  // namespace
