#pragma once
// Agent drafts: a proposed new agent, or a change to one of the owner's
// agents, sealed to the owner as an encrypted telemetry frame (kind 24200).
// Nothing changes until the owner saves the prefilled form in the desktop
// application, so an agent can propose but never act on its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_cli/error.hpp"

namespace tessary_pruv_cli::commands::agent_management {

inline constexpr const char* REQUEST_TYPE = "agent_management_request";
inline constexpr const char* ACTION_CREATE = "create";
inline constexpr const char* ACTION_UPDATE = "update";
inline constexpr const char* DRAFT_SENT_MESSAGE =
    "Draft sent to Tessary-Pruv Desktop for owner review. Nothing changes until the owner saves it.";

// Character limits (Unicode scalar values, not bytes).
inline constexpr std::size_t CHANNEL_MAX_CHARS = 128;
inline constexpr std::size_t CREATE_DISPLAY_NAME_MAX_CHARS = 120;
inline constexpr std::size_t SYSTEM_PROMPT_MAX_CHARS = 20000;
inline constexpr std::size_t AGENT_NAME_MAX_CHARS = 120;
inline constexpr std::size_t OPTIONAL_FIELD_MAX_CHARS = 300;

// A sealed and signed draft: the frame, its request id and its action.
struct DraftBuild {
  nostr::Event event;
  std::string request_id;
  std::string action;
};

// The value with Unicode white space removed at both ends; blank values and
// values over `limit` characters are user errors naming `label`.
CliResult<std::string> required(std::string_view value, std::string_view label, std::size_t limit);
// Absent stays absent; a present value goes through `required` with 300.
CliResult<std::optional<std::string>> optional(const std::optional<std::string>& value, std::string_view label);

CliResult<DraftBuild> build_create(const nostr::Keys& keys, const nostr::PublicKey& owner, std::string_view channel,
                                   std::string_view display_name, std::string_view system_prompt);

struct UpdateFields {
  std::optional<std::string> display_name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> runtime;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> respond_to;  // wire text
};
CliResult<DraftBuild> build_update(const nostr::Keys& keys, const nostr::PublicKey& owner, std::string_view channel,
                                   std::string_view agent_name, const UpdateFields& fields);

// Seals `body` (the create or update record, already validated) to the
// owner and signs the frame with `keys`; `channel` is the trimmed channel.
CliResult<DraftBuild> build(const nostr::Keys& keys, const nostr::PublicKey& owner, const std::string& channel,
                            std::string_view action, const nlohmann::ordered_json& body);

// The current UTC time in RFC 3339 with "+00:00" and the fraction the
// clock gives (none, 3, 6 or 9 digits).
std::string rfc3339_now();

}  // namespace tessary_pruv_cli::commands::agent_management
