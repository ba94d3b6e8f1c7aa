#pragma once
// The parameter records of the ACP requests the agent serves, read with the
// platform's typed record reader. A misfit is reported as "METHOD: REASON".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/records.hpp"

namespace tessary_pruv_agent::wire {

using platform::json;
template <class T>
using Result = platform::records::Result<T>;

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ResourceLinkBlock {
  std::string uri;
  bool operator==(const ResourceLinkBlock&) const = default;
};
// Any other block type: read here, refused when the turn's text is built.
struct UnsupportedBlock {
  bool operator==(const UnsupportedBlock&) const = default;
};
struct ContentBlock {
  std::variant<TextBlock, ResourceLinkBlock, UnsupportedBlock> block;
  static Result<ContentBlock> read(const json& value);
  bool operator==(const ContentBlock&) const = default;
};

struct EnvVar {
  std::string name;
  std::string value;
  static Result<EnvVar> read(const json& value);
};

struct McpServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVar> env;
  static Result<McpServerStdio> read(const json& value);
};

struct InitializeParams {
  std::uint32_t protocol_version = 0;
  json client_capabilities;
  static Result<InitializeParams> read(const json& value);
};

struct SessionNewParams {
  std::string cwd;
  std::vector<McpServerStdio> mcp_servers;
  std::optional<std::string> system_prompt;
  static Result<SessionNewParams> read(const json& value);
};

struct SessionPromptParams {
  std::string session_id;
  std::vector<ContentBlock> prompt;
  static Result<SessionPromptParams> read(const json& value);
};

struct SessionSteerParams {
  std::string session_id;
  std::vector<ContentBlock> prompt;
  std::string expected_run_id;
  static Result<SessionSteerParams> read(const json& value);
};

struct SessionCancelParams {
  std::string session_id;
  static Result<SessionCancelParams> read(const json& value);
};

struct SessionSetModelParams {
  std::string session_id;
  std::string model_id;
  static Result<SessionSetModelParams> read(const json& value);
};

// Reads `params` into the record; the failure text is "METHOD: REASON".
template <class T>
Result<T> decode(const json& params, std::string_view method) {
  auto r = T::read(params);
  if (!r) return std::unexpected(std::string(method) + ": " + r.error());
  return r;
}

}  // namespace tessary_pruv_agent::wire
