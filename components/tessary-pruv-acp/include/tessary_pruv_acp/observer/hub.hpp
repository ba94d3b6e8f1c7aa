#pragma once
// The observer hub: the harness's in-process activity feed. Every reported
// step becomes one numbered, time-stamped ObserverEvent; the hub keeps the
// newest 1000 for late readers and fans every event out to its live
// subscribers (the relay observer publisher). It exists only when the relay
// observer is switched on; producers hold an optional handle.
//
// Nothing secret may be emitted: ACP traffic is redacted by the agent client
// before it reaches the hub, and the harness's own events carry no keys.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/broadcast.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/acp/observer_sink.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_acp::observer {

using acp::ObserverContext;

inline constexpr std::size_t kFanOutSlots = 1024;
inline constexpr std::size_t kReplayCapacity = 1000;

struct ObserverEvent {
  std::uint64_t seq = 0;
  std::string timestamp;  // RFC 3339 UTC with +00:00
  std::string kind;
  std::optional<std::uint32_t> agent_index;
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> started_at;
  platform::json payload;

  // Members in the order above; the four identifiers are null when absent,
  // startedAt is left out when absent. The payload keeps its sorted members.
  platform::ordered_json to_ordered_json() const;
  std::string to_json() const;
};

// 2026-03-01T14:05:09.870+00:00: as many fraction digits as the reading
// needs (none, 3, 6 or 9).
std::string format_observer_timestamp(std::chrono::system_clock::time_point t);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// One hub; copies of the handle share it.
class ObserverHandle {
 public:
  static ObserverHandle in_process(WallClock clock = {});

  void emit(std::string_view kind, std::optional<std::uint32_t> agent_index, const ObserverContext& context,
            platform::json payload) const;
  // The replay ring, oldest first.
  std::vector<ObserverEvent> snapshot() const;
  // Every event emitted after this call.
  platform::async::BroadcastReceiver<ObserverEvent> subscribe() const;
  // The hub as the agent client's event sink.
  std::shared_ptr<acp::ObserverSink> sink() const;

 private:
  class Hub;
  explicit ObserverHandle(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  std::shared_ptr<Hub> hub_;
};

ObserverContext context_for(const std::optional<tessary_pruv_sdk::Uuid>& channel,
                            std::optional<std::string> session_id, std::optional<std::string> turn_id);
ObserverContext context_for_turn(const std::optional<tessary_pruv_sdk::Uuid>& channel,
                                 std::optional<std::string> session_id, std::string turn_id, std::string started_at);

// "harness_started" with the agent arguments redacted like ACP traffic.
void emit_harness_started(const ObserverHandle& hub, std::string_view relay_url, std::string_view agent_command,
                          const std::vector<std::string>& agent_args, std::uint32_t parallelism);

// "managed_agent_runtime_lifecycle" (listening, waking, ready, failed); does
// nothing without a hub.
void emit_runtime_lifecycle(const std::optional<ObserverHandle>& hub, std::string_view start_nonce,
                            std::string_view agent_pubkey_hex, std::string_view relay_url,
                            std::string_view lifecycle, const std::optional<std::string>& error);

}  // namespace tessary_pruv_acp::observer
