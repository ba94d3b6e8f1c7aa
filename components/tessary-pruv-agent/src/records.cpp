/*
 * Decodes wire JSON into the request parameter records, one static read per record, each built on
 * a platform Reader that checks fields by name. Required fields must be present, defaulted ones
 * keep the record's own default when absent, and optional ones may stay unset; finish returns the
 * filled record or the Reader's error. ContentBlock is the one tagged union, choosing its
 * alternative from the "type" field.
 */
#include "tessary_pruv_agent/records.hpp"

namespace tessary_pruv_agent::wire {

using platform::records::Reader;

Result<ContentBlock> ContentBlock::read(const json& value) {
  Reader r(value, "ContentBlock");
  std::string type;
  r.required("type", type);
  // Stops before the tag dispatch when "type" is missing or malformed, so no alternative is tried
  // on a bad tag.
  if (!r.ok()) return std::unexpected(*r.error());
  if (type == "text") {
    TextBlock b;
    r.required("text", b.text);
    return r.finish(ContentBlock{std::move(b)});
  }
  if (type == "resource_link") {
    ResourceLinkBlock b;
    r.required("uri", b.uri);
    return r.finish(ContentBlock{std::move(b)});
  }
  // Any other tag reads as UnsupportedBlock instead of failing, so the prompt still decodes and
  // prompt_to_text refuses it later; no other fields are checked.
  return ContentBlock{UnsupportedBlock{}};
}

Result<EnvVar> EnvVar::read(const json& value) {
  EnvVar v;
  Reader r(value, "EnvVar");
  r.required("name", v.name).required("value", v.value);
  return r.finish(std::move(v));
}

Result<McpServerStdio> McpServerStdio::read(const json& value) {
  McpServerStdio s;
  Reader r(value, "McpServerStdio");
  r.required("name", s.name).required("command", s.command).defaulted("args", s.args).defaulted("env", s.env);
  return r.finish(std::move(s));
}

Result<InitializeParams> InitializeParams::read(const json& value) {
  InitializeParams p;
  Reader r(value, "InitializeParams");
  r.required("protocolVersion", p.protocol_version).defaulted("clientCapabilities", p.client_capabilities);
  return r.finish(std::move(p));
}

Result<SessionNewParams> SessionNewParams::read(const json& value) {
  SessionNewParams p;
  Reader r(value, "SessionNewParams");
  r.required("cwd", p.cwd).defaulted("mcpServers", p.mcp_servers).optional("systemPrompt", p.system_prompt);
  return r.finish(std::move(p));
}

Result<SessionPromptParams> SessionPromptParams::read(const json& value) {
  SessionPromptParams p;
  Reader r(value, "SessionPromptParams");
  r.required("sessionId", p.session_id).required("prompt", p.prompt);
  return r.finish(std::move(p));
}

Result<SessionSteerParams> SessionSteerParams::read(const json& value) {
  SessionSteerParams p;
  Reader r(value, "SessionSteerParams");
  // Unlike SessionPromptParams, prompt is defaulted here, so a missing prompt decodes as empty and
  // steer_session rejects it.
  r.required("sessionId", p.session_id).defaulted("prompt", p.prompt).required("expectedRunId", p.expected_run_id);
  return r.finish(std::move(p));
}

Result<SessionCancelParams> SessionCancelParams::read(const json& value) {
  SessionCancelParams p;
  Reader r(value, "SessionCancelParams");
  r.required("sessionId", p.session_id);
  return r.finish(std::move(p));
}

Result<SessionSetModelParams> SessionSetModelParams::read(const json& value) {
  SessionSetModelParams p;
  Reader r(value, "SessionSetModelParams");
  r.required("sessionId", p.session_id).required("modelId", p.model_id);
  return r.finish(std::move(p));
}

}  // namespace tessary_pruv_agent::wire
