#pragma once
// Turning a channel template's agent roster into agent keys: which persona
// gets which of the owner's live agents, which personas are left out and
// why, and the report the template create command prints.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessary_pruv_cli/error.hpp"

namespace tessary_pruv_cli::commands::channels {

inline constexpr std::string_view REASON_NO_LIVE = "no live instances";
inline constexpr std::string_view REASON_ALL_ARCHIVED = "all instances archived";

// The content of a managed-agent record (kind 30177).
struct ManagedAgentContent {
  std::optional<std::string> persona_id;

  // Nothing when the text is not a JSON object or `persona_id` is neither a
  // string nor null; other keys are ignored.
  static std::optional<ManagedAgentContent> parse(std::string_view content);
};

struct SkippedSlug {
  std::string persona_id;
  std::string reason;
  bool operator==(const SkippedSlug&) const = default;
};

struct ArchivedExclusion {
  std::string persona_id;
  std::string pubkey;
  bool operator==(const ArchivedExclusion&) const = default;
};

// (persona id, agent public key)
using RosterPair = std::pair<std::string, std::string>;

struct RosterResolution {
  std::vector<RosterPair> members;
  std::vector<SkippedSlug> skipped;
  std::vector<ArchivedExclusion> archived_excluded;
  std::optional<std::string> archive_state_warning;
};

// Decides the roster. A snapshot error is not a failure: one line
// {"warning": ...} goes to `warnings` and nothing is filtered. A persona
// with two or more live candidates fails with a user error.
CliResult<RosterResolution> finalize_roster_resolution(const std::vector<std::string>& personas,
                                                       const std::vector<RosterPair>& candidates,
                                                       const CliResult<std::vector<std::string>>& snapshot,
                                                       std::ostream& warnings);

// The report object (keys sorted when printed); `archive_state_warning`
// only when the resolution carries a warning.
nlohmann::json build_template_report(std::string_view channel_id, std::string_view template_name,
                                     std::string_view status, bool canvas_applied,
                                     const std::vector<nlohmann::json>& members_added,
                                     const std::vector<nlohmann::json>& member_failures,
                                     const RosterResolution& resolution);

}  // namespace tessary_pruv_cli::commands::channels
