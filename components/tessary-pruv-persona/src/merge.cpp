/*
 * Merges a persona's behavioral settings over pack defaults and reads typed settings out of the
 * result. merge_behavioral_config builds a one-level merge in which a null persona value counts as
 * absent. resolve_persona_config then reads each field from that merge, leaving it unset when the
 * value has the wrong type. The exceptions are subscribe and triggers: each is taken whole from
 * the persona when the persona gives a non-null value, otherwise from the defaults.
 */
#include "tessary_pruv_persona/merge.hpp"

namespace tessary_pruv_persona {
namespace {

using platform::json;

const json* member(const json& object, const char* key) {
  // A non-object gives nullptr, so callers treat a misshapen value the same as a missing key.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::vector<std::string> string_elements(const json& array) {
  std::vector<std::string> out;
  // Non-string elements are dropped without error; for example, ["a", 3, "b"] gives {"a", "b"}.
  for (const auto& element : array)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

}  // namespace

// Only top-level keys are merged, and nested objects are replaced whole. Example: defaults
// {model:"m", temperature:0.5} and persona {model:null, thread_replies:true} give {model:"m",
// temperature:0.5, thread_replies:true}. If either side is not an object, the other side is
// returned unchanged.
json merge_behavioral_config(const json& persona, const json& defaults) {
  if (!persona.is_object()) return defaults;
  if (!defaults.is_object()) return persona;
  json out = json::object();
  for (const auto& [key, value] : defaults.items()) {
    auto own = persona.find(key);
    // A key the persona sets to null falls back to the default's value.
    out[key] = (own != persona.end() && !own->is_null()) ? *own : value;
  }
  for (const auto& [key, value] : persona.items())
    if (!out.contains(key) && !value.is_null()) out[key] = value;
  return out;
}

MergedSettings resolve_persona_config(const json& persona, const std::optional<json>& defaults) {
  const json empty = json::object();
  // With no defaults, the merge against an empty object keeps just the persona's non-null keys.
  const json& base = defaults ? *defaults : empty;
  const json merged = merge_behavioral_config(persona, base);
  MergedSettings out;

  if (const json* v = member(merged, "model"); v && v->is_string()) out.model = v->get<std::string>();
  if (const json* v = member(merged, "temperature"); v && v->is_number())
    out.temperature = v->get<double>();
  // Only non-negative integers are taken. Values such as 4096 or 0 are stored, while -5, 2.5 or
  // "4096" leave the field unset.
  if (const json* v = member(merged, "max_context_tokens")) {
    if (v->is_number_unsigned())
      out.max_context_tokens = v->get<std::uint64_t>();
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      out.max_context_tokens = static_cast<std::uint64_t>(v->get<std::int64_t>());
  }

  // The persona's own list, when it gives one, is never completed from the
  // defaults, even when it is of the wrong type.
  if (const json* own = member(persona, "subscribe"); own && !own->is_null()) {
    // A non-array value here leaves subscribe unset. It does not become an empty list.
    if (own->is_array()) out.subscribe = string_elements(*own);
  } else if (const json* def = member(base, "subscribe"); def && def->is_array()) {
    out.subscribe = string_elements(*def);
  }

  // Trigger settings are taken whole from one side.
  const json* chosen = member(persona, "triggers");
  // Example: persona triggers {mentions:true} with default triggers {keywords:["x"]} gives
  // mentions only, because the default keywords are not inherited.
  if (!chosen || chosen->is_null()) chosen = member(base, "triggers");
  if (chosen && chosen->is_object()) {
    TriggerSettings t;
    if (const json* m = member(*chosen, "mentions"); m && m->is_boolean()) t.mentions = m->get<bool>();
    if (const json* k = member(*chosen, "keywords"); k && k->is_array())
      t.keywords = string_elements(*k);
    if (const json* a = member(*chosen, "all_messages"); a && a->is_boolean())
      t.all_messages = a->get<bool>();
    out.triggers = std::move(t);
  }

  // The reply flags use the merged object, so a persona null or absence falls through to the
  // default boolean.
  if (const json* v = member(merged, "thread_replies"); v && v->is_boolean())
    out.thread_replies = v->get<bool>();
  if (const json* v = member(merged, "broadcast_replies"); v && v->is_boolean())
    out.broadcast_replies = v->get<bool>();
  return out;
}

}  // namespace tessary_pruv_persona
