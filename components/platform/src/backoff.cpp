/*
 * Pure helpers for retry delays: a jitter factor drawn from wall-clock nanoseconds, saturating
 * scaling, exponential doubling under a cap, ladder lookup, and restart delays in milliseconds
 * with byte-driven jitter of up to 20 percent either way. Overflow is clamped rather than wrapped
 * throughout.
 */
#include "platform/backoff.hpp"

#include <sys/random.h>

#include <cmath>
#include <limits>

namespace platform::backoff {

std::optional<std::uint32_t> subsec_nanos(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Times before the epoch give nullopt, where the remainder would be negative.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint32_t>(since.count() % 1'000'000'000);
}

std::optional<std::uint32_t> wall_clock_nanos() { return subsec_nanos(std::chrono::system_clock::now()); }

double wall_clock_factor(std::optional<std::uint32_t> nanos, double divisor) {
  if (!nanos) return 0.8;
  // With a divisor of 1e9 the factor lies in [0.8, 1.2); for example, 500000000 ns gives 0.8 + 0.2
  // = 1.0.
  return 0.8 + 0.4 * (static_cast<double>(*nanos) / divisor);
}

Duration scale(Duration d, double factor) {
  const double seconds = static_cast<double>(d.count()) / 1e9 * factor;
  const double nanos = std::round(seconds * 1e9);
  // The negated comparison also sends NaN to max.
  if (!(nanos < static_cast<double>(Duration::max().count()))) return Duration::max();
  if (nanos <= 0) return Duration::zero();
  return Duration(static_cast<Duration::rep>(nanos));
}

Duration exponential(Duration base, unsigned exponent, Duration max) {
  // A non-positive base yields zero, or max if max is below zero.
  if (base <= Duration::zero()) return std::min(Duration::zero(), max);
  Duration d = base;
  for (unsigned i = 0; i < exponent && d < max; ++i) {
    // Stops before doubling would overflow the representation.
    if (d.count() > Duration::max().count() / 2) return max;
    d *= 2;
  }
  return std::min(d, max);
}

Duration ladder_step(std::span<const Duration> rungs, std::size_t index) {
  if (rungs.empty()) return Duration::zero();
  // An index past the end sticks at the last rung; for example, with rungs {1s, 5s, 30s}, index 7
  // gives 30s.
  return rungs[std::min(index, rungs.size() - 1)];
}

std::uint64_t byte_jitter_ms(std::uint64_t ms, std::uint8_t r) {
  // r % 41 spans 0 to 40, so j runs from -20 to 20 percent; for example, ms 1000 with r 45 gives j
  // -16 and a result of 840.
  const __int128 j = static_cast<int>(r % 41) - 20;
  const __int128 value = static_cast<__int128>(ms) + static_cast<__int128>(ms) * j / 100;
  if (value < 0) return 0;
  if (value > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t restart_backoff_ms(std::uint32_t attempt, std::uint64_t base_ms, std::uint64_t max_ms,
                                 std::uint8_t r) {
  // Attempts 0 and 1 both use the base, and the shift is capped at 20; for example, base 100 at
  // attempt 4 gives 800.
  const unsigned k = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 20);
  std::uint64_t d = base_ms;
  if (k > 0 && base_ms > (std::numeric_limits<std::uint64_t>::max() >> k))
    d = std::numeric_limits<std::uint64_t>::max();
  else
    d = base_ms << k;
  return byte_jitter_ms(std::min(d, max_ms), r);
}

std::uint8_t random_byte() {
  std::uint8_t r = 0;
  // On failure it yields 0, which means a jitter of -20 percent.
  if (::getrandom(&r, 1, 0) != 1) return 0;
  return r;
}

}  // namespace platform::backoff
