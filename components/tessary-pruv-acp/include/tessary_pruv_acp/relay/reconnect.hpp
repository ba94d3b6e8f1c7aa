#pragma once
// Rebuilding a lost relay session, as decisions without I/O: the short
// autonomous ladder (five attempts, waits 1, 2, 4, 8 s), the unbounded
// persistent ladder (1, 2, 4, 8, 16, 32 s, then 60 s), and the plan of REQs
// that brings a fresh connection back to the session's subscriptions. The
// relay task performs each step (connect, wait, write) and reports back.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_acp/relay/inbound.hpp"
#include "tessary_pruv_acp/relay/session_state.hpp"

namespace tessary_pruv_acp::relay {

inline constexpr unsigned kAutonomousAttempts = 5;
inline constexpr unsigned kMaxDnsFailuresPerRun = 10;
inline constexpr std::chrono::seconds kDnsWait{2};
inline constexpr std::chrono::milliseconds kResubscribePacing{125};

struct LadderStep {
  enum class Kind { Connect, Wait, GiveUp } kind = Kind::Connect;
  std::chrono::nanoseconds wait{};  // jittered, for Wait
  bool operator==(const LadderStep&) const = default;
};

// The wait after a failed autonomous attempt n (1 to 4), before jitter.
std::chrono::seconds autonomous_wait(unsigned attempt);
// The persistent ladder's wait of a rung, before jitter.
std::chrono::seconds persistent_wait(std::uint64_t rung);

class AutonomousReconnect {
 public:
  explicit AutonomousReconnect(std::string relay_url) : relay_url_(std::move(relay_url)) {}
  LadderStep begin();
  // A failed connect; a DNS failure retries flat (at most ten per run).
  LadderStep on_connect_failed(std::string_view error, bool dns, WallTime wall);
  LadderStep on_handshake_drop(WallTime wall);
  LadderStep on_resubscribe_failed(WallTime wall);
  LadderStep on_wait_over();
  void on_connected();
  unsigned attempt() const { return attempt_ + 1; }

 private:
  LadderStep failed_attempt(WallTime wall);
  std::string relay_url_;
  unsigned attempt_ = 0;  // from 0
  unsigned dns_failures_ = 0;
};

class PersistentReconnect {
 public:
  // `ladder_rung` is the session's rung, kept across runs.
  PersistentReconnect(std::string relay_url, std::uint64_t& ladder_rung)
      : relay_url_(std::move(relay_url)), stored_(ladder_rung), rung_(ladder_rung) {}
  LadderStep begin();
  LadderStep on_connect_failed(std::string_view error, bool dns, WallTime wall);
  LadderStep on_handshake_drop(WallTime wall);
  LadderStep on_resubscribe_failed(WallTime wall);
  LadderStep on_wait_over() { return begin(); }
  void on_connected();
  std::uint64_t rung() const { return rung_; }

 private:
  LadderStep failed_rung(WallTime wall);
  std::string relay_url_;
  std::uint64_t& stored_;
  std::uint64_t rung_;
};

// The REQs that restore the session's subscriptions on a new connection, in
// order: every channel (those gated by the rate limit, or without a filter,
// are parked instead), then membership, then observer control. Each is
// written 125 ms after the previous one.
std::vector<Resubscribe> plan_resubscription(BgState& state, bool clear_pending, std::string_view agent_hex,
                                             Instant now, std::int64_t now_secs);
// A channel REQ that failed is parked for retry (the plan goes on); a failed
// membership or observer-control REQ fails the whole resubscription (false).
bool complete_reconnect_resubscribe(BgState& state, const Resubscribe& step, bool written);

}  // namespace tessary_pruv_acp::relay
