#pragma once
// Replacing crashed agent processes in the background, one circuit breaker
// per slot: crashes are counted over a sliding minute, respawns are spaced by
// a short jittered back-off, and the third crash within a minute stops the
// slot for five minutes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_set.hpp"
#include "tessary_pruv_acp/acp/client.hpp"
#include "tessary_pruv_acp/pool/pool.hpp"

namespace tessary_pruv_acp::config {
struct Config;
}

namespace tessary_pruv_acp::pool {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kCrashWindow{60};
inline constexpr std::chrono::seconds kCircuitOpen{300};
inline constexpr std::size_t kCrashThreshold = 3;

struct CrashVerdict {
  enum class Kind { RespawnAfter, CircuitOpen, HalfOpenProbe };
  Kind kind = Kind::CircuitOpen;
  std::chrono::nanoseconds delay{};  // RespawnAfter
};

struct SlotCircuit {
  std::vector<Instant> crash_times;
  std::optional<Instant> open_until;
  bool respawn_pending = false;

  // `wall` only jitters the back-off (by its fraction of a second).
  CrashVerdict record_crash(Instant now, WallTime wall);
  // Half-open: two crashes of now are preset, so one more within a minute opens again.
  void half_open(Instant now);
  bool is_open(Instant now) const { return open_until && now < *open_until; }
};

// What start-up and respawns start.
struct PoolStartup {
  std::string agent_command;
  std::vector<std::string> agent_args;
  std::vector<std::pair<std::string, std::string>> agent_env;
  std::optional<std::string> model;
  std::uint32_t agents = 1;
  std::shared_ptr<acp::ObserverSink> observer;
  acp::AcpLimits limits;

  static PoolStartup from_config(const config::Config& config, std::shared_ptr<acp::ObserverSink> observer);
};

using RespawnSender = InboxSender;

// Starts one agent and initialises it; the error is the text to log.
platform::async::Task<std::expected<SpawnedAgent, std::string>> spawn_and_init(platform::async::Executor ex,
                                                                                const PoolStartup& plan,
                                                                                std::size_t slot,
                                                                                platform::async::TimeSource& clock);

// Held by every task that starts an agent for a slot: exactly one result
// reaches the main loop, a failure when the task ends without one.
class RespawnGuard {
 public:
  RespawnGuard(RespawnSender tx, std::size_t slot) : tx_(std::move(tx)), slot_(slot) {}
  RespawnGuard(RespawnGuard&& other) noexcept
      : tx_(std::move(other.tx_)), slot_(other.slot_), sent_(std::exchange(other.sent_, true)) {}
  RespawnGuard& operator=(RespawnGuard&&) = delete;
  ~RespawnGuard();
  void send(std::expected<SpawnedAgent, std::string> result);

 private:
  RespawnSender tx_;
  std::size_t slot_;
  bool sent_ = false;
};

// Records the crash of `agent`'s slot and, unless its circuit is open,
// starts a task that stops the old process, waits the back-off and starts a
// new one. Without an agent (a turn task that panicked) there is no old
// process to stop. False when the circuit is open.
bool spawn_respawn_task(std::optional<OwnedAgent> agent, std::size_t slot, const PoolStartup& plan,
                        SlotCircuit& circuit, const RespawnSender& respawn_tx, platform::async::Executor ex,
                        platform::async::TaskSet<void>& respawns, platform::async::TimeSource& clock,
                        WallTime wall);

}  // namespace tessary_pruv_acp::pool
