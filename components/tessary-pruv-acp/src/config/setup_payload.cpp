/*
 * Reads and writes the setup payload, a JSON document taken from an environment variable that
 * names an agent, its public key and a list of configuration requirements, and turns it into
 * user-facing text. Reading runs from_env → from_raw_env_value → read_payload → read_requirement →
 * set_field. Each step returns either a value or a ReadError whose text names the path of the bad
 * value, such as requirements[1].key. Both a payload and a requirement may be written as a map or
 * as a positional array, and the fields a requirement must carry depend on its surface as listed
 * by fields_of. to_json writes the map form back, and nudge_body joins the instruction of every
 * requirement with that JSON into one message.
 */
#include "tessary_pruv_acp/config/setup_payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "config/text_util.hpp"
#include "platform/json.hpp"
#include "platform/run_sync.hpp"

namespace tessary_pruv_acp::config {

namespace {

using platform::json;
using Surface = RequirementPayload::Surface;

// The position of each name is the enum value it reads to and prints from. read_availability and
// to_text cast between index and AcpAvailabilityStatus, so this order must match the enum's
// declared order.
constexpr std::array<std::string_view, 5> kAvailability{"available", "adapter_missing", "adapter_outdated",
                                                        "cli_missing", "not_installed"};
// The same index-to-enum rule applies to RequirementPayload::Surface, used by read_surface to read
// and by to_json to write.
constexpr std::array<std::string_view, 5> kSurfaces{"normalized_field", "env_key", "cli_login",
                                                    "cli_config_invalid", "git_bash"};

// Holds the message of a read failure inside Read; the public functions turn it into a plain
// string with the variable name as prefix.
struct ReadError {
  std::string text;
};
template <class T>
using Read = std::expected<T, ReadError>;

std::unexpected<ReadError> error(std::string text) { return std::unexpected(ReadError{std::move(text)}); }

// Names the JSON kind for error messages ("sequence" for arrays, "map" for objects); every numeric
// kind, integer or floating, falls to the default and prints as "number".
std::string_view json_type(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "number";
  }
}

Read<std::string> read_string(const json& v, std::string_view where) {
  if (!v.is_string())
    return error(fmt::format("invalid type: {}, expected a string at {}", json_type(v), where));
  return v.get<std::string>();
}

// Element paths are built from where and the index, so a bad third element of probe_args reports
// requirements[0].probe_args[2]. The first bad element stops the read, and no partial list is
// returned.
Read<std::vector<std::string>> read_strings(const json& v, std::string_view where) {
  if (!v.is_array())
    return error(fmt::format("invalid type: {}, expected a sequence of strings at {}", json_type(v), where));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto s = read_string(v[i], fmt::format("{}[{}]", where, i));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Matching is exact and case-sensitive; "cli_missing" sits at index 3 and becomes the fourth
// enumerator.
Read<AcpAvailabilityStatus> read_availability(const json& v, std::string_view where) {
  auto s = read_string(v, where);
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < kAvailability.size(); ++i)
    if (kAvailability[i] == *s) return static_cast<AcpAvailabilityStatus>(i);
  return error(fmt::format("unknown variant `{}`, expected one of `available`, `adapter_missing`, "
                           "`adapter_outdated`, `cli_missing`, `not_installed` at {}",
                           *s, where));
}

// The fields of each variant, in declared order.
std::vector<std::string_view> fields_of(Surface s) {
  // This order is also the positional order of array-form requirements and the key order to_json
  // writes. GitBash carries no fields, so its map needs only "surface" and its array only one
  // element.
  switch (s) {
    case Surface::NormalizedField: return {"field"};
    case Surface::EnvKey: return {"key"};
    case Surface::CliLogin: return {"probe_args", "setup_copy", "availability"};
    case Surface::CliConfigInvalid: return {"probe_args", "setup_copy", "diagnostic"};
    case Surface::GitBash: return {};
  }
  // Reached only if s holds a value outside the listed enumerators.
  return {};
}

// Fills the one member of r named by name. Names not handled here are ignored, but the callers
// only pass names from fields_of. A failed read can leave r partly filled, and the callers then
// discard it.
Read<void> set_field(RequirementPayload& r, std::string_view name, const json& v, const std::string& where) {
  if (name == "field") {
    auto s = read_string(v, where);
    if (!s) return std::unexpected(s.error());
    r.field = std::move(*s);
  } else if (name == "key") {
    auto s = read_string(v, where);
    if (!s) return std::unexpected(s.error());
    r.key = std::move(*s);
  } else if (name == "probe_args") {
    auto s = read_strings(v, where);
    if (!s) return std::unexpected(s.error());
    r.probe_args = std::move(*s);
  } else if (name == "setup_copy") {
    auto s = read_string(v, where);
    if (!s) return std::unexpected(s.error());
    r.setup_copy = std::move(*s);
  } else if (name == "diagnostic") {
    auto s = read_string(v, where);
    if (!s) return std::unexpected(s.error());
    r.diagnostic = std::move(*s);
  } else if (name == "availability") {
    auto a = read_availability(v, where);
    if (!a) return std::unexpected(a.error());
    r.availability = *a;
  }
  return {};
}

Read<Surface> read_surface(const json& v, const std::string& where) {
  auto s = read_string(v, where);
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < kSurfaces.size(); ++i)
    if (kSurfaces[i] == *s) return static_cast<Surface>(i);
  return error(fmt::format("unknown variant `{}`, expected one of `normalized_field`, `env_key`, "
                           "`cli_login`, `cli_config_invalid`, `git_bash` at {}",
                           *s, where));
}

// Two shapes are accepted. In map form "surface" is read first, then every field that fields_of
// lists must be present, and other keys are ignored. In array form element 0 is the surface and
// the rest are the fields in fields_of order, with an exact length: ["cli_login", ["tool"],
// "copy", "available"] has 3 + 1 = 4 elements and passes, while a fifth element fails.
Read<RequirementPayload> read_requirement(const json& v, const std::string& where) {
  RequirementPayload r;
  if (v.is_object()) {
    auto it = v.find("surface");
    if (it == v.end()) return error(fmt::format("missing field `surface` at {}", where));
    auto surface = read_surface(*it, where + ".surface");
    if (!surface) return std::unexpected(surface.error());
    r.surface = *surface;
    for (auto name : fields_of(r.surface)) {
      auto f = v.find(std::string(name));
      if (f == v.end()) return error(fmt::format("missing field `{}` at {}", name, where));
      if (auto ok = set_field(r, name, *f, fmt::format("{}.{}", where, name)); !ok)
        return std::unexpected(ok.error());
    }
    return r;
  }
  if (v.is_array()) {
    // An empty array has no surface from which to pick the expected length, so it gets its own
    // message.
    if (v.empty()) return error(fmt::format("invalid length 0, expected a requirement at {}", where));
    auto surface = read_surface(v[0], where + "[0]");
    if (!surface) return std::unexpected(surface.error());
    r.surface = *surface;
    const auto names = fields_of(r.surface);
    if (v.size() != names.size() + 1)
      return error(fmt::format("invalid length {}, expected {} elements at {}", v.size(), names.size() + 1, where));
    for (std::size_t i = 0; i < names.size(); ++i)
      if (auto ok = set_field(r, names[i], v[i + 1], fmt::format("{}[{}]", where, i + 1)); !ok)
        return std::unexpected(ok.error());
    return r;
  }
  return error(fmt::format("invalid type: {}, expected a requirement map at {}", json_type(v), where));
}

// Map form needs all three keys and ignores others; array form is exactly [agent_name,
// agent_pubkey, requirements]. Both shapes are reduced to three pointers into v, so the value
// checks below run once for either shape.
Read<SetupPayload> read_payload(const json& v) {
  SetupPayload p;
  const json* name = nullptr;
  const json* pubkey = nullptr;
  const json* reqs = nullptr;
  if (v.is_object()) {
    for (auto key : {"agent_name", "agent_pubkey", "requirements"})
      if (!v.contains(key)) return error(fmt::format("missing field `{}`", key));
    name = &v.at("agent_name");
    pubkey = &v.at("agent_pubkey");
    reqs = &v.at("requirements");
  } else if (v.is_array()) {
    if (v.size() != 3) return error(fmt::format("invalid length {}, expected 3 elements", v.size()));
    name = &v[0];
    pubkey = &v[1];
    reqs = &v[2];
  } else {
    return error(fmt::format("invalid type: {}, expected a setup payload map", json_type(v)));
  }
  auto n = read_string(*name, "agent_name");
  if (!n) return std::unexpected(n.error());
  auto k = read_string(*pubkey, "agent_pubkey");
  if (!k) return std::unexpected(k.error());
  // The type of the requirements value is checked before any requirement is read. Requirements are
  // then read in order, and the first failing one aborts the whole payload. An empty sequence
  // yields a payload with no requirements.
  if (!reqs->is_array())
    return error(fmt::format("invalid type: {}, expected a sequence at requirements", json_type(*reqs)));
  p.agent_name = std::move(*n);
  p.agent_pubkey = std::move(*k);
  for (std::size_t i = 0; i < reqs->size(); ++i) {
    auto r = read_requirement((*reqs)[i], fmt::format("requirements[{}]", i));
    if (!r) return std::unexpected(r.error());
    p.requirements.push_back(std::move(*r));
  }
  return p;
}

}  // namespace

// Precondition: status is one of the five enumerators, since its value indexes kAvailability
// directly.
std::string_view to_text(AcpAvailabilityStatus status) {
  return kAvailability[static_cast<std::size_t>(status)];
}

// Builds one bullet line for nudge_body. For CliLogin the first probe argument serves as the
// tool's label, and the payload's setup_copy is returned only when the status is Available; every
// other status gives an install or reinstall hint instead.
std::string RequirementPayload::instruction() const {
  switch (surface) {
    case Surface::NormalizedField:
      return fmt::format("set the **{}** field in Edit Agent dropdowns", field);
    case Surface::EnvKey:
      return fmt::format("set `{}` in Edit Agent → Environment variables", key);
    case Surface::CliLogin: {
      // With probe_args ["tool", "--version"] the label is "tool", and a CliMissing status gives
      // "install tool CLI (open Agent runtimes in Settings to diagnose)".
      const std::string label = probe_args.empty() ? std::string("the agent") : probe_args[0];
      switch (availability) {
        case AcpAvailabilityStatus::Available: return setup_copy;
        case AcpAvailabilityStatus::AdapterMissing:
          return fmt::format("install the {} ACP adapter (open Agent runtimes in Settings to diagnose)", label);
        case AcpAvailabilityStatus::AdapterOutdated:
          return fmt::format(
              "reinstall the {} ACP adapter — the installed version is outdated (open Agent runtimes "
              "in Settings to diagnose)",
              label);
        case AcpAvailabilityStatus::CliMissing:
          return fmt::format("install {} CLI (open Agent runtimes in Settings to diagnose)", label);
        case AcpAvailabilityStatus::NotInstalled:
          return fmt::format("install {} (open Agent runtimes in Settings to diagnose)", label);
      }
      // Reached only if availability holds a value outside the five enumerators.
      return setup_copy;
    }
    case Surface::CliConfigInvalid: {
      // The label becomes the config directory name: probe_args ["tool"] with diagnostic "bad key"
      // gives "~/.tool/config.toml is invalid: bad key — …". setup_copy is not used for this
      // surface.
      const std::string label = probe_args.empty() ? std::string("the CLI") : probe_args[0];
      return fmt::format("{} is invalid: {} — fix the config and restart the agent",
                         fmt::format("~/.{}/config.toml", label), diagnostic);
    }
    case Surface::GitBash:
      return "install Git for Windows (open Agent runtimes in Settings to diagnose)";
  }
  return {};
}

std::expected<std::optional<SetupPayload>, std::string> SetupPayload::from_env(
    const platform::Environment& env) {
  // An unset variable and an empty one both mean there is no setup payload, which is a success
  // carrying nullopt rather than an error.
  auto value = env.get(kSetupPayloadVar);
  if (!value || value->empty()) return std::optional<SetupPayload>{};
  // A payload that is there but unreadable must not start a normal harness
  // for an agent that is known not to be configured.
  if (!detail::is_valid_utf8(*value))
    return std::unexpected(fmt::format("malformed {}: not valid UTF-8", kSetupPayloadVar));
  auto payload = from_raw_env_value(*value);
  if (!payload) return std::unexpected(payload.error());
  return std::optional<SetupPayload>(std::move(*payload));
}

std::expected<SetupPayload, std::string> SetupPayload::from_raw_env_value(std::string_view value) {
  // Strict parsing under fixed limits comes before any shape check. Parse failures and shape
  // failures both get the "malformed <variable>:" prefix, so callers see one error form.
  auto doc = platform::parse_strict(value, platform::JsonLimits{1024 * 1024, 64});
  if (!doc) return std::unexpected(fmt::format("malformed {}: {}", kSetupPayloadVar, doc.error()));
  auto payload = read_payload(*doc);
  if (!payload) return std::unexpected(fmt::format("malformed {}: {}", kSetupPayloadVar, payload.error().text));
  return std::move(*payload);
}

// Always writes the map form. Keys go in the order agent_name, agent_pubkey, requirements, and
// inside each requirement "surface" comes first, followed by the fields fields_of lists, which is
// a shape read_payload accepts.
std::string SetupPayload::to_json() const {
  using platform::ordered_json;
  ordered_json reqs = ordered_json::array();
  for (const auto& r : requirements) {
    ordered_json o = ordered_json::object();
    // Surface names come from the same table read_surface searches, which keeps writing and
    // reading in step.
    o["surface"] = kSurfaces[static_cast<std::size_t>(r.surface)];
    switch (r.surface) {
      case Surface::NormalizedField: o["field"] = r.field; break;
      case Surface::EnvKey: o["key"] = r.key; break;
      case Surface::CliLogin:
        o["probe_args"] = r.probe_args;
        o["setup_copy"] = r.setup_copy;
        o["availability"] = to_text(r.availability);
        break;
      case Surface::CliConfigInvalid:
        o["probe_args"] = r.probe_args;
        o["setup_copy"] = r.setup_copy;
        o["diagnostic"] = r.diagnostic;
        break;
      case Surface::GitBash: break;
    }
    reqs.push_back(std::move(o));
  }
  ordered_json doc = ordered_json::object();
  doc["agent_name"] = agent_name;
  doc["agent_pubkey"] = agent_pubkey;
  doc["requirements"] = std::move(reqs);
  return platform::dump(doc);
}

// Builds the message: the agent name in bold, a heading, one "- " line per requirement, a footer,
// and then the JSON from to_json in a fenced block whose info string is kConfigNudgeInfo.
std::string SetupPayload::nudge_body() const {
  std::string heading;
  // With no requirements there are no lines to list, so one generic sentence takes their place.
  if (requirements.empty()) {
    heading = fmt::format("**{}** needs configuration before it can respond. Open Edit Agent to configure it.",
                          agent_name);
  } else {
    std::string lines;
    for (const auto& r : requirements) {
      if (!lines.empty()) lines += '\n';
      lines += "- " + r.instruction();
    }
    // is(s) returns a predicate that matches requirements of surface s, used by the footer checks
    // below.
    auto is = [](Surface s) { return [s](const RequirementPayload& r) { return r.surface == s; }; };
    std::string_view footer;
    // Footer precedence: any GitBash requirement wins, then all-CliConfigInvalid, then
    // none-CliConfigInvalid, then the mixed case. For example [EnvKey, CliConfigInvalid] is
    // neither all nor none, so it gets the mixed footer. Because requirements is non-empty in this
    // branch, all_of cannot be true vacuously.
    if (std::any_of(requirements.begin(), requirements.end(), is(Surface::GitBash)))
      footer = "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart the agent.";
    else if (std::all_of(requirements.begin(), requirements.end(), is(Surface::CliConfigInvalid)))
      footer = "Fix the config file(s) and restart the agent.";
    else if (std::none_of(requirements.begin(), requirements.end(), is(Surface::CliConfigInvalid)))
      footer = "Open Edit Agent in the Tessary-Pruv app to set these.";
    else
      footer =
          "Open Edit Agent in the Tessary-Pruv app for the Tessary-Pruv-managed fields; fix the external "
          "CLI config files manually and restart the agent.";
    heading = fmt::format("**{}** needs configuration before it can respond:\n{}\n\n{}", agent_name, lines, footer);
  }
  // The JSON block is appended in both branches, including when there are no requirements.
  return fmt::format("{}\n\n```{}\n{}\n```", heading, kConfigNudgeInfo, to_json());
}

}  // namespace tessary_pruv_acp::config
