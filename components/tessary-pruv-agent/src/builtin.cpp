// The MCP server management tools: their definitions as the model sees them,
// their argument rules, and their results as compact JSON texts.
#include "tessary_pruv_agent/builtin.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/async/clock.hpp"
#include "platform/async/timeout.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_agent/glama.hpp"

namespace tessary_pruv_agent::builtin {
namespace {

namespace async = platform::async;
using types::ToolResult;

// The server-name rule in JSON Schema form, put into the tool definitions the model is shown; the
// handlers in this file check a name only for being a non-blank string.
constexpr std::string_view kServerNamePattern = "^[A-Za-z0-9_-]+$";
// The schema form of the operator variable rule that `operator_name` checks in code, where a
// 128-byte cap also applies.
constexpr std::string_view kOperatorPattern = "^TESSARY_PRUV_MCP_[A-Za-z0-9_]+$";

// Builds an object schema; the json type sorts members, so writing the three keys in any order
// yields the same text.
json object_schema(json properties, json required) {
  return json{{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

// A string of at most 128 bytes matching the server-name pattern; only the description differs
// between tools.
json server_name_property(std::string_view description) {
  return json{{"description", description}, {"maxLength", 128}, {"pattern", kServerNamePattern}, {"type", "string"}};
}

// The argument under `key` of an object; arguments that are not an object
// have no keys.
const json* arg(const json& args, std::string_view key) {
  // Non-object arguments (null, an array, a string) yield no keys, so each handler reports a
  // missing argument instead of failing on a type mismatch.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A present, non-blank string argument, unchanged.
const std::string* non_blank(const json& args, std::string_view key) {
  // The pointer refers into `args` and stays valid only while `args` lives; each handler keeps its
  // arguments as a coroutine parameter for that reason. A whitespace-only value such as "  "
  // counts as absent.
  const json* v = arg(args, key);
  if (!v || !v->is_string()) return nullptr;
  const auto& s = v->get_ref<const std::string&>();
  return platform::is_blank_unicode(s) ? nullptr : &s;
}

// For example, missing("mcp_search", "query") gives `mcp_search: missing required argument
// "query"`.
std::string missing(std::string_view tool, std::string_view key) {
  return fmt::format("{}: missing required argument \"{}\"", tool, key);
}

// An operator variable name: the prefix, then ASCII letters, digits and "_",
// at most 128 bytes.
bool operator_name(std::string_view name) {
  // The length and prefix are checked first. The loop then tests every byte, prefix included, for
  // being alphanumeric or '_'. The cast to unsigned char keeps bytes above 127 within isalnum's
  // defined input range.
  if (name.size() < kOperatorPrefix.size() || name.size() > 128 || !name.starts_with(kOperatorPrefix)) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

// A child variable name is 1 to 128 bytes of upper-case ASCII letters, digits and '_', and does
// not start with a digit; "API_KEY" passes, while "api_key" and "1KEY" fail.
bool child_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// An unset value and a value that is not valid UTF-8 both come back as nothing, so callers report
// either case as "not set".
std::optional<std::string> read_operator(const platform::Environment& vars, const std::string& name) {
  auto value = vars.get(name);
  if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A bearer token travels only over TLS, or to this machine.
bool bearer_url_allowed(std::string_view text) {
  auto url = platform::parse_url(text);
  if (!url) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && url->host &&
         (*url->host == "localhost" || *url->host == "127.0.0.1" || *url->host == "[::1]");
}

// The names in the order the activation returned its definitions.
std::vector<std::string> tool_names(const std::vector<types::ToolDef>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  return names;
}

using Activation = std::expected<std::vector<types::ToolDef>, types::AgentError>;

// Runs a start under the time-out and shapes its answer.
async::Task<ToolResult> activation_result(std::string_view tool, async::TimeSource& clock,
                                          std::chrono::milliseconds limit, async::Task<Activation> start,
                                          json success) {
  // There are two layers of failure. An empty outcome means the limit passed first; an engaged
  // outcome holding an error is the start's own AgentError, shown via display().
  auto outcome = co_await async::timeout(clock, limit, std::move(start));
  if (!outcome) co_return error_result(fmt::format("{}: request timed out", tool));
  if (!*outcome) co_return error_result(fmt::format("{}: {}", tool, outcome->error().display()));
  // The tool's success object gains "activated" and the discovered tool names, so mcp_activate
  // answers with something like {"activated":true,"name":...,"tools":[...],"url":...}.
  success["activated"] = true;
  success["tools"] = tool_names(**outcome);
  co_return text_result(platform::dump(success));
}

// For example, no_server_control("mcp_activate") reads "mcp_activate: mcp: this session cannot
// manage MCP servers".
ToolResult no_server_control(std::string_view tool) {
  return error_result(fmt::format("{}: {}", tool,
                                  types::AgentError::mcp("this session cannot manage MCP servers").display()));
}

}  // namespace

// Both builders leave the call id empty and hold a single text part; they differ only in the error
// flag.
ToolResult text_result(std::string text) { return ToolResult{{}, {types::TextPart{std::move(text)}}, false}; }
ToolResult error_result(std::string message) { return ToolResult{{}, {types::TextPart{std::move(message)}}, true}; }

// The bounds stated here (query 1 to 256 bytes, limit 1 to 20 with default 5, after up to 512
// bytes) are the same ones call_mcp_search checks on its own.
types::ToolDef mcp_search_def() {
  json props{
      {"after", {{"description", "Opaque pagination cursor returned by a previous search."},
                 {"maxLength", 512},
                 {"type", "string"}}},
      {"limit", {{"default", 5},
                 {"description", "Maximum number of results to return. Defaults to 5; capped at 20."},
                 {"maximum", 20},
                 {"minimum", 1},
                 {"type", "integer"}}},
      {"query", {{"description", "Capability or server name to search for, for example 'calendar' or 'query postgres'."},
                 {"maxLength", 256},
                 {"minLength", 1},
                 {"type", "string"}}}};
  // Only "query" is required; "limit" and "after" may be left out.
  return {std::string(kMcpSearch),
          "Search Glama's public MCP server directory for servers matching a capability. Read-only: this only "
          "discovers metadata and never installs, starts, or connects to a server. Results include server names, "
          "descriptions, transports/hosting attributes, repository URLs, and pagination cursor.",
          object_schema(std::move(props), {"query"})};
}

// "name" and "url" are required; "authEnv" names a variable and never carries the token itself.
types::ToolDef mcp_activate_def() {
  json props{
      {"authEnv", {{"description", "Optional operator environment variable containing a bearer token. Only names "
                                   "beginning with TESSARY_PRUV_MCP_ are accepted; the token value is never returned "
                                   "to the model."},
                   {"maxLength", 128},
                   {"pattern", kOperatorPattern},
                   {"type", "string"}}},
      {"name", server_name_property("Short server name used to namespace its tools.")},
      {"url", {{"description", "The server's Streamable HTTP MCP endpoint, for example https://mcp.example.com/mcp."},
               {"format", "uri"},
               {"maxLength", 2048},
               {"type", "string"}}}};
  return {std::string(kMcpActivate),
          "Activate a remote MCP server for this session over Streamable HTTP. Requires an explicit MCP endpoint URL; "
          "a Glama directory page URL is not an endpoint. Only HTTPS URLs are allowed (localhost HTTP is reserved for "
          "tests). This connects to the server and exposes its discovered tools; it does not install local packages.",
          object_schema(std::move(props), {"name", "url"})};
}

// The value pattern under additionalProperties limits the referenced operator names; the keys
// (child variable names) are checked only in code, by child_name.
types::ToolDef mcp_install_def() {
  json props{
      {"cwd", {{"description", "Absolute working directory for the server. Defaults to the agent process working "
                               "directory."},
               {"maxLength", 4096},
               {"type", "string"}}},
      {"env", {{"additionalProperties", {{"pattern", kOperatorPattern}, {"type", "string"}}},
               {"description", "Optional mapping from child environment variable names to operator environment "
                               "variable names beginning with TESSARY_PRUV_MCP_. Values are resolved locally and never "
                               "shown to the model."},
               {"type", "object"}}},
      {"executable", server_name_property("Executable exposed by the package.")},
      {"name", server_name_property("Short server name used to namespace its tools.")},
      {"package", {{"description", "Package identifier, such as @modelcontextprotocol/server-filesystem or "
                                   "mcp-server-fetch."},
                   {"maxLength", 256},
                   {"type", "string"}}},
      {"runtime", {{"description", "Package runner to use."}, {"enum", {"npx", "uvx"}}, {"type", "string"}}},
      {"version", {{"description", "Exact package version; ranges and unpinned latest installs are not allowed."},
                   {"maxLength", 256},
                   {"minLength", 1},
                   {"type", "string"}}}};
  // All five fields except "cwd" and "env" are required, matching the fields call_mcp_install
  // reads in its loop.
  return {std::string(kMcpInstall),
          "Install and activate a local MCP package for this session. Only npx and uvx are supported, package "
          "versions must be pinned exactly, and the package is started without a shell. This changes the local "
          "environment and should be used only when the user has requested it. Environment values must be "
          "referenced by operator variable names beginning with TESSARY_PRUV_MCP_; secret values are never accepted "
          "inline or returned.",
          object_schema(std::move(props), {"name", "runtime", "package", "version", "executable"})};
}

// Only the name is needed; deactivation goes through the session's server control.
types::ToolDef mcp_deactivate_def() {
  return {std::string(kMcpDeactivate),
          "Deactivate a session-scoped remote MCP server and remove its tools from the current agent session. This "
          "does not uninstall anything.",
          object_schema(json{{"name", server_name_property("The server name supplied to mcp_activate.")}}, {"name"})};
}

types::ToolDef load_skill_def() {
  json props{{"name", {{"description", "The skill name as listed in the Available Skills section, or "
                                       "\"skill-name/relative/path\" to load a supporting file."},
                       {"type", "string"}}}};
  return {std::string(kLoadSkill),
          "Load the full content of a skill by name. Call this before using a skill \u2014 the system prompt lists "
          "skill names and descriptions only; the full instructions are loaded on demand. To load a supporting file "
          "within a skill, use the form \"skill-name/relative/path\" (e.g. \"my-skill/references/foo.md\").",
          object_schema(std::move(props), {"name"})};
}

// An exact, case-sensitive match against the five built-in tool names.
bool is_builtin(std::string_view name) {
  return name == kMcpSearch || name == kMcpActivate || name == kMcpInstall || name == kMcpDeactivate ||
         name == kLoadSkill;
}

// An absent env gives an empty list. Otherwise each entry is checked in key byte order and the
// first bad entry ends the call with its message. For example, {"API_KEY": "TESSARY_PRUV_MCP_FOO"}
// resolves to [("API_KEY", the value of TESSARY_PRUV_MCP_FOO)].
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> resolve_env_map(
    const json* env, const platform::Environment& vars) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!env) return out;
  if (!env->is_object()) return std::unexpected(std::string("mcp_install: env must be an object"));
  // The object keeps its keys in byte order.
  for (const auto& [key, value] : env->items()) {
    if (!child_name(key)) return std::unexpected("mcp_install: invalid child environment name: " + key);
    if (!value.is_string()) {
      return std::unexpected(fmt::format("mcp_install: env.{} must reference an environment variable name", key));
    }
    const auto& name = value.get_ref<const std::string&>();
    if (!operator_name(name)) {
      return std::unexpected(fmt::format("mcp_install: env.{} must reference a {} variable", key, kOperatorPrefix));
    }
    auto resolved = read_operator(vars, name);
    if (!resolved) {
      return std::unexpected(
          fmt::format("mcp_install: environment variable {} referenced by env.{} is not set", name, key));
    }
    out.emplace_back(key, std::move(*resolved));
  }
  return out;
}

// There are three outcomes: an absent authEnv succeeds with no token; a wrong type, a bad name or
// an unset variable gives an error text; otherwise the token value is returned. Messages name the
// variable's rule, never its value.
std::expected<std::optional<std::string>, std::string> resolve_secret_env(const json* value, std::string_view tool,
                                                                          const platform::Environment& vars) {
  if (!value) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(fmt::format("{}: authEnv must be an environment variable name", tool));
  const auto& name = value->get_ref<const std::string&>();
  if (!operator_name(name)) return std::unexpected(fmt::format("{}: authEnv must begin with {}", tool, kOperatorPrefix));
  auto token = read_operator(vars, name);
  if (!token) return std::unexpected(fmt::format("{}: authEnv is not set in the agent environment", tool));
  return token;
}

// The checks run in a fixed order (query, limit, after, then the directory client) before any
// request is made, so a bad argument never reaches the directory.
async::Task<ToolResult> call_mcp_search(json arguments, ToolContext ctx) {
  const std::string* query = non_blank(arguments, "query");
  if (!query) co_return error_result(missing(kMcpSearch, "query"));
  if (query->size() > 256) co_return error_result("mcp_search: query exceeds 256 bytes");
  std::uint32_t limit = 5;
  if (const json* l = arg(arguments, "limit")) {
    // Only a whole number: 5.0 and 1e1 read as floating point and fail.
    const bool whole = l->is_number_integer() && (l->is_number_unsigned() || l->get<std::int64_t>() >= 0);
    const std::uint64_t n = whole ? l->get<std::uint64_t>() : 0;
    if (n < 1 || n > 20) co_return error_result("mcp_search: limit must be an integer from 1 to 20");
    limit = static_cast<std::uint32_t>(n);
  }
  std::optional<std::string> after;
  if (const json* a = arg(arguments, "after")) {
    if (!a->is_string() || a->get_ref<const std::string&>().size() > 512) {
      co_return error_result("mcp_search: after must be a string of at most 512 bytes");
    }
    after = a->get<std::string>();
  }
  if (!ctx.directory) co_return error_result("mcp_search: request failed: no directory client");
  auto search = ctx.directory->search(*query, limit, after);
  // The search runs under the tool time-out; an empty outcome is the time-out, an error inside it
  // is the directory's failure.
  auto outcome = co_await async::timeout(ctx.clock, ctx.tool_timeout, std::move(search));
  if (!outcome) co_return error_result("mcp_search: request timed out");
  if (!*outcome) co_return error_result("mcp_search: " + outcome->error().display());
  json servers = json::array();
  for (const auto& s : (*outcome)->servers) servers.push_back(s.to_json());
  const auto& next = (*outcome)->next_cursor;
  // The "nextCursor" key is always present and is null on the last page.
  json page{{"nextCursor", next ? json(*next) : json(nullptr)}, {"query", *query}, {"servers", std::move(servers)}};
  // The text is cut at a character boundary to the result cap with no "[truncated]" mark, unlike
  // clamp.
  co_return text_result(types::prefix_at_boundary(platform::dump(page), kMaxResultTextBytes));
}

async::Task<ToolResult> call_mcp_activate(json arguments, ToolContext ctx) {
  const std::string* name = non_blank(arguments, "name");
  if (!name) co_return error_result(missing(kMcpActivate, "name"));
  const std::string* url = non_blank(arguments, "url");
  if (!url) co_return error_result(missing(kMcpActivate, "url"));
  // The token is resolved before the server control is looked at, so a bad authEnv is reported
  // even in a session that cannot manage servers.
  auto token = resolve_secret_env(arg(arguments, "authEnv"), kMcpActivate, ctx.env);
  if (!token) co_return error_result(std::move(token.error()));
  // The URL rule applies only when a token is given; without authEnv this check passes any
  // non-blank URL.
  if (*token && !bearer_url_allowed(*url)) {
    co_return error_result(
        "mcp_activate: a bearer token is sent only over HTTPS (HTTP is allowed only for localhost tests)");
  }
  if (!ctx.servers) co_return no_server_control(kMcpActivate);
  // The success object holds only the name and the URL; the token is moved into the start call and
  // never reaches the result.
  json success{{"name", *name}, {"url", *url}};
  auto start = *token ? ctx.servers->activate_remote_with_bearer(*name, *url, std::move(**token))
                      : ctx.servers->activate_remote(*name, *url);
  co_return co_await activation_result(kMcpActivate, ctx.clock, ctx.mcp_init_timeout, std::move(start),
                                       std::move(success));
}

async::Task<ToolResult> call_mcp_install(json arguments, ToolContext ctx) {
  LocalPackageConfig config;
  // The fields are read in this fixed order and the first missing one is reported; with both
  // runtime and version absent, the error names "runtime".
  for (auto [key, field] : {std::pair{"name", &config.name}, std::pair{"runtime", &config.runtime},
                            std::pair{"package", &config.package}, std::pair{"version", &config.version},
                            std::pair{"executable", &config.executable}}) {
    const std::string* value = non_blank(arguments, key);
    if (!value) co_return error_result(missing(kMcpInstall, key));
    *field = *value;
  }
  // The working directory comes from the "cwd" argument first, then the context's process
  // directory, then the current directory; an explicit cwd must be a non-blank string.
  if (const json* cwd = arg(arguments, "cwd")) {
    if (!cwd->is_string() || platform::is_blank_unicode(cwd->get_ref<const std::string&>())) {
      co_return error_result("mcp_install: cwd must be a non-empty string");
    }
    config.cwd = cwd->get<std::string>();
  } else if (ctx.process_cwd) {
    config.cwd = *ctx.process_cwd;
  } else {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (ec) co_return error_result("mcp_install: cannot resolve cwd: " + ec.message());
    // Path bytes that are not valid UTF-8 become U+FFFD, so the stored cwd is always text.
    config.cwd = types::lossy_utf8(here.native());
  }
  // The env references are resolved only after the cwd is settled; any unresolved reference stops
  // the install before a server is started.
  auto env = resolve_env_map(arg(arguments, "env"), ctx.env);
  if (!env) co_return error_result(std::move(env.error()));
  config.env = std::move(*env);
  if (!ctx.servers) co_return no_server_control(kMcpInstall);
  // The success object leaves out env and cwd, so resolved operator values never appear in the
  // model's result.
  json success{{"name", config.name}, {"package", config.package}, {"runtime", config.runtime},
               {"version", config.version}};
  auto start = ctx.servers->activate_local(std::move(config));
  co_return co_await activation_result(kMcpInstall, ctx.clock, ctx.mcp_init_timeout, std::move(start),
                                       std::move(success));
}

async::Task<ToolResult> call_mcp_deactivate(json arguments, ToolContext ctx) {
  const std::string* name = non_blank(arguments, "name");
  if (!name) co_return error_result(missing(kMcpDeactivate, "name"));
  if (!ctx.servers) co_return no_server_control(kMcpDeactivate);
  // A failed deactivation is shown as "mcp_deactivate: " followed by the AgentError's display
  // text.
  auto done = co_await ctx.servers->deactivate(*name);
  if (!done) co_return error_result(fmt::format("mcp_deactivate: {}", done.error().display()));
  co_return text_result(platform::dump(json{{"deactivated", true}, {"name", *name}}));
}

}  // namespace tessary_pruv_agent::builtin
