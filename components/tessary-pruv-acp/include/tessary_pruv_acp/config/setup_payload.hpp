#pragma once
// The setup requirement payload: what an agent's starter reports as missing
// from its configuration. With a payload the harness runs no agent; it
// answers mentions with a configuration nudge built from it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Environment;
}

namespace tessary_pruv_acp::config {

inline constexpr std::string_view kSetupPayloadVar = "TESSARY_PRUV_ACP_SETUP_PAYLOAD";
// Info string of the fenced block that carries the payload in a nudge.
inline constexpr std::string_view kConfigNudgeInfo = "tessary-pruv:config-nudge";

enum class AcpAvailabilityStatus { Available, AdapterMissing, AdapterOutdated, CliMissing, NotInstalled };

std::string_view to_text(AcpAvailabilityStatus status);

struct RequirementPayload {
  enum class Surface { NormalizedField, EnvKey, CliLogin, CliConfigInvalid, GitBash };

  Surface surface = Surface::GitBash;
  std::string field;                    // NormalizedField
  std::string key;                      // EnvKey
  std::vector<std::string> probe_args;  // CliLogin, CliConfigInvalid
  std::string setup_copy;               // CliLogin, CliConfigInvalid
  AcpAvailabilityStatus availability = AcpAvailabilityStatus::Available;  // CliLogin
  std::string diagnostic;               // CliConfigInvalid

  // The instruction line of this requirement, without the leading dash.
  std::string instruction() const;
  bool operator==(const RequirementPayload&) const = default;
};

struct SetupPayload {
  std::string agent_name;
  std::string agent_pubkey;
  std::vector<RequirementPayload> requirements;

  // Absent when the variable is unset or empty; otherwise the payload or
  // "malformed TESSARY_PRUV_ACP_SETUP_PAYLOAD: {reason}" (invalid UTF-8 too).
  static std::expected<std::optional<SetupPayload>, std::string> from_env(
      const platform::Environment& env);
  static std::expected<SetupPayload, std::string> from_raw_env_value(std::string_view value);

  // Compact JSON: keys in declared order, each requirement led by "surface".
  std::string to_json() const;
  // The whole text of a configuration nudge message.
  std::string nudge_body() const;

  bool operator==(const SetupPayload&) const = default;
};

}  // namespace tessary_pruv_acp::config
