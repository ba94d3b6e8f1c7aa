#pragma once
// The jitter of the relay module's waits and the queue's retry back-off:
// a factor 0.8 + 0.4 * n / 4294967295, n being the nanosecond part of the
// wall-clock reading (0.8 before the Unix epoch). The divisor is 2^32 - 1,
// not 10^9, so the factor stays between 0.8 and about 0.893.
#include <chrono>

namespace tessary_pruv_acp::relay {

using WallTime = std::chrono::system_clock::time_point;

double jitter_factor(WallTime wall);
std::chrono::nanoseconds jittered_duration(std::chrono::nanoseconds delay, WallTime wall);

}  // namespace tessary_pruv_acp::relay
