#pragma once
// The lazy pool's life: idle until work arrives, one wake at a time, a
// started pool handed over once, and a failed wake retried after a back-off
// that doubles from 5 s up to 300 s. Generic over the pool so it is tested
// without agents.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tessary_pruv_acp::main_loop {

inline constexpr std::chrono::seconds kWakeBackoffBase{5};
inline constexpr std::chrono::seconds kWakeBackoffCap{300};

// 5 s × 2^(attempt-1), capped at 300 s (attempt 0 counts as 1).
inline std::chrono::seconds wake_backoff(std::uint32_t attempt) {
  const unsigned shift = std::min<unsigned>(attempt == 0 ? 0 : attempt - 1, 63);
  const std::uint64_t base = static_cast<std::uint64_t>(kWakeBackoffBase.count());
  const std::uint64_t limit = static_cast<std::uint64_t>(kWakeBackoffCap.count());
  if (shift >= 63 || base > (limit >> shift)) return kWakeBackoffCap;
  return std::chrono::seconds(std::min(base << shift, limit));
}

template <class Pool, class Instant = std::chrono::steady_clock::time_point>
class PoolLifecycle {
 public:
  struct Idle {};
  struct Waking {
    std::uint32_t attempt;
  };
  struct Ready {
    Pool pool;
  };
  struct Failed {
    std::string error;
    Instant retry_at;
    std::uint32_t attempt;
  };

  // The attempt the wake trigger starts now, moving to Waking; nothing when
  // a wake runs, a pool waits, or the back-off has not passed.
  std::optional<std::uint32_t> begin_wake(Instant now) {
    std::uint32_t attempt = 0;
    if (std::holds_alternative<Idle>(state_)) {
      attempt = 1;
    } else if (auto* f = std::get_if<Failed>(&state_); f && f->retry_at <= now) {
      attempt = f->attempt == std::numeric_limits<std::uint32_t>::max() ? f->attempt : f->attempt + 1;
    } else {
      return std::nullopt;
    }
    state_ = Waking{attempt};
    return attempt;
  }

  // Takes a wake's outcome. Stale results (not Waking, another attempt) are
  // refused and their outcome dropped.
  std::expected<void, std::string> complete_wake(std::uint32_t attempt, std::expected<Pool, std::string> outcome,
                                                 Instant now) {
    auto* waking = std::get_if<Waking>(&state_);
    if (waking == nullptr) return std::unexpected(std::string("wake completed while lifecycle was not Waking"));
    if (waking->attempt != attempt)
      return std::unexpected(std::string("wake result attempt did not match Waking attempt"));
    if (!outcome)
      state_ = Failed{std::move(outcome.error()), now + wake_backoff(attempt), attempt};
    else
      state_ = Ready{std::move(*outcome)};
    return {};
  }

  // The started pool, leaving the lifecycle Idle.
  std::optional<Pool> take_ready() {
    auto* ready = std::get_if<Ready>(&state_);
    if (ready == nullptr) return std::nullopt;
    Pool pool = std::move(ready->pool);
    state_ = Idle{};
    return pool;
  }

  std::optional<std::uint32_t> waking_attempt() const {
    auto* w = std::get_if<Waking>(&state_);
    return w ? std::optional(w->attempt) : std::nullopt;
  }
  // The instant of the next retry while the last wake failed.
  std::optional<Instant> retry_at() const {
    auto* f = std::get_if<Failed>(&state_);
    return f ? std::optional(f->retry_at) : std::nullopt;
  }
  bool idle() const { return std::holds_alternative<Idle>(state_); }

 private:
  std::variant<Idle, Waking, Ready, Failed> state_{Idle{}};
};

}  // namespace tessary_pruv_acp::main_loop
