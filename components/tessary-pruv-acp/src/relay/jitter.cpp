#include "tessary_pruv_acp/relay/jitter.hpp"

namespace tessary_pruv_acp::relay {

double jitter_factor(WallTime wall) {
  const auto since_epoch = wall.time_since_epoch();
  if (since_epoch < WallTime::duration::zero()) return 0.8;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return 0.8 + 0.4 * (static_cast<double>(nanos) / 4294967295.0);
}

std::chrono::nanoseconds jittered_duration(std::chrono::nanoseconds delay, WallTime wall) {
  const double secs = std::chrono::duration<double>(delay).count() * jitter_factor(wall);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

}  // namespace tessary_pruv_acp::relay
