/*
 * Restarts crashed agents behind a per-slot circuit breaker. spawn_respawn_task asks
 * SlotCircuit::record_crash for a verdict and then either gives up or launches a respawn
 * coroutine. That coroutine shuts down the old client, waits out any backoff, spawns and
 * initializes a new agent, and reports through a RespawnGuard. The guard posts a RespawnResult on
 * the pool's input channel, and its destructor posts a failure if the task ends without sending.
 */
#include "tessary_pruv_acp/pool/respawn.hpp"


#include <spdlog/spdlog.h>

#include "platform/backoff.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/acp/requests.hpp"
#include "tessary_pruv_acp/config/config.hpp"

namespace tessary_pruv_acp::pool {

namespace pa = platform::async;

// While the circuit is open, crashes before open_until are refused. The first crash after that
// moment gets a half-open probe with no backoff. Otherwise the crash is recorded and entries older
// than kCrashWindow are pruned. Reaching kCrashThreshold opens the circuit; below it, the backoff
// exponent is n-1 capped at 5, with a 1 s base and a 30 s ceiling, and jitter is taken from the
// wall clock's sub-second part.
CrashVerdict SlotCircuit::record_crash(Instant now, WallTime wall) {
  if (open_until) {
    if (now < *open_until) return {CrashVerdict::Kind::CircuitOpen, {}};
    half_open(now);
    return {CrashVerdict::Kind::HalfOpenProbe, {}};
  }
  crash_times.push_back(now);
  std::erase_if(crash_times, [&](Instant t) { return now - t >= kCrashWindow; });
  const auto n = crash_times.size();
  if (n >= kCrashThreshold) {
    open_until = now + kCircuitOpen;
    return {CrashVerdict::Kind::CircuitOpen, {}};
  }
  const auto base = platform::backoff::exponential(std::chrono::seconds(1), static_cast<unsigned>(std::min<std::size_t>(n - 1, 5)),
                                                   std::chrono::seconds(30));
  const auto delay = platform::backoff::respawn_jitter(base, platform::backoff::subsec_nanos(wall));
  return {CrashVerdict::Kind::RespawnAfter, delay};
}

void SlotCircuit::half_open(Instant now) {
  // Seeds two crashes at the probe time, so fewer further crashes inside the window reopen the
  // circuit than from a clean start.
  crash_times = {now, now};
  open_until.reset();
}

// Copies only command, args, env, model, agents and observer from the config; limits keep their
// default.
PoolStartup PoolStartup::from_config(const config::Config& config, std::shared_ptr<acp::ObserverSink> observer) {
  PoolStartup plan;
  plan.agent_command = config.agent_command;
  plan.agent_args = config.agent_args;
  plan.agent_env = config.agent_env;
  plan.model = config.model;
  plan.agents = config.agents;
  plan.observer = std::move(observer);
  return plan;
}

pa::Task<std::expected<SpawnedAgent, std::string>> spawn_and_init(pa::Executor ex, const PoolStartup& plan,
                                                                   std::size_t slot, pa::TimeSource& clock) {
  // Every failure becomes a message string. A client that spawned but failed initialize is shut
  // down before the error is returned.
  auto spawned = acp::AcpClient::spawn(ex, plan.agent_command, plan.agent_args, plan.agent_env, plan.limits, clock);
  if (!spawned) co_return std::unexpected("failed to spawn agent: " + spawned.error().message());
  auto client = std::move(*spawned);
  // The observer is tagged with the slot number so events from different agents can be told apart.
  client.set_observer(plan.observer, static_cast<std::uint32_t>(slot));
  auto init = co_await client.initialize();
  if (!init) {
    co_await client.shutdown();
    co_return std::unexpected("agent initialize failed: " + init.error().message());
  }
  spdlog::debug("initialize response: {}", platform::dump(*init));
  spdlog::info("agent initialized: {}", platform::dump(*init));
  // The protocol version and normalized agent name come from the initialize response. Later they
  // decide how system prompts are delivered.
  const auto version = acp::protocol_version_from_initialize(*init);
  if (plan.observer)
    plan.observer->emit("agent_initialized", static_cast<std::uint32_t>(slot), {},
                        platform::json{{"agentIndex", slot}, {"initializeResult", *init}});
  co_return SpawnedAgent{std::move(client), version, acp::normalized_agent_name(*init)};
}

RespawnGuard::~RespawnGuard() {
  // Does nothing if a result was already sent or the sender is not valid. Otherwise it tries once
  // to report a failure, so the pool still hears about a respawn that was cancelled or threw.
  if (sent_ || !tx_.valid()) return;
  spdlog::error("respawn task exited without sending result \xE2\x80\x94 sending failure (agent={})", slot_);
  (void)tx_.try_send(PoolInput{RespawnResult{slot_, std::unexpected(std::string("respawn task panicked or was cancelled"))}});
}

void RespawnGuard::send(std::expected<SpawnedAgent, std::string> result) {
  // sent_ is set before the send, so a failed send is logged but not repeated by the destructor.
  sent_ = true;
  auto r = tx_.try_send(PoolInput{RespawnResult{slot_, std::move(result)}});
  if (!r)
    spdlog::error("respawn result channel full or closed: {} (agent={})", r.error().is_full() ? "full" : "closed",
                  slot_);
}

namespace {

pa::Task<void> respawn(std::optional<OwnedAgent> old, pa::Executor ex, PoolStartup plan, std::size_t slot,
                       std::chrono::nanoseconds delay, RespawnGuard guard, pa::TimeSource& clock) {
  // The old process is shut down before the new one is spawned, so two agents never run for the
  // same slot.
  if (old) {
    co_await old->client.shutdown();
    old.reset();
  }
  // A half-open probe arrives with zero delay and skips the sleep.
  if (delay > std::chrono::nanoseconds::zero()) co_await pa::sleep_for(clock, delay);
  auto result = co_await spawn_and_init(ex, plan, slot, clock);
  guard.send(std::move(result));
}

}  // namespace

bool spawn_respawn_task(std::optional<OwnedAgent> agent, std::size_t slot, const PoolStartup& plan,
                        SlotCircuit& circuit, const RespawnSender& respawn_tx, pa::Executor ex,
                        pa::TaskSet<void>& respawns, pa::TimeSource& clock, WallTime wall) {
  // With no agent to shut down, the crash is logged as following a panic; the verdict logic is the
  // same.
  const bool after_panic = !agent;
  const auto verdict = circuit.record_crash(clock.now(), wall);
  std::chrono::nanoseconds delay{};
  switch (verdict.kind) {
    case CrashVerdict::Kind::CircuitOpen:
      spdlog::error("{} (agent={})", after_panic ? "circuit open after panic \xE2\x80\x94 not respawning"
                                                 : "circuit open \xE2\x80\x94 not respawning",
                    slot);
      return false;
    case CrashVerdict::Kind::RespawnAfter:
      delay = verdict.delay;
      spdlog::info("{} (agent={}, delay_ms={})", after_panic ? "respawn backoff after panic" : "respawn backoff", slot,
                   std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      break;
    case CrashVerdict::Kind::HalfOpenProbe:
      spdlog::info("{} (agent={})",
                   after_panic ? "circuit half-open \xE2\x80\x94 probe respawn after panic"
                               : "circuit half-open \xE2\x80\x94 probe respawn",
                   slot);
      break;
  }
  // Marked pending before the task is spawned, so the flag is already set when the task starts.
  circuit.respawn_pending = true;
  // The guard is built here and moved into the coroutine, so its destructor reports a failure even
  // if the task never runs to completion.
  respawns.spawn(respawn(std::move(agent), ex, plan, slot, delay, RespawnGuard(respawn_tx, slot),
                         clock));
  return true;
}

}  // namespace tessary_pruv_acp::pool
