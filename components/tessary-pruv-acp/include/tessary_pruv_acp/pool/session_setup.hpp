#pragma once
// Opening an ACP session for a turn: the system prompt it carries, the way it
// reaches the agent, the model and the permission mode.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_acp/acp/client.hpp"
#include "tessary_pruv_acp/config/options.hpp"
#include "tessary_pruv_acp/pool/pool.hpp"

namespace tessary_pruv_acp::pool {

// What a session set-up reads of the turn settings.
struct SessionSettings {
  std::optional<std::string> base_prompt;
  std::optional<std::string> system_prompt;
  std::optional<std::string> team_instructions;
  std::vector<acp::McpServer> mcp_servers;
  std::string working_directory = "/";
  std::string relay_url;
  config::PermissionMode permission_mode = config::PermissionMode::Default;
};

// The limit of the model and permission-mode requests.
inline constexpr std::chrono::seconds kSessionStepLimit{5};

// "[Workspace]...", "[Base]..." and "[System]..." as far as they apply.
std::optional<std::string> framed_system_prompt(std::string_view working_directory,
                                                const std::optional<std::string>& base_prompt,
                                                const std::optional<std::string>& system_prompt);
std::optional<std::string> with_team(std::optional<std::string> text, const std::optional<std::string>& team);
std::optional<std::string> with_core(std::optional<std::string> text, const std::optional<std::string>& section);
std::optional<std::string> with_canvas(std::optional<std::string> text, const std::optional<std::string>& section);
// Workspace, base, system, team, core memory, canvas and the runtime-context block.
std::string compose_system_prompt(const SessionSettings& settings, const std::optional<std::string>& core,
                                  const std::optional<std::string>& canvas, const std::optional<std::string>& model);

// For agents without out-of-band sections (protocol version below 2) the
// base prompt and the canvas go in front of the prompt text.
std::string prepend_base_for_legacy(std::uint32_t protocol_version, const std::optional<std::string>& base_prompt,
                                    std::string_view text);
std::string prepend_canvas_for_legacy(std::uint32_t protocol_version, const std::optional<std::string>& canvas,
                                      std::string_view text);

bool agent_supports_mode(const platform::json& session_new_result, std::string_view mode_id);

// Opens the session and sets it up; the session id, or the error that ends the turn.
platform::async::Task<acp::AcpResult<std::string>> create_session_and_apply_model(
    OwnedAgent& agent, const SessionSettings& settings, std::optional<std::string> core,
    std::optional<std::string> canvas, platform::async::TimeSource& clock);

}  // namespace tessary_pruv_acp::pool
