#pragma once
// The running harness: start-up (signal watchers, the agent pool, the relay
// session, owner, discovery, subscriptions, presence, turn context, timers),
// the main loop, and the shutdown sequence.
#include <chrono>
#include <expected>
#include <string>

#include "tessary_pruv_acp/config/config.hpp"
#include "tessary_pruv_acp/config/setup_payload.hpp"

namespace tessary_pruv_acp::main_loop {

// Timer periods; tests shorten them.
inline constexpr std::chrono::seconds kPresencePeriod{60};
inline constexpr std::chrono::seconds kTypingPeriod{3};

// Runs the harness until it stops. A failed start-up is an error whose text
// is printed after "Error: "; otherwise the exit status (0 after a requested
// stop, 1 after a fatal end).
std::expected<int, std::string> run_harness(const config::Config& config);

// Setup mode: answers mentions with the configuration nudge and starts no
// agent; the same result convention.
std::expected<int, std::string> run_setup_mode(const config::Config& config, const config::SetupPayload& payload);

}  // namespace tessary_pruv_acp::main_loop
