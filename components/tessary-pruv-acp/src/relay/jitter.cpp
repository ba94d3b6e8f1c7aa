/*
 * Derives relay jitter from the wall clock's sub-second nanoseconds, either as a factor or as an
 * adjusted delay, using the platform backoff helpers.
 */
#include "tessary_pruv_acp/relay/jitter.hpp"

#include "platform/backoff.hpp"

namespace tessary_pruv_acp::relay {

namespace backoff = platform::backoff;

double jitter_factor(WallTime wall) {
  return backoff::wall_clock_factor(backoff::subsec_nanos(wall), backoff::kRelayJitterDivisor);
}

std::chrono::nanoseconds jittered_duration(std::chrono::nanoseconds delay, WallTime wall) {
  return backoff::relay_jitter(delay, backoff::subsec_nanos(wall));
}

}  // namespace tessary_pruv_acp::relay
