#pragma once
// Back-off delays and their jitter as pure functions: every input that would
// vary (the wall clock's nanoseconds, a random byte) is a parameter, so the
// callers' tests fix it; the small readers below take it from the system.
//
// Two jitter forms are in use:
// - the wall-clock factor 0.8 + 0.4 × n ÷ divisor, n the nanoseconds within
//   the current second. With the divisor 4,294,967,295 (relay waits, the
//   event queue's retry back-off) the factor stays between 0.8 and about
//   0.893; with 1,000,000,000 (agent respawn) it spans 0.8 to 1.2;
// - the byte form of the tool-server restart back-off: ± up to 20 % from one
//   random byte.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::backoff {

using Duration = std::chrono::nanoseconds;

inline constexpr double kRelayJitterDivisor = 4'294'967'295.0;
inline constexpr double kRespawnJitterDivisor = 1'000'000'000.0;

// The nanoseconds within the second of a wall-clock reading (0 to
// 999,999,999); nothing for a reading before the Unix epoch.
std::optional<std::uint32_t> subsec_nanos(std::chrono::system_clock::time_point t);
// The same of the system's wall clock now.
std::optional<std::uint32_t> wall_clock_nanos();

// 0.8 + 0.4 × nanos ÷ divisor; 0.8 without a reading.
double wall_clock_factor(std::optional<std::uint32_t> nanos, double divisor);

// d × factor, computed in seconds as a double and rounded to the nanosecond;
// held at the largest duration instead of overflowing.
Duration scale(Duration d, double factor);

// The relay's jitter (its waits and the event queue's back-off).
inline Duration relay_jitter(Duration d, std::optional<std::uint32_t> nanos) {
  return scale(d, wall_clock_factor(nanos, kRelayJitterDivisor));
}
// The agent respawn's jitter.
inline Duration respawn_jitter(Duration d, std::optional<std::uint32_t> nanos) {
  return scale(d, wall_clock_factor(nanos, kRespawnJitterDivisor));
}

// base × 2^exponent, at most `max`; an overflowing product counts as `max`.
Duration exponential(Duration base, unsigned exponent, Duration max);

// Rung `index` of a ladder of waits; past its end the last rung repeats.
// An empty ladder gives zero.
Duration ladder_step(std::span<const Duration> rungs, std::size_t index);

// ms + ms × ((r mod 41) − 20) ÷ 100, the division truncating toward zero,
// never below zero.
std::uint64_t byte_jitter_ms(std::uint64_t ms, std::uint8_t r);

// The restart back-off of a failed tool server, in whole milliseconds:
// base × 2^min(attempt − 1, 20) (attempt 0 counts as 1), at most `max`
// (an overflowing product counts as the largest value), then byte_jitter_ms.
std::uint64_t restart_backoff_ms(std::uint32_t attempt, std::uint64_t base_ms, std::uint64_t max_ms,
                                 std::uint8_t r);

// One byte from the operating system's entropy source; 0 when none can be
// had.
std::uint8_t random_byte();

}  // namespace platform::backoff
