/*
 * Checks the pure delay arithmetic of platform::backoff with fixed inputs, so each case pins an
 * exact value: nanosecond readings of the wall clock, two jitter forms built on them, capped
 * exponential growth, ladders of steps, and a jitter driven by one byte together with the restart
 * backoff that uses it. Most checks run a table of cases through one assertion each.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "platform/backoff.hpp"

namespace platform::backoff {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(Backoff, SubsecNanosOfTheWallClock) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(subsec_nanos(epoch), 0u);
  // Only the part below a whole second counts, so 1.25 s after the epoch reads as 250,000,000 ns.
  EXPECT_EQ(subsec_nanos(epoch + 1'250'000'000ns), 250'000'000u);
  EXPECT_EQ(subsec_nanos(epoch + 59s + 999'999'999ns), 999'999'999u);
  EXPECT_EQ(subsec_nanos(epoch - 1ns), std::nullopt);
}

TEST(Backoff, WallClockJitterForms) {
  struct Case {
    const char* name;
    Duration delay;
    std::optional<std::uint32_t> nanos;
    bool respawn;
    Duration expected;
  };
  // The expected values imply two scales. Relay spreads the delay over 0.8 to 1.2 times by nanos /
  // 4,294,967,295, and respawn by nanos / 1,000,000,000. Both give 0.8 times with no reading. So
  // half a second makes 1 s × (0.8 + 0.4 × 0.1164) = 0.8466 s for relay, but 2 s × 1.0 = 2 s for
  // respawn.
  const Case cases[] = {
      {"relay, no reading", 5s, std::nullopt, false, 4s},
      {"relay, zero", 5s, 0u, false, 4s},
      // 30 s × (0.8 + 0.4 × 999,999,999 / 4,294,967,295) = 26.7939677217 s
      {"relay, top of the second", 30s, 999'999'999u, false, 26'793'967'722ns},
      {"relay, half a second", 1s, 500'000'000u, false, 846'566'128ns},
      {"respawn, no reading", 2s, std::nullopt, true, 1'600ms},
      {"respawn, half a second", 2s, 500'000'000u, true, 2s},
      {"respawn, top of the second", 1s, 999'999'999u, true, 1'199'999'999ns},
      {"zero delay", 0s, 123u, true, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.respawn ? respawn_jitter(c.delay, c.nanos) : relay_jitter(c.delay, c.nanos);
    // A tolerance of one count absorbs rounding in the floating-point scaling.
    EXPECT_NEAR(static_cast<double>(got.count()), static_cast<double>(c.expected.count()), 1.0);
  }
  // The relay form never reaches the respawn form's upper half.
  EXPECT_LT(relay_jitter(30s, 999'999'999u), 27s);
  // Scaling the largest duration saturates instead of overflowing.
  EXPECT_EQ(scale(Duration::max(), 1.2), Duration::max());
}

TEST(Backoff, ExponentialAndLadders) {
  struct Case {
    Duration base;
    unsigned exponent;
    Duration max;
    Duration expected;
  };
  // Each expected value is base × 2^exponent held at max: 5 s × 32 = 160 s, while 5 s × 64 = 320 s
  // is cut to 300 s.
  const Case cases[] = {
      {1s, 0, 8s, 1s},     {1s, 3, 8s, 8s},       {1s, 4, 8s, 8s},
      {5s, 5, 300s, 160s}, {5s, 6, 300s, 300s},   // 320 s is over the cap
      {2ms, 200, Duration::max(), Duration::max()},  // overflow holds at the cap
      {0s, 3, 8s, 0s},
  };
  for (const auto& c : cases) EXPECT_EQ(exponential(c.base, c.exponent, c.max), c.expected);

  const std::array<Duration, 7> persistent = {1s, 2s, 4s, 8s, 16s, 32s, 60s};
  // The step indexes the ladder and stays on its last entry past the end; an empty ladder gives
  // zero.
  EXPECT_EQ(ladder_step(persistent, 0), 1s);
  EXPECT_EQ(ladder_step(persistent, 5), 32s);
  EXPECT_EQ(ladder_step(persistent, 6), 60s);
  EXPECT_EQ(ladder_step(persistent, 1000), 60s);
  EXPECT_EQ(ladder_step({}, 3), 0s);
}

TEST(Backoff, ByteJitterAndRestartBackoff) {
  struct Jitter {
    std::uint64_t ms;
    std::uint8_t r;
    std::uint64_t expected;
  };
  // r mod 41 picks a change from −20 % to +20 %: r = 0 gives 800, 20 leaves 1000, 40 gives 1200
  // and 41 wraps back to 800, while the largest value saturates.
  const Jitter jitters[] = {
      {1000, 0, 800}, {1000, 20, 1000}, {1000, 40, 1200}, {1000, 41, 800},
      {1000, 255, 890},  // 255 mod 41 = 9, so −11 %
      {1, 0, 1},         // −0.2 truncates toward zero
      {0, 40, 0},
      {std::numeric_limits<std::uint64_t>::max(), 40, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& j : jitters) EXPECT_EQ(byte_jitter_ms(j.ms, j.r), j.expected) << j.ms << " " << int(j.r);

  struct Restart {
    std::uint32_t attempt;
    std::uint64_t base, max;
    std::uint64_t expected;  // with r = 20 (no jitter)
  };
  // Attempts 0 and 1 both give base, and each later attempt doubles it: 500 × 2^6 = 32,000 at
  // attempt 7, cut to 30,000.
  const Restart restarts[] = {
      {0, 500, 30'000, 500},     {1, 500, 30'000, 500},    {2, 500, 30'000, 1000},
      {7, 500, 30'000, 30'000},  {1000, 1, 1u << 30, 1u << 20},  // exponent held at 20
      {30, std::numeric_limits<std::uint64_t>::max() / 2, 7, 7},   // overflow, then the cap
  };
  for (const auto& r : restarts)
    EXPECT_EQ(restart_backoff_ms(r.attempt, r.base, r.max, 20), r.expected) << r.attempt;
  // r = 0 applies the full −20 %, so 500 becomes 400.
  EXPECT_EQ(restart_backoff_ms(1, 500, 30'000, 0), 400u);
}

}  // namespace
}  // namespace platform::backoff
