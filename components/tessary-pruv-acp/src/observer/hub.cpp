/*
 * Runs an in-process observer hub. emit stamps each event with a sequence number and a UTC
 * timestamp, keeps it in a bounded replay ring under a mutex and broadcasts it to subscribers.
 * snapshot copies the ring, and ObserverHandle shares one Hub that also serves as the
 * acp::ObserverSink. Helper functions build contexts and lifecycle payloads, redacting secrets
 * before emitting them.
 */
#include "tessary_pruv_acp/observer/hub.hpp"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "tessary_pruv_acp/acp/requests.hpp"

namespace tessary_pruv_acp::observer {

// Absent optional fields are written as JSON null, but startedAt is left out entirely when unset.
// ordered_json keeps keys in the order they are assigned here.
platform::ordered_json ObserverEvent::to_ordered_json() const {
  auto text = [](const std::optional<std::string>& v) { return v ? platform::ordered_json(*v) : nullptr; };
  platform::ordered_json out;
  out["seq"] = seq;
  out["timestamp"] = timestamp;
  out["kind"] = kind;
  out["agentIndex"] = agent_index ? platform::ordered_json(*agent_index) : nullptr;
  out["channelId"] = text(channel_id);
  out["sessionId"] = text(session_id);
  out["turnId"] = text(turn_id);
  if (started_at) out["startedAt"] = *started_at;
  out["payload"] = platform::ordered_json(payload);
  return out;
}

std::string ObserverEvent::to_json() const { return platform::dump(to_ordered_json()); }

// floor keeps the fractional part non-negative even before the epoch. The fraction uses the
// shortest of 0, 3, 6 or 9 digits: nanos of 250000000 give ".250", 1500000 gives ".001500", and 7
// gives ".000000007".
std::string format_observer_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1000 == 0) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

class ObserverHandle::Hub final : public acp::ObserverSink {
 public:
  explicit Hub(WallClock clock) : clock_(std::move(clock)), sender_(kFanOutSlots) {}

  void emit(std::string_view kind, std::optional<std::uint32_t> agent_index, const ObserverContext& context,
            platform::json payload) override {
    // Sequence numbers start at 1. They are taken before the lock, so under concurrent emit the
    // ring's order follows lock acquisition rather than seq. The injected clock is used when set,
    // otherwise the system clock.
    ObserverEvent event{next_seq_.fetch_add(1, std::memory_order_relaxed),
                        format_observer_timestamp(clock_ ? clock_() : std::chrono::system_clock::now()),
                        std::string(kind),
                        agent_index,
                        context.channel_id,
                        context.session_id,
                        context.turn_id,
                        context.started_at,
                        std::move(payload)};
    {
      std::lock_guard lock(mutex_);
      // The ring holds at most kReplayCapacity events and drops the oldest first. The event is
      // copied into the ring, then moved to the broadcast sender.
      if (ring_.size() >= kReplayCapacity) ring_.pop_front();
      ring_.push_back(event);
    }
    sender_.send(std::move(event));
  }

  // Returns a copy made under the lock, so callers can iterate it without holding the mutex.
  std::vector<ObserverEvent> snapshot() {
    std::lock_guard lock(mutex_);
    return {ring_.begin(), ring_.end()};
  }

  platform::async::BroadcastReceiver<ObserverEvent> subscribe() { return sender_.subscribe(); }

 private:
  WallClock clock_;
  std::atomic<std::uint64_t> next_seq_{1};
  std::mutex mutex_;
  std::deque<ObserverEvent> ring_;
  platform::async::BroadcastSender<ObserverEvent> sender_;
};

ObserverHandle ObserverHandle::in_process(WallClock clock) {
  return ObserverHandle(std::make_shared<Hub>(std::move(clock)));
}

void ObserverHandle::emit(std::string_view kind, std::optional<std::uint32_t> agent_index,
                          const ObserverContext& context, platform::json payload) const {
  hub_->emit(kind, agent_index, context, std::move(payload));
}

std::vector<ObserverEvent> ObserverHandle::snapshot() const { return hub_->snapshot(); }

platform::async::BroadcastReceiver<ObserverEvent> ObserverHandle::subscribe() const { return hub_->subscribe(); }

// The sink shares ownership of the same Hub, so events from either path share one sequence and one
// ring.
std::shared_ptr<acp::ObserverSink> ObserverHandle::sink() const { return hub_; }

// started_at stays unset here; context_for_turn adds it.
ObserverContext context_for(const std::optional<tessary_pruv_sdk::Uuid>& channel,
                            std::optional<std::string> session_id, std::optional<std::string> turn_id) {
  ObserverContext c;
  if (channel) c.channel_id = channel->to_string();
  c.session_id = std::move(session_id);
  c.turn_id = std::move(turn_id);
  return c;
}

ObserverContext context_for_turn(const std::optional<tessary_pruv_sdk::Uuid>& channel,
                                 std::optional<std::string> session_id, std::string turn_id, std::string started_at) {
  ObserverContext c = context_for(channel, std::move(session_id), std::move(turn_id));
  c.started_at = std::move(started_at);
  return c;
}

void emit_harness_started(const ObserverHandle& hub, std::string_view relay_url, std::string_view agent_command,
                          const std::vector<std::string>& agent_args, std::uint32_t parallelism) {
  platform::json payload = {{"relayUrl", relay_url},
                            {"agentCommand", agent_command},
                            {"agentArgs", agent_args},
                            {"parallelism", parallelism},
                            {"relayObserver", true}};
  // The payload passes through redact_secrets before emission. relayObserver is always true.
  hub.emit("harness_started", std::nullopt, {}, acp::redact_secrets(payload));
}

void emit_runtime_lifecycle(const std::optional<ObserverHandle>& hub, std::string_view start_nonce,
                            std::string_view agent_pubkey_hex, std::string_view relay_url,
                            std::string_view lifecycle, const std::optional<std::string>& error) {
  // Without a hub nothing is built or sent. A missing error is written as JSON null.
  if (!hub) return;
  platform::json payload = {{"pubkey", agent_pubkey_hex},
                            {"relayUrl", relay_url},
                            {"startNonce", start_nonce},
                            {"lifecycle", lifecycle},
                            {"error", error ? platform::json(*error) : platform::json(nullptr)}};
  hub->emit("managed_agent_runtime_lifecycle", std::nullopt, {}, acp::redact_secrets(payload));
}

}  // namespace tessary_pruv_acp::observer
