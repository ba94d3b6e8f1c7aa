#pragma once
// What the harness says to an agent and how it reads the answers: request
// parameters, permission answers, stop reasons, agent errors and model
// catalogues. Plain functions over JSON values.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "tessary_pruv_acp/acp/error.hpp"

namespace tessary_pruv_acp::acp {

using platform::json;

enum class StopReason { EndTurn, Cancelled, MaxTokens, MaxTurnRequests, Refusal };

std::string_view to_wire(StopReason r);
// ASCII case-insensitive match of the whole text against the wire texts.
std::optional<StopReason> stop_reason_from_str(std::string_view text);

struct EnvVar {
  std::string name;
  std::string value;
};

struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVar> env;
};

json to_json(const McpServer& server);

struct SessionNewResponse {
  std::string session_id;
  json raw;  // the whole `session/new` result
};

struct ModelSwitchMethod {
  enum class Kind { ConfigOption, SetModel };
  Kind kind = Kind::SetModel;
  std::string config_id;  // ConfigOption only
  std::string model_id;   // the value (ConfigOption) or the model id (SetModel)
};

inline constexpr std::string_view kClientName = "tessary-pruv-acp";
inline constexpr std::string_view kClientVersion = "0.1.0";

json build_initialize_params();
json build_session_new_params(std::string_view cwd, const std::vector<McpServer>& servers,
                              const std::optional<std::string>& system_prompt);
json build_prompt_params(std::string_view session_id, const std::vector<std::string>& blocks);
json build_steer_params(std::string_view session_id, std::string_view expected_run_id,
                        const std::vector<std::string>& blocks);
json build_cancel_params(std::string_view session_id);
json build_set_model_params(std::string_view session_id, std::string_view model_id);
json build_set_config_option_params(std::string_view session_id, std::string_view config_id,
                                    std::string_view value);

json permission_response_selected(const json& id, std::string_view option_id);
json permission_response_cancelled(const json& id);

// The option a permission request is answered with: the first "allow_once",
// else the first "reject_once" (its optionId, or "reject" when that is not
// text). `params` is the request's params.
std::expected<std::string, AcpError> choose_permission_option(const json& params);

std::expected<StopReason, AcpError> parse_stop_reason(const json& result);
AcpError agent_error_from_json(const json& error);

std::optional<json> extract_model_state(const json& result);
std::vector<json> extract_model_config_options(const json& result);
bool model_in_catalog(const std::vector<json>& config_options, const std::optional<json>& models,
                      std::string_view model_id);
std::optional<ModelSwitchMethod> resolve_model_switch_method(const json& result,
                                                             std::string_view model_id);

// The agent's protocol version from its `initialize` result: `protocolVersion`
// when it is a non-negative integer (its low 32 bits), else 1.
std::uint32_t protocol_version_from_initialize(const json& result);
// `agentInfo.name` (or `serverInfo.name` when `agentInfo` is missing), trimmed
// and lower-cased; "unknown" when there is no such text.
std::string normalized_agent_name(const json& result);

// A copy fit for logs and observers: values of secret environment variables
// (names with PRIVATE_KEY, SECRET, TOKEN, PASSWORD or API_KEY) and any
// bech32 secret key text are replaced by "[redacted]".
json redact_secrets(const json& message);
// Whether a text holds something that reads as the start of a bech32 secret
// key ("nsec1" in either case).
bool may_hold_secret_key(std::string_view text);

// `text` quoted and escaped the way a debugging rendering shows it.
std::string debug_quoted(std::string_view text);

}  // namespace tessary_pruv_acp::acp
