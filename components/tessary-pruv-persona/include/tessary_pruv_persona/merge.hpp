#pragma once
// Combining a persona's own behaviour settings with the pack defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace tessary_pruv_persona {

struct TriggerSettings {
  bool mentions = true;
  std::vector<std::string> keywords;
  bool all_messages = false;

  bool operator==(const TriggerSettings&) const = default;
};

struct MergedSettings {
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<std::string> model;  // as written, untrimmed
  std::optional<std::vector<std::string>> subscribe;
  std::optional<TriggerSettings> triggers;
  bool thread_replies = true;
  bool broadcast_replies = false;

  bool operator==(const MergedSettings&) const = default;
};

// Lays `persona` over `defaults` key by key (shallow: a member is taken whole
// from one side). Neither input is changed.
platform::json merge_behavioral_config(const platform::json& persona,
                                       const platform::json& defaults);

// Reads the typed behaviour settings out of the merge. Never fails: a member
// of the wrong JSON type counts as not set.
MergedSettings resolve_persona_config(const platform::json& persona,
                                      const std::optional<platform::json>& defaults);

}  // namespace tessary_pruv_persona
