/*
 * Drives two relay reconnect ladders and the resubscription that follows a reconnect.
 * AutonomousReconnect allows kAutonomousAttempts tries with waits of 1, 2, 4 and then 8 seconds.
 * PersistentReconnect keeps climbing rungs that double up to a 60-second cap. Their failure
 * handlers log the failure and return a LadderStep: a jittered Wait, or GiveUp once the autonomous
 * ladder runs out, for the caller to act on. DNS failures wait kDnsWait without using up an
 * attempt or rung. Once connected, plan_resubscription builds the REQ frames from BgState.
 * complete_reconnect_resubscribe then records the result of each write back into that same state.
 */
#include "tessary_pruv_acp/relay/reconnect.hpp"

#include <fmt/format.h>

#include "tessary_pruv_acp/config/logging.hpp"
#include "tessary_pruv_acp/relay/subscriptions.hpp"

namespace tessary_pruv_acp::relay {

namespace {

namespace log = tessary_pruv_acp::logging;

// Shows a duration as seconds with one decimal, so 1.5e9 ns prints as "1.5".
std::string one_decimal(std::chrono::nanoseconds d) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

LadderStep wait_for(std::chrono::nanoseconds d) { return {LadderStep::Kind::Wait, d}; }

}  // namespace

// The attempt number is 1-based, since callers pass attempt_ + 1. The exponent is capped at 3, so
// 1→1s, 2→2s, 3→4s, and 4 or more gives 8s.
std::chrono::seconds autonomous_wait(unsigned attempt) {
  return std::chrono::seconds(1) * (1u << std::min(attempt - 1, 3u));
}

// The rung number is 0-based: 0→1s, 1→2s and so on up to 5→32s. Every rung from 6 on is held at
// 60s rather than reaching 64s.
std::chrono::seconds persistent_wait(std::uint64_t rung) {
  if (rung >= 6) return std::chrono::seconds(60);
  return std::chrono::seconds(1) * (std::int64_t{1} << rung);
}

// The log shows the 1-based attempt number. A default-constructed step tells the caller to go
// ahead and connect, with no wait.
LadderStep AutonomousReconnect::begin() {
  log::info(kRelayLogTarget,
            fmt::format("autonomous reconnect attempt {}/{} to {}…", attempt_ + 1, kAutonomousAttempts, relay_url_));
  return {};
}

LadderStep AutonomousReconnect::on_connect_failed(std::string_view error, bool dns, WallTime wall) {
  // Up to kMaxDnsFailuresPerRun DNS failures per run are retried on a flat jittered kDnsWait, and
  // attempt_ does not move. Once that budget is spent, a DNS failure counts as an ordinary failed
  // attempt.
  if (dns && dns_failures_ < kMaxDnsFailuresPerRun) {
    ++dns_failures_;
    log::warn(kRelayLogTarget, fmt::format("autonomous reconnect DNS failure ({}/{}), flat retry in {:.1f}s: {}",
                                           dns_failures_, kMaxDnsFailuresPerRun, 2.0, error));
    // The same attempt again after the wait.
    return wait_for(jittered_duration(kDnsWait, wall));
  }
  log::warn(kRelayLogTarget, fmt::format("autonomous reconnect attempt {} failed: {}", attempt_ + 1, error));
  return failed_attempt(wall);
}

LadderStep AutonomousReconnect::on_handshake_drop(WallTime wall) {
  log::warn(kRelayLogTarget,
            fmt::format("handshake buffer drop signal after autonomous reconnect (attempt {})", attempt_ + 1));
  return failed_attempt(wall);
}

LadderStep AutonomousReconnect::on_resubscribe_failed(WallTime wall) {
  log::warn(kRelayLogTarget, "resubscribe failed after autonomous reconnect — treating as failed attempt");
  return failed_attempt(wall);
}

LadderStep AutonomousReconnect::failed_attempt(WallTime wall) {
  // The last attempt gives up instead of waiting. With attempt_ at kAutonomousAttempts - 1,
  // attempt_ + 1 reaches the limit and GiveUp comes back with no delay.
  if (attempt_ + 1 >= kAutonomousAttempts) return {LadderStep::Kind::GiveUp, {}};
  // Example: attempt_ 0 fails, so the wait is autonomous_wait(1), which is 1s before jitter.
  // attempt_ 2 failing gives autonomous_wait(3), which is 4s.
  const auto delay = jittered_duration(autonomous_wait(attempt_ + 1), wall);
  log::info(kRelayLogTarget, fmt::format("retrying autonomous reconnect in {}s", one_decimal(delay)));
  // The counter moves forward only after the delay is worked out, so the delay belongs to the
  // attempt that just failed.
  ++attempt_;
  return wait_for(delay);
}

// After a wait, the ladder logs the next attempt and asks again for a connect, just as it does at
// the start.
LadderStep AutonomousReconnect::on_wait_over() { return begin(); }

void AutonomousReconnect::on_connected() {
  log::info(kRelayLogTarget, fmt::format("autonomous reconnect succeeded (attempt {})", attempt_ + 1));
}

LadderStep PersistentReconnect::begin() {
  log::info(kRelayLogTarget, fmt::format("attempting relay reconnect to {}…", relay_url_));
  return {};
}

LadderStep PersistentReconnect::on_connect_failed(std::string_view error, bool dns, WallTime wall) {
  // A DNS failure on the persistent ladder has no cap and leaves rung_ as it is. A long DNS outage
  // therefore does not push the backoff up to 60s.
  if (dns) {
    log::warn(kRelayLogTarget, fmt::format("relay reconnect DNS failure (not consuming ladder rung): {}", error));
    return wait_for(jittered_duration(kDnsWait, wall));
  }
  log::warn(kRelayLogTarget, fmt::format("relay reconnect failed: {}", error));
  return failed_rung(wall);
}

LadderStep PersistentReconnect::on_handshake_drop(WallTime wall) {
  log::warn(kRelayLogTarget, "handshake buffer contained a drop signal after reconnect — will retry with backoff");
  return failed_rung(wall);
}

LadderStep PersistentReconnect::on_resubscribe_failed(WallTime wall) {
  log::warn(kRelayLogTarget, "resubscribe failed after reconnect — will retry with backoff");
  return failed_rung(wall);
}

LadderStep PersistentReconnect::failed_rung(WallTime wall) {
  // Keeps the rung that just failed before rung_ moves forward.
  stored_ = rung_;
  const auto delay = jittered_duration(persistent_wait(rung_), wall);
  log::warn(kRelayLogTarget, fmt::format("retrying reconnect in {}s", one_decimal(delay)));
  // Each failure in a row doubles the next base wait. Rungs 0 to 6 give 1, 2, 4, 8, 16, 32 and 60
  // seconds.
  ++rung_;
  return wait_for(delay);
}

void PersistentReconnect::on_connected() {
  log::info(kRelayLogTarget, fmt::format("relay reconnected to {}", relay_url_));
}

// Builds the REQ frames to resend after a reconnect. Anything that can't be sent now is parked in
// state, not dropped. With clear_pending set, the old parked channel work is cleared first, so
// only this call's parking stays. now is fixed for the whole call, so the rate gate answers the
// same way for every item in it.
std::vector<Resubscribe> plan_resubscription(BgState& state, bool clear_pending, std::string_view agent_hex,
                                             Instant now, std::int64_t now_secs) {
  if (clear_pending) {
    state.rate_limited_pending.clear();
    state.resubscribe_retry.clear();
  }
  std::vector<Resubscribe> plan;
  if (!state.subscriptions.empty())
    log::info(kRelayLogTarget,
              fmt::format("resubscribing to {} channel(s) after reconnect", state.subscriptions.size()));
  for (const auto& [channel, id] : state.subscriptions) {
    // While the rate gate is in the future, the channel is parked in rate_limited_pending under
    // the gate's instant. check_rate_gate also clears a gate that has expired.
    if (auto gate = state.check_rate_gate(now)) {
      log::log(log::Level::Debug, kRelayLogTarget,
               fmt::format("rate-gated mid-resubscribe: parking channel {} in rate_limited_pending",
                           channel.to_string()));
      state.rate_limited_pending[channel] = *gate;
      continue;
    }
    auto filter = state.filters.find(channel);
    // A channel that has no stored filter is not sent with a guessed filter. It goes into
    // resubscribe_retry instead.
    if (filter == state.filters.end()) {
      log::warn(kRelayLogTarget,
                fmt::format("missing filter for channel {} — skipping resubscribe (fail-closed)", channel.to_string()));
      state.resubscribe_retry.insert(channel);
      continue;
    }
    // The since value comes from channel_since, so the REQ reaches back to the earliest point that
    // might still be missing for that channel.
    plan.push_back({Resubscribe::Kind::Channel, channel,
                    channel_req(channel, filter->second, state.channel_since(channel), agent_hex, now_secs)});
  }
  // Membership and observer control are single subscriptions, so a rate gate parks them with a
  // boolean flag rather than a map entry.
  if (state.membership_wanted) {
    if (state.check_rate_gate(now)) {
      log::log(log::Level::Debug, kRelayLogTarget, "rate-gated: parking membership resubscribe after reconnect");
      state.membership_resub_pending = true;
    } else {
      plan.push_back({Resubscribe::Kind::Membership, {},
                      membership_req(state.membership_resubscribe_since(), agent_hex, now_secs)});
    }
  }
  if (state.observer_control_wanted) {
    if (state.check_rate_gate(now)) {
      log::log(log::Level::Debug, kRelayLogTarget,
               "rate-gated: parking observer control resubscribe after reconnect");
      state.observer_control_resub_pending = true;
    } else {
      plan.push_back({Resubscribe::Kind::ObserverControl, {}, observer_control_req(agent_hex, now_secs)});
    }
  }
  return plan;
}

// Applies the result of writing one planned REQ. It returns false only when a membership or
// observer-control write fails. A channel that fails is parked in resubscribe_retry, and the call
// still returns true.
bool complete_reconnect_resubscribe(BgState& state, const Resubscribe& step, bool written) {
  switch (step.kind) {
    case Resubscribe::Kind::Channel:
      if (written) {
        // After a successful write, the channel's drop watermark is cleared. Later since values
        // then go back to last_seen or the earlier fallbacks.
        state.dropped_since.erase(step.channel);
      } else {
        log::warn(kRelayLogTarget, fmt::format("failed to resubscribe channel {} after reconnect — parking for retry",
                                               step.channel.to_string()));
        state.resubscribe_retry.insert(step.channel);
      }
      return true;
    case Resubscribe::Kind::Membership:
      if (!written) {
        log::warn(kRelayLogTarget, "failed to resubscribe membership after reconnect");
        return false;
      }
      // Both the drop watermark and the pending flag are cleared, so the membership resubscribe is
      // not sent a second time.
      state.membership_dropped_since.reset();
      state.membership_resub_pending = false;
      return true;
    case Resubscribe::Kind::ObserverControl:
      if (!written) {
        log::warn(kRelayLogTarget, "failed to resubscribe observer controls after reconnect");
        return false;
      }
      state.observer_control_resub_pending = false;
      return true;
  }
  // Only reached for a kind value outside the three enumerators.
  return false;
}

}  // namespace tessary_pruv_acp::relay
