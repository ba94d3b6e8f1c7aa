#pragma once
// Where an agent client reports its traffic. The harness's observer hub
// implements this; without one, no event is produced.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace tessary_pruv_acp::acp {

// Identifiers stamped on an event.
struct ObserverContext {
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> started_at;
};

class ObserverSink {
 public:
  virtual ~ObserverSink() = default;
  // Records one event; never fails and never waits for a reader.
  virtual void emit(std::string_view kind, std::optional<std::uint32_t> agent_index,
                    const ObserverContext& context, platform::json payload) = 0;
};

}  // namespace tessary_pruv_acp::acp
