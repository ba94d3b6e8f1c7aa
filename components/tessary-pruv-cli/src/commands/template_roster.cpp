// Roster resolution for channel templates: one live agent per persona, the
// archived ones left out, and the report of what the create command did.
#include "tessary_pruv_cli/commands/template_roster.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace tessary_pruv_cli::commands::channels {

using platform::json;

// Strict parsing: invalid JSON or a non-object gives none. A missing or null persona_id gives a
// result with persona_id left at its default. A persona_id that is present but not a string gives
// none, so {"persona_id":7} is rejected while {} is accepted.
std::optional<ManagedAgentContent> ManagedAgentContent::parse(std::string_view content) {
  auto value = platform::parse_strict(content);
  if (!value || !value->is_object()) return std::nullopt;
  ManagedAgentContent out;
  auto it = value->find("persona_id");
  if (it == value->end() || it->is_null()) return out;
  if (!it->is_string()) return std::nullopt;
  out.persona_id = it->get<std::string>();
  return out;
}

// Splits the candidate (persona, key) pairs into archived and live by the snapshot. Each requested
// persona must then have exactly one live key. Zero live keys only records the persona as skipped,
// but two or more fails the whole resolution and nothing is returned.
CliResult<RosterResolution> finalize_roster_resolution(const std::vector<std::string>& personas,
                                                       const std::vector<RosterPair>& candidates,
                                                       const CliResult<std::vector<std::string>>& snapshot,
                                                       std::ostream& warnings) {
  RosterResolution resolution;
  std::vector<std::string> archived;
  if (snapshot) {
    archived = *snapshot;
  } else {
    std::string warning = fmt::format(
        "archived-identities snapshot untrusted, proceeding without archive filtering: {}", snapshot.error().display());
    warnings << platform::dump(json{{"warning", warning}}) << '\n';
    warnings.flush();
    resolution.archive_state_warning = std::move(warning);
  }
  // binary_search below needs this sort; with an empty list every candidate ends up live.
  std::sort(archived.begin(), archived.end());

  // Pointers into candidates, used only inside this call while candidates is alive.
  std::vector<const RosterPair*> live;
  for (const auto& candidate : candidates) {
    if (std::binary_search(archived.begin(), archived.end(), candidate.second))
      resolution.archived_excluded.push_back({candidate.first, candidate.second});
    else
      live.push_back(&candidate);
  }

  std::vector<std::string> unresolved;
  for (const auto& persona : personas) {
    std::vector<std::string> keys;
    for (const auto* candidate : live)
      if (candidate->first == persona) keys.push_back(candidate->second);
    // For example, persona "p" with live keys [k1] becomes member (p, k1); with [k1, k2] the
    // message lists "k1, k2" and the call fails.
    if (keys.size() == 1) {
      resolution.members.emplace_back(persona, keys.front());
    } else if (keys.empty()) {
      unresolved.push_back(persona);
    } else {
      std::string joined;
      for (const auto& key : keys) joined += (joined.empty() ? "" : ", ") + key;
      std::string message = fmt::format(
          "persona '{}' has {} live instances for this owner ({}); pass a template with a single instance per "
          "persona, or resolve the duplicate in Tessary-Pruv Desktop before creating the channel",
          persona, keys.size(), joined);
      // When archive filtering was off, the duplicate may include archived instances, so the
      // warning is appended to the message.
      if (resolution.archive_state_warning)
        message = fmt::format("{} (warning: {})", message, *resolution.archive_state_warning);
      return fail(CliError::user(std::move(message)));
    }
  }

  // Reasons are assigned only after every persona passed the duplicate check. A persona whose
  // candidates were all excluded as archived gets REASON_ALL_ARCHIVED, and one with no candidate
  // at all gets REASON_NO_LIVE.
  for (const auto& persona : unresolved) {
    bool archived_instance = std::any_of(resolution.archived_excluded.begin(), resolution.archived_excluded.end(),
                                         [&](const ArchivedExclusion& e) { return e.persona_id == persona; });
    resolution.skipped.push_back({persona, std::string(archived_instance ? REASON_ALL_ARCHIVED : REASON_NO_LIVE)});
  }
  return resolution;
}

// Combines the caller's outcome values with the resolution's skipped and excluded lists into one
// JSON object. The archive_state_warning key appears only when the snapshot could not be used.
json build_template_report(std::string_view channel_id, std::string_view template_name, std::string_view status,
                           bool canvas_applied, const std::vector<json>& members_added,
                           const std::vector<json>& member_failures, const RosterResolution& resolution) {
  json skipped = json::array();
  for (const auto& s : resolution.skipped) skipped.push_back({{"persona_id", s.persona_id}, {"reason", s.reason}});
  json excluded = json::array();
  for (const auto& e : resolution.archived_excluded)
    excluded.push_back({{"persona_id", e.persona_id}, {"pubkey", e.pubkey}});
  json report = {
      {"status", status},
      {"channel_id", channel_id},
      {"template", template_name},
      {"canvas_applied", canvas_applied},
      {"members_added", json(members_added)},
      {"skipped", std::move(skipped)},
      {"archived_excluded", std::move(excluded)},
      {"member_failures", json(member_failures)},
  };
  if (resolution.archive_state_warning) report["archive_state_warning"] = *resolution.archive_state_warning;
  return report;
}

}  // namespace tessary_pruv_cli::commands::channels
