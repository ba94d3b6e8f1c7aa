/*
 * Builds the system prompt for a new agent session and runs session setup. The prompt is layered
 * as workspace note, base, system, team, core and canvas sections, then runtime context.
 * create_session_and_apply_model opens a session and delivers that prompt inline, through the
 * "agent" extension, or not at all. It then records model capabilities once per agent and tries
 * the configured model and permission mode, each step limited by kSessionStepLimit. Timeouts and
 * the fatal error kinds abort setup, while other rejections are logged and setup goes on. The
 * legacy helpers put base and canvas text into message text for protocol versions below 2.
 */
#include "tessary_pruv_acp/pool/session_setup.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/async/timeout.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_acp/acp/requests.hpp"
#include "tessary_pruv_core/runtime_context.hpp"

namespace tessary_pruv_acp::pool {

namespace pa = platform::async;
using acp::AcpError;
using acp::AcpErrorKind;
using platform::json;

std::optional<std::string> framed_system_prompt(std::string_view working_directory,
                                                const std::optional<std::string>& base_prompt,
                                                const std::optional<std::string>& system_prompt) {
  // Without a base prompt the result is only the [System] block, or nullopt when both are absent,
  // and the workspace header is never added.
  if (!base_prompt) {
    if (!system_prompt) return std::nullopt;
    return "[System]\n" + *system_prompt;
  }
  std::string text = "[Base]\n" + std::string(platform::trim_end_unicode(*base_prompt));
  if (system_prompt) text += "\n\n[System]\n" + *system_prompt;
  // The workspace header is added only for an absolute path longer than "/", so a bare "/" or a
  // relative path gets no header.
  if (working_directory.size() > 1 && working_directory.front() == '/') {
    text = fmt::format(
               "[Workspace]\nYour absolute working directory is `{0}`. All workspace files \xE2\x80\x94 `AGENTS.md`, "
               "`RESEARCH/`, `PLANS/`, `GUIDES/`, `WORK_LOGS/`, `OUTBOX/` \xE2\x80\x94 and any repositories you "
               "clone (under `{0}/REPOS/`) live here. This is where you already are; do not search `$HOME` or "
               "other directories for them.",
               working_directory) +
           "\n\n" + text;
  }
  return text;
}

std::optional<std::string> with_team(std::optional<std::string> text, const std::optional<std::string>& team) {
  if (!team) return text;
  const auto trimmed = platform::trim_unicode(*team);
  // A team value that is empty after trimming is ignored like an absent one.
  if (trimmed.empty()) return text;
  if (!text) return "[Team Instructions]\n" + std::string(trimmed);
  return *text + "\n\n[Team Instructions]\n" + std::string(trimmed);
}

namespace {
// Appends the section after a blank line. When there is no text yet, the section becomes the whole
// text.
std::optional<std::string> with_section(std::optional<std::string> text, const std::optional<std::string>& section) {
  if (!section) return text;
  if (!text) return section;
  return *text + "\n\n" + *section;
}
}  // namespace

std::optional<std::string> with_core(std::optional<std::string> text, const std::optional<std::string>& section) {
  return with_section(std::move(text), section);
}
std::optional<std::string> with_canvas(std::optional<std::string> text, const std::optional<std::string>& section) {
  return with_section(std::move(text), section);
}

std::string compose_system_prompt(const SessionSettings& settings, const std::optional<std::string>& core,
                                  const std::optional<std::string>& canvas, const std::optional<std::string>& model) {
  auto text = framed_system_prompt(settings.working_directory, settings.base_prompt, settings.system_prompt);
  // The order is team, then core, then canvas, each appended after the previous text.
  text = with_canvas(with_core(with_team(std::move(text), settings.team_instructions), core), canvas);
  std::optional<std::string_view> model_view;
  if (model) model_view = *model;
  // When every section is absent, the runtime context is appended to an empty string.
  return tessary_pruv_core::runtime_context::append_current_runtime_context(text.value_or(""), model_view);
}

std::string prepend_base_for_legacy(std::uint32_t protocol_version, const std::optional<std::string>& base_prompt,
                                    std::string_view text) {
  // Protocol 2 and later, or no base prompt, returns the text unchanged.
  if (protocol_version >= 2 || !base_prompt) return std::string(text);
  return "[Base]\n" + std::string(platform::trim_end_unicode(*base_prompt)) + "\n\n" + std::string(text);
}

std::string prepend_canvas_for_legacy(std::uint32_t protocol_version, const std::optional<std::string>& canvas,
                                      std::string_view text) {
  // Like the base helper, this only acts below protocol 2. The canvas goes in without a
  // [Base]-style header.
  if (protocol_version >= 2 || !canvas) return std::string(text);
  return *canvas + "\n\n" + std::string(text);
}

bool agent_supports_mode(const json& result, std::string_view mode_id) {
  // Each level must have the expected JSON shape. Any mismatch reads as "mode not offered" rather
  // than as an error.
  if (!result.is_object()) return false;
  auto modes = result.find("modes");
  if (modes == result.end() || !modes->is_object()) return false;
  auto available = modes->find("availableModes");
  if (available == modes->end() || !available->is_array()) return false;
  for (const auto& m : *available)
    if (m.is_object() && m.contains("id") && m["id"].is_string() && m["id"].get<std::string>() == mode_id)
      return true;
  return false;
}

namespace {

// Model and permission-mode failures that leave the pipe usable.
bool is_fatal_step_error(AcpErrorKind kind) {
  // Returning true aborts session setup. Any kind not listed is logged, and the agent default is
  // kept.
  switch (kind) {
    case AcpErrorKind::Io:
    case AcpErrorKind::AgentExited:
    case AcpErrorKind::RequestTimeout:
    case AcpErrorKind::WriteTimeout:
    case AcpErrorKind::Protocol: return true;
    default: return false;
  }
}

json member_or_null(const json& result, const char* name) {
  // Missing members become JSON null, so the observer payload always has every key.
  if (result.is_object() && result.contains(name)) return result[name];
  return nullptr;
}

pa::Task<acp::AcpResult<json>> apply_model_switch(acp::AcpClient& client, acp::ModelSwitchMethod method,
                                                  std::string session_id) {
  // SetModel uses the dedicated RPC; every other method kind sets the model through a config
  // option with config_id.
  if (method.kind == acp::ModelSwitchMethod::Kind::SetModel)
    co_return co_await client.session_set_model(std::move(session_id), std::move(method.model_id));
  co_return co_await client.session_set_config_option(std::move(session_id), std::move(method.config_id),
                                                      std::move(method.model_id));
}

}  // namespace

pa::Task<acp::AcpResult<std::string>> create_session_and_apply_model(OwnedAgent& agent,
                                                                     const SessionSettings& settings,
                                                                     std::optional<std::string> core,
                                                                     std::optional<std::string> canvas,
                                                                     pa::TimeSource& clock) {
  const bool named_agent = agent.agent_name == "agent";
  const std::string system_prompt = compose_system_prompt(settings, core, canvas, agent.model);

  std::optional<std::string> inline_prompt;
  // The prompt goes inline only for protocol 2 and later on agents not named "agent". The "agent"
  // name gets it through the extension below.
  if (agent.protocol_version >= 2 && !named_agent) inline_prompt = system_prompt;
  auto created = co_await agent.client.session_new_full(settings.working_directory, settings.mcp_servers,
                                                        std::move(inline_prompt));
  if (!created) co_return std::unexpected(created.error());
  const std::string session_id = created->session_id;
  const json& response = created->raw;
  spdlog::info("session created: {}", session_id);

  // The extension is tried while support is Unknown or Yes. Once it is marked No, later sessions
  // on this agent skip it.
  if (named_agent && agent.system_prompt_ext != SystemPromptExt::No) {
    json params{{"sessionId", session_id}, {"mode", "append"}, {"key", "tessary-pruv"}, {"text", system_prompt}};
    std::string method = "session/set_system_prompt";
    auto request = agent.client.send_request(std::move(method), std::move(params));
    auto set = co_await std::move(request);
    if (set) {
      agent.system_prompt_ext = SystemPromptExt::Yes;
    } else if (set.error().kind == AcpErrorKind::AgentError && set.error().code == -32601) {
      agent.system_prompt_ext = SystemPromptExt::No;
      spdlog::warn("Agent does not support its system-prompt extension; using user-message framing");
    } else {
      co_return std::unexpected(set.error());
    }
  }

  // Capabilities are taken from the first session's response only and reused for later catalog
  // checks.
  if (!agent.model_caps)
    agent.model_caps = AgentModelCapabilities{acp::extract_model_config_options(response),
                                              acp::extract_model_state(response)};

  // attempted stays false when no model is configured or the model is not offered. It becomes true
  // after any non-fatal switch attempt, even a rejected one.
  bool attempted = false;
  if (agent.model) {
    const std::string model = *agent.model;
    auto method = acp::resolve_model_switch_method(response, model);
    if (!method) {
      spdlog::warn("desired model {} not found in agent's available models \xE2\x80\x94 proceeding with agent default",
                   model);
      json payload{{"type", "switch_model"}, {"status", "unsupported_model"}, {"modelId", model}};
      agent.client.emit_observer("control_result", std::move(payload));
    } else {
      const std::string how = method->kind == acp::ModelSwitchMethod::Kind::SetModel
                                  ? std::string("set_model")
                                  : fmt::format("configOption (configId={})", method->config_id);
      // The outer result is empty only when the step limit elapsed. The inner result carries the
      // agent's own answer.
      auto op = pa::timeout(clock, kSessionStepLimit, apply_model_switch(agent.client, *method, session_id));
      auto step = co_await std::move(op);
      if (!step) {
        spdlog::error("model set via {} timed out ({}) \xE2\x80\x94 treating as fatal", how,
                      acp::format_duration(kSessionStepLimit));
        co_return std::unexpected(AcpError::timed(AcpErrorKind::RequestTimeout, kSessionStepLimit));
      }
      if (*step) {
        spdlog::info("applied model {} via {} on session {}", model, how, session_id);
        attempted = true;
      } else if (is_fatal_step_error(step->error().kind)) {
        spdlog::error("fatal error setting model {} via {}: {}", model, how, step->error().message());
        co_return std::unexpected(step->error());
      } else {
        spdlog::warn("failed to set model {} via {}: {} \xE2\x80\x94 proceeding with agent default", model, how,
                     step->error().message());
        attempted = true;
      }
    }
  }

  // modelOverridden is true only when a switch was attempted and the model came from an explicit
  // override.
  json captured{{"configOptions", member_or_null(response, "configOptions")},
                {"modes", member_or_null(response, "modes")},
                {"models", member_or_null(response, "models")},
                {"modelOverridden", attempted && agent.model_overridden},
                {"relayUrl", settings.relay_url}};
  agent.client.emit_observer("session_config_captured", std::move(captured));

  // Default mode sends nothing. Another mode is sent only when the agent advertises it in
  // availableModes; otherwise it is skipped silently.
  if (settings.permission_mode != config::PermissionMode::Default) {
    const std::string mode{config::text_form(settings.permission_mode)};
    if (agent_supports_mode(response, mode)) {
      std::string config_id = "mode";
      auto op = pa::timeout(clock, kSessionStepLimit,
                            agent.client.session_set_config_option(session_id, std::move(config_id), mode));
      auto step = co_await std::move(op);
      if (!step) {
        spdlog::error("permission mode set timed out ({}) \xE2\x80\x94 treating as fatal",
                      acp::format_duration(kSessionStepLimit));
        co_return std::unexpected(AcpError::timed(AcpErrorKind::RequestTimeout, kSessionStepLimit));
      }
      if (*step) {
        spdlog::info("applied permission mode {} on session {}", acp::debug_quoted(mode), session_id);
      } else if (is_fatal_step_error(step->error().kind)) {
        spdlog::error("fatal error setting permission mode {}: {}", acp::debug_quoted(mode), step->error().message());
        co_return std::unexpected(step->error());
      } else {
        spdlog::warn("failed to set permission mode {}: {} \xE2\x80\x94 falling back to per-tool auto-approval",
                     acp::debug_quoted(mode), step->error().message());
      }
    }
  }
  // Reaching here means the session exists, even if the model or mode change was rejected.
  co_return session_id;
}

}  // namespace tessary_pruv_acp::pool
