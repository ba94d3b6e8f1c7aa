/*
 * Turns manifest text into a Manifest. The text is first parsed with parse_manifest_document;
 * read_manifest then walks the object through Record, whose typed getters throw Invalid on a wrong
 * JSON type. Missing or blank required fields throw ManifestError. parse_manifest catches both and
 * returns them as errors, with type errors reported under the Json kind. Messages read like
 * "invalid type: integer `5`, expected a string at "defaults.model" in struct BehavioralDefaults".
 * The to_json overloads turn the read records back into JSON objects.
 */
#include "tessary_pruv_persona/manifest.hpp"

#include <cmath>

#include <fmt/format.h>

#include "json_read.hpp"
#include "text.hpp"

namespace tessary_pruv_persona {
namespace {

using platform::json;

// A reader failure inside this file; turned into ManifestError at the edge.
struct Invalid {
  // The full message text, built by Record::fail or by read_defaults.
  std::string message;
};

// Reads the members of one JSON object as a record of the given name.
class Record {
 public:
  // A non-object fails with an empty key, so the message points at the record's own path. For
  // "defaults": 5 it reads "invalid type: integer `5`, expected struct BehavioralDefaults at
  // "defaults" in struct BehavioralDefaults".
  Record(const json& value, std::string_view record, std::string path)
      : record_(record), path_(std::move(path)) {
    if (!value.is_object()) fail(value, "", fmt::format("struct {}", record));
    object_ = &value;
  }

  const json* member(std::string_view key) const {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }

  // A missing key and null both give nullopt; any other non-string value throws.
  std::optional<std::string> text(std::string_view key) const {
    const json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(*v, key, "a string");
    return v->get<std::string>();
  }

  std::optional<bool> boolean(std::string_view key) const {
    const json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) fail(*v, key, "a boolean");
    return v->get<bool>();
  }

  // Any JSON number is accepted and integers are converted to double; only a non-number fails,
  // under the label "f64".
  std::optional<double> number(std::string_view key) const {
    const json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number()) fail(*v, key, "f64");
    return v->get<double>();
  }

  // A float fails even when it is whole: 5.0 is refused, and so is -1, reported as "integer `-1`".
  std::optional<std::uint64_t> unsigned64(std::string_view key) const {
    const json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    fail(*v, key, "u64");
  }

  // A list whose absence means "empty": null is a type error.
  std::vector<std::string> list(std::string_view key) const {
    const json* v = member(key);
    if (!v) return {};
    return strings(*v, key);
  }

  // A list whose absence means "not set": null leaves it unset.
  std::optional<std::vector<std::string>> optional_list(std::string_view key) const {
    const json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    return strings(*v, key);
  }

  // For path "defaults" and key "subscribe" this gives "defaults.subscribe"; with an empty path
  // the key stands alone.
  std::string path_of(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

  // Throws instead of returning, so every getter's type check ends the whole read.
  [[noreturn]] void fail(const json& v, std::string_view key, std::string_view expected) const {
    std::string at = key.empty() ? path_ : path_of(key);
    throw Invalid{fmt::format("invalid type: {}, expected {}{} in struct {}",
                              json_read::describe(v), expected,
                              at.empty() ? "" : fmt::format(" at \"{}\"", at), record_)};
  }

 private:
  // A bad element is named with its index: a number at position 1 of defaults' subscribe is
  // reported at "defaults.subscribe[1]".
  std::vector<std::string> strings(const json& v, std::string_view key) const {
    if (!v.is_array()) fail(v, key, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) fail(v[i], fmt::format("{}[{}]", key, i), "a string");
      out.push_back(v[i].get<std::string>());
    }
    return out;
  }

  const json* object_ = nullptr;
  // A view of the caller's text; every caller here passes a string literal.
  std::string_view record_;
  std::string path_;
};

// keywords is absent-means-empty, so a read RespondTo never tells a missing keywords list from [].
RespondTo read_respond_to(const json& value, const std::string& path) {
  Record r(value, "RespondTo", path);
  RespondTo out;
  out.mentions = r.boolean("mentions");
  out.keywords = r.list("keywords");
  out.all_messages = r.boolean("all_messages");
  return out;
}

// Read only when "defaults" is present and not null; its errors name paths under "defaults".
BehavioralDefaults read_defaults(const json& value) {
  Record r(value, "BehavioralDefaults", "defaults");
  // `respond_to` is another name of `triggers`: both in one object are the
  // same field given twice.
  if (r.member("triggers") && r.member("respond_to"))
    throw Invalid{"duplicate key: \"triggers\""};
  BehavioralDefaults out;
  out.model = r.text("model");
  out.temperature = r.number("temperature");
  out.max_context_tokens = r.unsigned64("max_context_tokens");
  out.subscribe = r.optional_list("subscribe");
  // With the duplicate case refused above, at most one of the two keys is present; if neither is,
  // the lookup of "respond_to" finds nothing and triggers stays unset.
  const char* trigger_key = r.member("triggers") ? "triggers" : "respond_to";
  if (const json* t = r.member(trigger_key); t && !t->is_null())
    out.triggers = read_respond_to(*t, r.path_of(trigger_key));
  out.thread_replies = r.boolean("thread_replies");
  out.broadcast_replies = r.boolean("broadcast_replies");
  return out;
}

// id, name and version are read first but checked last, so a type error in a later field is
// reported before a missing id.
Manifest read_manifest(const json& doc) {
  Record r(doc, "RawManifest", "");
  auto id = r.text("id");
  auto name = r.text("name");
  auto version = r.text("version");
  Manifest m;
  m.description = r.text("description");
  m.author = r.text("author");
  m.license = r.text("license");
  m.homepage = r.text("homepage");
  m.keywords = r.list("keywords");
  // engines given as null counts as not set; any other non-object fails in Record's constructor.
  if (const json* e = r.member("engines"); e && !e->is_null()) {
    Record er(*e, "Engines", "engines");
    m.engines = Engines{er.text("tessarypruv")};
  }
  m.personas = r.list("personas");
  m.pack_instructions = r.text("pack_instructions");
  m.mcp_config = r.text("mcp_config");
  m.hooks_config = r.text("hooks_config");
  if (const json* d = r.member("defaults"); d && !d->is_null()) m.defaults = read_defaults(*d);

  // Presence of all three first, then blankness.
  const std::pair<const std::optional<std::string>*, const char*> required[] = {
      {&id, "id"}, {&name, "name"}, {&version, "version"}};
  // All three are checked for presence before any is checked for blankness. With id missing and
  // name "", the error is "id"; with id " " and name missing, it is "name".
  for (auto [value, label] : required)
    if (!*value) throw ManifestError{ManifestError::Kind::MissingField, label};
  for (auto [value, label] : required)
    if (text::is_blank(**value))
      throw ManifestError{ManifestError::Kind::MissingField, fmt::format("{} (empty)", label)};
  m.id = *id;
  m.name = *name;
  m.version = *version;
  return m;
}

}  // namespace

// The return after the switch covers a kind value outside the enumeration.
std::string ManifestError::message() const {
  switch (kind) {
    case Kind::Json:
      return fmt::format("failed to parse JSON: {}", detail);
    case Kind::MissingField:
      return fmt::format("missing required field: {}", detail);
  }
  return detail;
}

// Text that does not parse as JSON and a wrong field type both come back as Kind::Json; only the
// required-field checks give MissingField.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text) {
  auto doc = json_read::parse_manifest_document(text);
  if (!doc) return std::unexpected(ManifestError{ManifestError::Kind::Json, doc.error()});
  try {
    return read_manifest(*doc);
  } catch (const Invalid& invalid) {
    return std::unexpected(ManifestError{ManifestError::Kind::Json, invalid.message});
  } catch (const ManifestError& error) {
    return std::unexpected(error);
  }
}

// keywords is always written, even when empty, while the two booleans appear only when set.
json to_json(const RespondTo& r) {
  json out = json::object();
  if (r.mentions) out["mentions"] = *r.mentions;
  out["keywords"] = r.keywords;
  if (r.all_messages) out["all_messages"] = *r.all_messages;
  return out;
}

json to_json(const BehavioralDefaults& d) {
  json out = json::object();
  if (d.model) out["model"] = *d.model;
  if (d.temperature)
    out["temperature"] = std::isfinite(*d.temperature) ? json(*d.temperature) : json(nullptr);
  if (d.max_context_tokens) out["max_context_tokens"] = *d.max_context_tokens;
  if (d.subscribe) out["subscribe"] = *d.subscribe;
  if (d.triggers) out["triggers"] = to_json(*d.triggers);
  if (d.thread_replies) out["thread_replies"] = *d.thread_replies;
  if (d.broadcast_replies) out["broadcast_replies"] = *d.broadcast_replies;
  return out;
}

}  // namespace tessary_pruv_persona
