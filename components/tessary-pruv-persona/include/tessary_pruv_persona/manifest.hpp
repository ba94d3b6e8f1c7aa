#pragma once
// The pack manifest, `.plugin/plugin.json`: a strict JSON object naming the
// pack, its persona files and its pack-wide behaviour defaults.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace tessary_pruv_persona {

// Trigger settings: when a persona's agent answers. Shared by the pack
// defaults and a persona's front matter.
struct RespondTo {
  std::optional<bool> mentions;
  std::vector<std::string> keywords;
  std::optional<bool> all_messages;

  bool operator==(const RespondTo&) const = default;
};

// Pack-wide behaviour defaults; a persona's own value of the same name wins.
struct BehavioralDefaults {
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<std::vector<std::string>> subscribe;
  std::optional<RespondTo> triggers;  // also read under the key `respond_to`
  std::optional<bool> thread_replies;
  std::optional<bool> broadcast_replies;
};

struct Engines {
  std::optional<std::string> tessarypruv;
};

struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  std::vector<std::string> keywords;
  std::optional<Engines> engines;
  std::vector<std::string> personas;
  std::optional<std::string> pack_instructions;
  std::optional<std::string> mcp_config;
  std::optional<std::string> hooks_config;
  std::optional<BehavioralDefaults> defaults;
};

struct ManifestError {
  enum class Kind { Json, MissingField };
  Kind kind;
  // Json: the reader's message; MissingField: the field label, for
  // instance "version" or "id (empty)".
  std::string detail;

  // "failed to parse JSON: {}" or "missing required field: {}".
  std::string message() const;
};

// Reads the whole manifest text. Pure: reads no file.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);

// JSON forms handed on to the merge: a member per field that is set (never
// null); trigger settings always under `triggers`.
platform::json to_json(const RespondTo& respond_to);
platform::json to_json(const BehavioralDefaults& defaults);

}  // namespace tessary_pruv_persona
