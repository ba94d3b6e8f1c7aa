/*
 * Builds the JSON parameters and responses this client sends to an ACP agent, and reads the
 * agent's results: stop reasons, errors, model catalogs, the protocol version and the agent's
 * name. Stop reasons map in both directions through one shared table. Model switching first checks
 * the result's model-category config options and then its `models.availableModels` list, and it
 * prefers the config option. `redact_secrets` returns a deep copy of a message with environment
 * secrets and bech32 `nsec1` keys replaced by `[redacted]`, leaving the original untouched. The
 * steer helpers at the end decide which steer errors fall back to cancel and how a steer
 * acknowledgement is rendered for debugging.
 */
#include "tessary_pruv_acp/acp/requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "nostr/util.hpp"
#include "tessary_pruv_acp/acp/steer.hpp"

namespace tessary_pruv_acp::acp {
namespace {

// Both `to_wire` and `stop_reason_from_str` search this one table, so a reason added here is
// accepted and emitted under the same lowercase wire name.
constexpr std::array<std::pair<StopReason, std::string_view>, 5> kStopReasons = {{
    {StopReason::EndTurn, "end_turn"},
    {StopReason::Cancelled, "cancelled"},
    {StopReason::MaxTokens, "max_tokens"},
    {StopReason::MaxTurnRequests, "max_turn_requests"},
    {StopReason::Refusal, "refusal"},
}};

// Each string becomes one `{"type":"text","text":...}` block, in the same order; an empty vector
// gives an empty prompt array.
json prompt_blocks(const std::vector<std::string>& blocks) {
  json prompt = json::array();
  for (const auto& b : blocks) prompt.push_back(json{{"type", "text"}, {"text", b}});
  return prompt;
}

// True only when the member exists and holds a JSON string. A null, number or object under that
// name counts as absent.
bool is_text(const json& obj, const char* member) {
  auto it = obj.find(member);
  return it != obj.end() && it->is_string();
}

// Takes the name by value and uppercases a copy, then matches markers as substrings. For example
// "db_password" becomes "DB_PASSWORD" and matches, and so does any name that merely contains
// "TOKEN".
bool secret_name(std::string name) {
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view marker : {"PRIVATE_KEY", "SECRET", "TOKEN", "PASSWORD", "API_KEY", "NSEC"})
    if (name.find(marker) != std::string::npos) return true;
  return false;
}

// The one replacement text, used both for secret environment values and for `nsec1` keys found
// inside strings.
constexpr const char* kRedacted = "[redacted]";

// Lowercases ASCII letters only, without depending on the locale the way `std::tolower` does.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the next "nsec1" begins, in either case (bech32 text may be written
// all in capitals), or npos.
std::size_t find_nsec(std::string_view text, std::size_t from) {
  // `i + 5 <= size` keeps `text[i + 4]` in range. A start past the end ends the loop at once. The
  // final '1' is compared as it stands because a digit has no case.
  for (std::size_t i = from; i + 5 <= text.size(); ++i) {
    if (lower_ascii(text[i]) == 'n' && lower_ascii(text[i + 1]) == 's' && lower_ascii(text[i + 2]) == 'e' &&
        lower_ascii(text[i + 3]) == 'c' && text[i + 4] == '1')
      return i;
  }
  return std::string_view::npos;
}

// Replaces every bech32 secret key ("nsec1" and its data part) inside a text.
bool redact_nsec(std::string& text) {
  // These are the bech32 data characters in lowercase; each character is lowered before the
  // lookup, so keys written in capitals match as well.
  static constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  bool changed = false;
  std::size_t pos = 0;
  while ((pos = find_nsec(text, pos)) != std::string::npos) {
    std::size_t end = pos + 5;
    while (end < text.size() && kCharset.find(lower_ascii(text[end])) != std::string_view::npos) ++end;
    // Requires at least 20 data characters after the prefix. For example "nsec1abc" has 3, so it
    // is kept and the scan resumes after it.
    if (end - pos - 5 >= 20) {
      text.replace(pos, end - pos, kRedacted);
      changed = true;
      // The replacement shifts everything that follows, so the scan continues just past the
      // inserted marker instead of at the old offset.
      pos += std::string_view(kRedacted).size();
    } else {
      pos = end;
    }
  }
  return changed;
}

}  // namespace

// A cheap pre-check that only finds the prefix and ignores the length of the data. It is true for
// a bare "nsec1", which `redact_nsec` then leaves alone.
bool may_hold_secret_key(std::string_view text) { return find_nsec(text, 0) != std::string_view::npos; }

namespace {

// Walks the whole value. Strings get the `nsec1` scan and arrays are recursed. An object has its
// name/value secret entry blanked, its secret-named string members replaced, and every other
// member recursed.
void redact_in_place(json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (may_hold_secret_key(text)) redact_nsec(text);
    return;
  }
  if (value.is_array()) {
    for (auto& v : value) redact_in_place(v);
    return;
  }
  if (!value.is_object()) return;
  // {"name": <secret name>, "value": ...} (an environment variable entry)
  if (auto name = value.find("name"); name != value.end() && name->is_string() && value.contains("value") &&
                                      secret_name(name->get<std::string>())) {
    // Replaces the value whatever its JSON type. The loop below then visits the new string, which
    // holds no key.
    value["value"] = kRedacted;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    // {"env": {"NAME": "value"}} as well as env arrays
    if (it->is_string() && secret_name(it.key())) {
      *it = kRedacted;
      continue;
    }
    redact_in_place(*it);
  }
}

}  // namespace

// An enum value missing from the table falls back to "end_turn".
std::string_view to_wire(StopReason r) {
  for (const auto& [k, v] : kStopReasons)
    if (k == r) return v;
  return "end_turn";
}

// Lowercases ASCII only and does no trimming, so "END_TURN" maps to EndTurn while " end_turn"
// gives nullopt.
std::optional<StopReason> stop_reason_from_str(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [k, v] : kStopReasons)
    if (v == lower) return k;
  return std::nullopt;
}

// Environment entries become an array of `{"name","value"}` objects in their given order. This is
// the shape the name/value branch of `redact_in_place` recognises.
json to_json(const McpServer& s) {
  json env = json::array();
  for (const auto& e : s.env) env.push_back(json{{"name", e.name}, {"value", e.value}});
  json args = json::array();
  for (const auto& a : s.args) args.push_back(a);
  return json{{"name", s.name}, {"command", s.command}, {"args", std::move(args)}, {"env", std::move(env)}};
}

// Sends a fixed set of capabilities and asks for protocol version 2.
// `protocol_version_from_initialize` reads what the agent answers.
json build_initialize_params() {
  return json{
      {"protocolVersion", 2},
      {"clientCapabilities",
       json{{"auth", json{{"terminal", true}}},
            {"_meta", json{{"agent", json{{"customNotifications", true}}}, {"terminal-auth", true}}}}},
      {"clientInfo", json{{"name", kClientName}, {"version", kClientVersion}}},
  };
}

json build_session_new_params(std::string_view cwd, const std::vector<McpServer>& servers,
                              const std::optional<std::string>& system_prompt) {
  json list = json::array();
  for (const auto& s : servers) list.push_back(to_json(s));
  json params{{"cwd", cwd}, {"mcpServers", std::move(list)}};
  // Added only when the optional holds a value; an empty string is still sent.
  if (system_prompt) params["systemPrompt"] = *system_prompt;
  return params;
}

json build_prompt_params(std::string_view session_id, const std::vector<std::string>& blocks) {
  return json{{"sessionId", session_id}, {"prompt", prompt_blocks(blocks)}};
}

json build_steer_params(std::string_view session_id, std::string_view expected_run_id,
                        const std::vector<std::string>& blocks) {
  // Has the same shape as the prompt parameters, plus the run id the steer is aimed at.
  return json{{"sessionId", session_id}, {"expectedRunId", expected_run_id}, {"prompt", prompt_blocks(blocks)}};
}

json build_cancel_params(std::string_view session_id) { return json{{"sessionId", session_id}}; }

json build_set_model_params(std::string_view session_id, std::string_view model_id) {
  return json{{"sessionId", session_id}, {"modelId", model_id}};
}

json build_set_config_option_params(std::string_view session_id, std::string_view config_id,
                                    std::string_view value) {
  return json{{"sessionId", session_id}, {"configId", config_id}, {"value", value}};
}

// Returns a complete JSON-RPC response rather than params. The request id is echoed back
// unchanged, whatever its JSON type.
json permission_response_selected(const json& id, std::string_view option_id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"result", json{{"outcome", json{{"outcome", "selected"}, {"optionId", option_id}}}}}};
}

json permission_response_cancelled(const json& id) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", json{{"outcome", json{{"outcome", "cancelled"}}}}}};
}

// Makes two passes, so allow_once wins wherever it appears. For example [reject_once "r1",
// allow_once "a1"] gives "a1". An allow_once entry without a string optionId is an error and does
// not fall through to reject. A reject_once entry without one yields "reject".
std::expected<std::string, AcpError> choose_permission_option(const json& params) {
  const json* options = nullptr;
  if (params.is_object()) {
    auto it = params.find("options");
    if (it != params.end() && it->is_array()) options = &*it;
  }
  if (!options) return std::unexpected(AcpError::protocol("permission request missing options"));
  for (const auto& opt : *options) {
    if (!opt.is_object()) continue;
    auto kind = opt.find("kind");
    // Comparing the JSON to a string is false for a non-string kind, so such entries are skipped.
    if (kind == opt.end() || *kind != "allow_once") continue;
    auto id = opt.find("optionId");
    if (id == opt.end() || !id->is_string())
      return std::unexpected(AcpError::protocol("allow_once option missing optionId"));
    return id->get<std::string>();
  }
  for (const auto& opt : *options) {
    if (!opt.is_object()) continue;
    auto kind = opt.find("kind");
    if (kind == opt.end() || *kind != "reject_once") continue;
    auto id = opt.find("optionId");
    if (id != opt.end() && id->is_string()) return id->get<std::string>();
    return std::string("reject");
  }
  return std::unexpected(
      AcpError::protocol("no suitable permission option found (neither allow_once nor reject_once)"));
}

// A missing or non-string stopReason is a protocol error. A string outside the table is also an
// error and quotes the text received.
std::expected<StopReason, AcpError> parse_stop_reason(const json& result) {
  const json* reason = nullptr;
  if (result.is_object()) {
    auto it = result.find("stopReason");
    if (it != result.end() && it->is_string()) reason = &*it;
  }
  if (!reason) return std::unexpected(AcpError::protocol("session/prompt response missing stopReason"));
  const auto& text = reason->get_ref<const std::string&>();
  if (auto r = stop_reason_from_str(text)) return *r;
  return std::unexpected(AcpError::protocol("unknown stopReason: " + debug_quoted(text)));
}

AcpError agent_error_from_json(const json& error) {
  // -32000 is kept when the code is missing, fractional, or an unsigned value above the int64
  // maximum.
  std::int64_t code = -32000;
  if (error.is_object()) {
    auto it = error.find("code");
    if (it != error.end()) {
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        code = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        code = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    }
  }
  std::string message;
  if (error.is_object() && is_text(error, "message")) {
    message = error["message"].get<std::string>();
  } else {
    // Without a string message, the whole error is dumped as the message, and that includes a
    // non-object error such as a bare string.
    message = platform::dump(error);
  }
  return AcpError::agent_error(code, std::move(message));
}

std::optional<json> extract_model_state(const json& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("models");
  if (it == result.end()) return std::nullopt;
  // Returns the "models" member as it is, whatever its type, null included.
  return *it;
}

std::vector<json> extract_model_config_options(const json& result) {
  std::vector<json> out;
  if (!result.is_object()) return out;
  auto it = result.find("configOptions");
  if (it == result.end() || !it->is_array()) return out;
  for (const auto& opt : *it) {
    // Keeps copies of only those objects whose category equals "model"; entries in any other
    // category are dropped.
    if (opt.is_object() && opt.contains("category") && opt["category"] == "model") out.push_back(opt);
  }
  return out;
}

namespace {
// True when the option's "options" array has an object whose string "value" equals the model id.
bool offers_value(const json& option, std::string_view model_id) {
  auto opts = option.find("options");
  if (opts == option.end() || !opts->is_array()) return false;
  return std::any_of(opts->begin(), opts->end(), [&](const json& o) {
    return o.is_object() && is_text(o, "value") && o["value"].get_ref<const std::string&>() == model_id;
  });
}
// True when `availableModels` lists an object whose string "modelId" equals the model id; a
// missing or malformed list gives false.
bool offers_model(const std::optional<json>& models, std::string_view model_id) {
  if (!models || !models->is_object()) return false;
  auto avail = models->find("availableModels");
  if (avail == models->end() || !avail->is_array()) return false;
  return std::any_of(avail->begin(), avail->end(), [&](const json& m) {
    return m.is_object() && is_text(m, "modelId") && m["modelId"].get_ref<const std::string&>() == model_id;
  });
}
}  // namespace

// Accepts a model found in either source, checking the config options first.
bool model_in_catalog(const std::vector<json>& config_options, const std::optional<json>& models,
                      std::string_view model_id) {
  for (const auto& opt : config_options)
    if (opt.is_object() && offers_value(opt, model_id)) return true;
  return offers_model(models, model_id);
}

// A config option offering the model takes priority over `session/set_model`. Config options
// without a string configId are skipped, because the switch would have nothing to name.
std::optional<ModelSwitchMethod> resolve_model_switch_method(const json& result, std::string_view model_id) {
  for (const auto& opt : extract_model_config_options(result)) {
    if (!is_text(opt, "configId")) continue;
    if (offers_value(opt, model_id))
      return ModelSwitchMethod{ModelSwitchMethod::Kind::ConfigOption, opt["configId"].get<std::string>(),
                               std::string(model_id)};
  }
  if (offers_model(extract_model_state(result), model_id))
    return ModelSwitchMethod{ModelSwitchMethod::Kind::SetModel, {}, std::string(model_id)};
  return std::nullopt;
}

std::uint32_t protocol_version_from_initialize(const json& result) {
  // Version 1 is assumed whenever the field is absent, negative, fractional or not a number.
  if (!result.is_object()) return 1;
  auto it = result.find("protocolVersion");
  if (it == result.end()) return 1;
  // Keeps the low 32 bits, so 4294967298 becomes 2.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xFFFFFFFFu);
  return 1;
}

std::string normalized_agent_name(const json& result) {
  if (!result.is_object()) return "unknown";
  const json* info = nullptr;
  // agentInfo is chosen over serverInfo whenever the key exists. If agentInfo is not an object
  // with a name, the result is "unknown" and serverInfo is not tried.
  if (auto a = result.find("agentInfo"); a != result.end()) {
    info = &*a;
  } else if (auto s = result.find("serverInfo"); s != result.end()) {
    info = &*s;
  }
  if (!info || !info->is_object() || !is_text(*info, "name")) return "unknown";
  std::string name = (*info)["name"].get<std::string>();
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  // Trims surrounding whitespace and then lowercases ASCII, so "  My Agent\n" becomes "my agent".
  // A name that is only spaces gives "" rather than "unknown".
  name.erase(name.begin(), std::find_if(name.begin(), name.end(), not_space));
  name.erase(std::find_if(name.rbegin(), name.rend(), not_space).base(), name.end());
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

json redact_secrets(const json& message) {
  // Works on a copy, so the caller's message keeps its secrets.
  json copy = message;
  redact_in_place(copy);
  return copy;
}

std::string debug_quoted(std::string_view text) { return nostr::quoted(text); }

bool SteerError::falls_back_to_cancel() const {
  switch (kind) {
    // Only -32601, the JSON-RPC "method not found" code, sends an agent error back to cancel.
    // Transport failures and a missing run id always do.
    case Kind::AgentError: return code == -32601;
    case Kind::Transport:
    case Kind::ExpectedRunIdMissing: return true;
  }
  return false;
}

std::string debug_string(const SteerAck& ack) {
  switch (ack.kind) {
    case SteerAck::Kind::Success: return "Success";
    case SteerAck::Kind::PromptCompletedNeutral: return "PromptCompletedNeutral";
    case SteerAck::Kind::Err: break;
  }
  if (!ack.error) return "Err";
  const auto& e = *ack.error;
  switch (e.kind) {
    case SteerError::Kind::AgentError:
      // The doubled braces are fmt escapes and print as single braces, e.g. `Err(AgentError {
      // code: -32601, message: "..." })`.
      return fmt::format("Err(AgentError {{ code: {}, message: {} }})", e.code, debug_quoted(e.message));
    case SteerError::Kind::Transport: return "Err(Transport(" + debug_quoted(e.message) + "))";
    case SteerError::Kind::ExpectedRunIdMissing: return "Err(ExpectedRunIdMissing)";
  }
  return "Err";
}

}  // namespace tessary_pruv_acp::acp
