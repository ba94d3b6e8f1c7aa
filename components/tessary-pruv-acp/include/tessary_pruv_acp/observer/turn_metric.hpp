#pragma once
// The turn metric: at the end of a turn that sent a prompt, the turn's token
// usage is encrypted for the owner and submitted as a kind-44200 event.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/core.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/acp/usage.hpp"
#include "tessary_pruv_core/agent_turn_metric.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_acp::observer {

inline constexpr std::uint16_t kKindTurnMetric = 44200;
inline constexpr std::chrono::seconds kMetricSubmitLimit{3};
inline constexpr std::string_view kMetricLogTarget = "pool::metrics";

// 2026-03-01T14:05:09.870Z (always three fraction digits).
std::string format_metric_timestamp(std::chrono::system_clock::time_point t);

tessary_pruv_core::agent_turn_metric::AgentTurnMetricPayload build_turn_metric_payload(
    std::string_view harness_identity, const acp::TurnUsage& usage, const std::optional<tessary_pruv_sdk::Uuid>& channel,
    std::string_view turn_id, tessary_pruv_core::agent_turn_metric::StopReason stop_reason,
    std::chrono::system_clock::time_point now);

// The signed event, or the warning to log ("NIP-AM: encrypt failed: ...").
std::expected<nostr::Event, std::string> build_turn_metric_event(
    const nostr::Keys& agent_keys, const nostr::PublicKey& owner,
    const tessary_pruv_core::agent_turn_metric::AgentTurnMetricPayload& payload, std::int64_t created_at);

// The relay's event submission (POST /events); the error is the relay error's text.
class EventSubmitter {
 public:
  virtual ~EventSubmitter() = default;
  virtual platform::async::Task<std::expected<platform::json, std::string>> submit_event(nostr::Event event) = 0;
};

struct TurnMetricContext {
  EventSubmitter* rest = nullptr;
  const nostr::Keys* agent_keys = nullptr;
  std::optional<nostr::PublicKey> owner;
  std::string harness_identity;
  platform::async::TimeSource* clock = &platform::async::system_time();  // the submission limit runs on it
  std::function<std::chrono::system_clock::time_point()> wall;            // the metric's time; empty: system clock
};

// Publishes one metric; without usage or owner it does nothing. Failures are
// logged and lost.
platform::async::Task<void> publish_agent_turn_metric(const TurnMetricContext& ctx, std::optional<acp::TurnUsage> usage,
                                                      std::optional<tessary_pruv_sdk::Uuid> channel,
                                                      std::string session_id, std::string turn_id,
                                                      tessary_pruv_core::agent_turn_metric::StopReason stop_reason);

}  // namespace tessary_pruv_acp::observer
