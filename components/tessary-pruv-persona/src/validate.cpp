/*
 * Checks a persona pack directory and gathers every finding into a ValidationReport of errors and
 * warnings. validate_pack first loads the pack, and a load failure becomes the single error.
 * Otherwise the name, manifest-key, trigger-type and skill-name checks run in a fixed order
 * against one Report, and that order sets the order of the issues. The two manifest checks reread
 * .plugin/plugin.json as a generic JSON value, so they see keys and types that the typed load does
 * not keep. Unknown keys and skill name mismatches are warnings; bad names and wrong trigger types
 * are errors.
 */
#include "tessary_pruv_persona/validate.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "files.hpp"
#include "json_read.hpp"
#include "tessary_pruv_persona/pack.hpp"
#include "tessary_pruv_persona/resolve.hpp"
#include "text.hpp"
#include "tessary_pruv_persona/yaml.hpp"

namespace tessary_pruv_persona {
namespace {

namespace fs = std::filesystem;
using platform::json;

// Top-level keys outside this list only warn; they never fail validation.
constexpr std::array<std::string_view, 16> kTopLevelKeys = {
    "$schema",  "id",       "name",     "version",           "description",  "author",
    "license",  "homepage", "repository", "keywords",        "engines",      "personas",
    "defaults", "pack_instructions", "hooks_config", "mcp_config"};
// Both triggers and respond_to are listed because trigger_member accepts either.
constexpr std::array<std::string_view, 8> kDefaultsKeys = {
    "subscribe",          "triggers",       "respond_to",       "model", "temperature",
    "max_context_tokens", "thread_replies", "broadcast_replies"};
constexpr std::array<std::string_view, 3> kTriggerKeys = {"mentions", "keywords", "all_messages"};

template <std::size_t N>
bool known(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Collects issues in call order. take moves them out, so it is called once, at the end.
class Report {
 public:
  void error(std::string message) {
    issues_.push_back({ValidationIssue::Kind::Error, std::move(message)});
  }
  void warning(std::string message) {
    issues_.push_back({ValidationIssue::Kind::Warning, std::move(message)});
  }
  ValidationReport take() { return ValidationReport{std::move(issues_)}; }

 private:
  std::vector<ValidationIssue> issues_;
};

// ASCII only: every byte of a multi-byte UTF-8 character fails this test.
bool valid_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void check_names(const LoadedPack& pack, Report& report) {
  if (pack.personas.empty()) {
    report.error("pack contains zero personas");
    return;
  }
  for (std::size_t i = 0; i < pack.personas.size(); ++i) {
    const std::string& name = pack.personas[i].name;
    // Each name is compared only with earlier ones and reported once, so three copies of one name
    // give two errors.
    for (std::size_t j = 0; j < i; ++j)
      if (pack.personas[j].name == name) {
        report.error(fmt::format("duplicate persona name \"{}\"", name));
        break;
      }
    // size() counts bytes, not characters.
    if (name.size() > MAX_PERSONA_NAME_BYTES)
      report.error(fmt::format("persona name \"{}\" exceeds {} characters (got {})", name,
                               MAX_PERSONA_NAME_BYTES, name.size()));
    if (!std::all_of(name.begin(), name.end(), valid_name_char))
      report.error(fmt::format(
          "persona name \"{}\" contains invalid characters (allowed: [a-zA-Z0-9_-])", name));
  }
}

// The manifest as a generic JSON value, or nothing when it cannot be read.
std::optional<json> read_manifest_value(const fs::path& dir) {
  std::error_code ec;
  // Resolving the real directory first gives files::contained and files::read_text one fixed root.
  fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  auto path = files::contained(root, root / ".plugin" / "plugin.json");
  if (!path) return std::nullopt;
  auto text = files::read_text(*path, MAX_MANIFEST_BYTES, &root);
  if (!text) return std::nullopt;
  auto value = json_read::parse_document(*text, /*strict=*/false);
  // Any failure on the way yields nothing, and the manifest checks then add no issues.
  if (!value) return std::nullopt;
  return std::move(*value);
}

const json* trigger_member(const json& defaults) {
  auto it = defaults.find("triggers");
  // triggers wins when both keys are present; respond_to is looked at only when triggers is
  // absent.
  if (it == defaults.end()) it = defaults.find("respond_to");
  return it == defaults.end() ? nullptr : &*it;
}

void check_unknown_keys(const fs::path& dir, Report& report) {
  auto manifest = read_manifest_value(dir);
  if (!manifest || !manifest->is_object()) return;
  // One warning per unknown key; the value under it is not inspected.
  for (const auto& [key, value] : manifest->items())
    if (!known(kTopLevelKeys, key)) report.warning(fmt::format("plugin.json unknown key \"{}\"", key));
  auto defaults = manifest->find("defaults");
  if (defaults == manifest->end() || !defaults->is_object()) return;
  for (const auto& [key, value] : defaults->items())
    if (!known(kDefaultsKeys, key))
      report.warning(fmt::format("plugin.json defaults: unknown key \"{}\"", key));
  const json* triggers = trigger_member(*defaults);
  // A non-object trigger member is left to check_trigger_types, which reports it as an error.
  if (!triggers || !triggers->is_object()) return;
  for (const auto& [key, value] : triggers->items())
    if (!known(kTriggerKeys, key))
      report.warning(fmt::format("plugin.json defaults.triggers: unknown key \"{}\"", key));
}

void check_trigger_types(const fs::path& dir, Report& report) {
  auto manifest = read_manifest_value(dir);
  if (!manifest || !manifest->is_object()) return;
  auto defaults = manifest->find("defaults");
  if (defaults == manifest->end() || !defaults->is_object()) return;
  const json* triggers = trigger_member(*defaults);
  if (!triggers) return;
  // The label stays defaults.triggers even when the member came from respond_to.
  constexpr std::string_view label = "defaults.triggers";
  if (!triggers->is_object()) {
    report.error(fmt::format("{}: expected object, got {}", label, json_read::type_name(*triggers)));
    return;
  }
  if (auto m = triggers->find("mentions"); m != triggers->end() && !m->is_boolean())
    report.error(fmt::format("{}.mentions: expected bool, got {}", label, json_read::type_name(*m)));
  if (auto k = triggers->find("keywords"); k != triggers->end()) {
    if (k->is_array()) {
      // Each non-string keyword is reported with its index, e.g. ["a", 2] gives keywords[1].
      for (std::size_t i = 0; i < k->size(); ++i)
        if (!(*k)[i].is_string())
          report.error(fmt::format("{}.keywords[{}]: expected string, got {}", label, i,
                                   json_read::type_name((*k)[i])));
    } else {
      report.error(fmt::format("{}.keywords: expected array, got {}", label, json_read::type_name(*k)));
    }
  }
  if (auto a = triggers->find("all_messages"); a != triggers->end() && !a->is_boolean())
    report.error(
        fmt::format("{}.all_messages: expected bool, got {}", label, json_read::type_name(*a)));
}

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link to a directory is not a real
  // directory here; on error the status is not a directory either.
  return fs::is_directory(fs::symlink_status(path, ec));
}

// `path` relative to `dir` when it lies under it (compared lexically, one
// component at a time), else `path` itself.
fs::path relative_to(const fs::path& dir, const fs::path& path) {
  // Example: dir pack and path pack/skills/web give skills/web; dir other returns the path
  // unchanged.
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d) {
    // Empty components, such as the one a trailing separator in dir produces, match nothing and
    // are skipped.
    if (d->empty()) continue;
    if (p == path.end() || *d != *p) return path;
    ++p;
  }
  fs::path out;
  for (; p != path.end(); ++p) out /= *p;
  return out;
}

// The name a skill's SKILL.md declares in its front matter, when it is a
// string; nothing when anything on the way does not fit.
std::optional<std::string> declared_skill_name(const fs::path& root, const fs::path& folder) {
  // SKILL.md is read only through a path that files::contained accepts under root, and at most
  // MAX_PACK_FILE_BYTES of it.
  auto path = files::contained(root, folder / "SKILL.md");
  if (!path) return std::nullopt;
  auto text = files::read_text(*path, MAX_PACK_FILE_BYTES, &root);
  if (!text) return std::nullopt;
  auto split = persona::split_frontmatter(*text);
  // No front matter, or an empty block, means no declared name.
  if (!split || split->frontmatter.empty()) return std::nullopt;
  auto doc = yaml::parse(split->frontmatter);
  // A failed parse, an empty document or a root that is not a mapping all give nothing.
  if (!doc || !*doc || (*doc)->type != yaml::Node::Type::Mapping) return std::nullopt;
  std::optional<std::string> name;
  std::vector<std::string_view> seen;
  for (const auto& [key, value] : (*doc)->entries) {
    if (key->type != yaml::Node::Type::Scalar) continue;
    // A repeated scalar key makes the front matter ambiguous, so no name is returned even when
    // name was already seen.
    if (std::find(seen.begin(), seen.end(), key->value) != seen.end()) return std::nullopt;
    seen.push_back(key->value);
    if (key->value != "name") continue;
    const yaml::Node& v = *value;
    // Quoted or string-tagged scalars always count. A plain scalar counts only when it does not
    // read as null, bool, int or float, so name: 12 is rejected but name: "12" is kept.
    bool is_string = v.type == yaml::Node::Type::Scalar &&
                     (!v.plain || (!yaml::is_null(v) && !yaml::as_bool(v) && !yaml::is_int(v) &&
                                   !yaml::is_float(v)));
    if (is_string) name = v.value;
  }
  return name;
}

// The folder name a persona's skill entry points at: its last component
// once trailing "/" are removed ("tools/web/" names "web"); the entry as
// written when it has no such component.
std::string skill_folder_name(const std::string& entry) {
  // Example: "../" leaves last as "..", so the entry is returned as written; "" likewise.
  std::string_view stripped = entry;
  while (stripped.ends_with('/')) stripped.remove_suffix(1);
  std::string last;
  for (const auto& component : fs::path(stripped))
    if (!component.empty() && component != "." && component != "/") last = component.string();
  if (last.empty() || last == ".." || !text::is_valid_utf8(last)) return entry;
  return last;
}

void check_skills(const fs::path& dir, const LoadedPack& pack, Report& report) {
  std::vector<fs::path> folders;
  // add keeps first-seen order and drops exact path duplicates, so persona-referenced folders come
  // before the listed ones.
  auto add = [&](const fs::path& folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  };
  const fs::path skills = dir / "skills";
  std::error_code ec;
  for (const LoadedPersona& p : pack.personas) {
    for (const std::string& entry : p.skills) {
      fs::path candidate = skills / skill_folder_name(entry);
      // Unlike the listing below, is_directory follows links here; errors left in ec are ignored.
      if (fs::is_directory(candidate, ec)) add(candidate);
    }
  }
  if (fs::is_directory(skills, ec)) {
    std::vector<fs::path> entries;
    // The listing stops at the first error and keeps what it found so far.
    for (fs::directory_iterator it(skills, ec), end; !ec && it != end; it.increment(ec))
      if (is_real_directory(it->path())) entries.push_back(it->path());
    // Listing order is the platform's; sorting keeps reports reproducible.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) add(e);
  }
  if (folders.empty()) return;

  // declared_skill_name reads against this canonical root; if the root cannot be resolved, no
  // skill is checked.
  fs::path root = fs::canonical(dir, ec);
  if (ec) return;
  for (const fs::path& folder : folders) {
    std::string folder_name = folder.filename().string();
    // Folders whose names cannot be compared, such as ".." or non-UTF-8 names, are skipped.
    if (folder_name.empty() || folder_name == "." || folder_name == ".." ||
        !text::is_valid_utf8(folder_name))
      continue;
    auto declared = declared_skill_name(root, folder);
    // A missing or unreadable declared name gives no warning; only a readable name that differs
    // does.
    if (!declared || *declared == folder_name) continue;
    report.warning(fmt::format("skill {}: name \"{}\" differs from directory name \"{}\"",
                               relative_to(dir, folder).string(), *declared, folder_name));
  }
}

}  // namespace

bool ValidationReport::has_errors() const {
  return std::any_of(issues.begin(), issues.end(),
                     [](const auto& i) { return i.kind == ValidationIssue::Kind::Error; });
}
bool ValidationReport::has_warnings() const {
  return std::any_of(issues.begin(), issues.end(),
                     [](const auto& i) { return i.kind == ValidationIssue::Kind::Warning; });
}
// Free-function forms of the two report queries.
bool has_errors(const ValidationReport& report) { return report.has_errors(); }
bool has_warnings(const ValidationReport& report) { return report.has_warnings(); }

ValidationReport validate_pack(const fs::path& dir) {
  Report report;
  auto pack = load_pack(dir);
  // A load failure is the only issue reported, because the other checks need the loaded pack.
  if (!pack) {
    report.error(fmt::format("pack failed to load: {}", pack.error().message()));
    return report.take();
  }
  check_names(*pack, report);
  check_unknown_keys(dir, report);
  check_trigger_types(dir, report);
  check_skills(dir, *pack, report);
  return report.take();
}

}  // namespace tessary_pruv_persona
