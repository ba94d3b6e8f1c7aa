// The desktop application's channel-templates store: where it lies, and a
// strict reader of its records. The client never writes the file.
#include "tessary_pruv_cli/commands/channel_templates.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_cli::commands::channel_templates {
namespace {

using platform::json;

// A reading failure: the text goes after "failed to parse {path}: ".
struct ShapeError {
  // Carries no record or path; callers such as read_record and parse_templates add that context
  // around it.
  std::string text;
};
template <class T>
using Shaped = std::expected<T, ShapeError>;

std::unexpected<ShapeError> shape_fail(std::string text) { return std::unexpected(ShapeError{std::move(text)}); }

// Describes a value for error messages. For example, 5 gives "number 5", true gives "boolean
// `true`", and any array gives "sequence".
std::string type_word(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case json::value_t::string: return fmt::format("string {}", validate::quoted(value.get_ref<const std::string&>()));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return fmt::format("number {}", value.dump());
  }
}

// One field of a record: its key, whether it may be absent, and how to read
// its value into the record.
template <class R>
struct Field {
  const char* key;
  bool required;
  // On failure the record may be partly filled, but read_record then discards it.
  Shaped<void> (*read)(const json& value, R& record);
};

// Rejects every non-string, including null. `key` is used only in the message.
Shaped<void> want_string(const json& value, const char* key, std::string& out) {
  if (!value.is_string())
    return shape_fail(fmt::format("invalid type: {}, expected a string for `{}`", type_word(value), key));
  out = value.get<std::string>();
  return {};
}

// Null clears the optional, so a null value reads the same as a missing one; other non-strings
// fail.
Shaped<void> want_optional_string(const json& value, const char* key, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto ok = want_string(value, key, text); !ok) return ok;
  out = std::move(text);
  return {};
}

// Reads a record written as an object (unknown keys ignored) or as an array
// of its field values in declaration order.
template <class R, std::size_t N>
Shaped<R> read_record(const json& value, const char* record_name, const Field<R> (&fields)[N]) {
  // Fields the input leaves out keep whatever `R{}` gives them.
  R record{};
  auto within = [&](ShapeError e) { return shape_fail(fmt::format("{} in {}", e.text, record_name)); };
  if (value.is_object()) {
    // Object form: fields are checked in table order, so the error reported is the first failing
    // field in the table, not the first in the file. Keys not in the table are ignored.
    for (const auto& field : fields) {
      auto it = value.find(field.key);
      if (it == value.end()) {
        if (field.required) return within({fmt::format("missing field `{}`", field.key)});
        continue;
      }
      if (auto ok = field.read(*it, record); !ok) return within(ok.error());
    }
    return record;
  }
  if (value.is_array()) {
    // Array form is positional. An array longer than the table is rejected; a shorter one passes
    // only if every missing trailing field is optional. With RECORD_FIELDS (6 fields), ["x"] is
    // accepted, but [] fails with "invalid length 0, expected ChannelTemplateRecord with 6
    // elements".
    if (value.size() > N)
      return shape_fail(fmt::format("invalid length {}, expected {} with at most {} elements", value.size(),
                                    record_name, N));
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= value.size()) {
        if (fields[i].required)
          return shape_fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                        record_name, N));
        continue;
      }
      if (auto ok = fields[i].read(value[i], record); !ok) return within(ok.error());
    }
    return record;
  }
  // A scalar or null fails here, with no "in" suffix.
  return shape_fail(fmt::format("invalid type: {}, expected {}", type_word(value), record_name));
}

// An array of single-key entries (persona or team entries), kept as texts.
Shaped<void> read_entries(const json& value, const char* key, const char* entry_name, const char* entry_key,
                          std::vector<std::string>& out) {
  // `out` is cleared first, so a value replaces the list rather than adding to it.
  if (!value.is_array())
    return shape_fail(fmt::format("invalid type: {}, expected a sequence of {} for `{}`", type_word(value),
                                  entry_name, key));
  out.clear();
  struct Entry {
    std::string id;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json& element = value[i];
    // Each element may be an object holding `entry_key` (other keys ignored) or a one-element
    // array. {"personaId":"p1"} and ["p1"] both give "p1".
    Shaped<Entry> entry = [&]() -> Shaped<Entry> {
      auto within = [&](std::string text) { return shape_fail(fmt::format("{} in {}", text, entry_name)); };
      Entry e;
      if (element.is_object()) {
        auto it = element.find(entry_key);
        if (it == element.end()) return within(fmt::format("missing field `{}`", entry_key));
        if (auto ok = want_string(*it, entry_key, e.id); !ok) return within(ok.error().text);
        return e;
      }
      if (element.is_array()) {
        if (element.size() != 1)
          return shape_fail(
              fmt::format("invalid length {}, expected {} with 1 element", element.size(), entry_name));
        if (auto ok = want_string(element[0], entry_key, e.id); !ok) return within(ok.error().text);
        return e;
      }
      return shape_fail(fmt::format("invalid type: {}, expected {}", type_word(element), entry_name));
    }();
    // The message gains the index and field. For example, a bad third team ends with "(element 2
    // of `teams`)".
    if (!entry) return shape_fail(fmt::format("{} (element {} of `{}`)", entry.error().text, i, key));
    // Duplicates are kept here; removing them is left to the caller.
    out.push_back(std::move(entry->id));
  }
  return {};
}

// Both roster fields are optional, so an empty object or empty array gives an empty roster. In
// array form the order is [personas, teams].
const Field<TemplateAgentRoster> ROSTER_FIELDS[] = {
    {"personas", false,
     [](const json& v, TemplateAgentRoster& r) {
       return read_entries(v, "personas", "TemplateAgentEntry", "personaId", r.personas);
     }},
    {"teams", false,
     [](const json& v, TemplateAgentRoster& r) {
       return read_entries(v, "teams", "TemplateTeamEntry", "teamId", r.teams);
     }},
};

// Only `name` is required. The table order is also the position order for the array form.
const Field<ChannelTemplateRecord> RECORD_FIELDS[] = {
    {"name", true, [](const json& v, ChannelTemplateRecord& r) { return want_string(v, "name", r.name); }},
    {"description", false,
     [](const json& v, ChannelTemplateRecord& r) { return want_optional_string(v, "description", r.description); }},
    {"channel_type", false,
     [](const json& v, ChannelTemplateRecord& r) { return want_string(v, "channel_type", r.channel_type); }},
    {"visibility", false,
     [](const json& v, ChannelTemplateRecord& r) { return want_string(v, "visibility", r.visibility); }},
    {"canvas_template", false,
     [](const json& v, ChannelTemplateRecord& r) {
       return want_optional_string(v, "canvas_template", r.canvas_template);
     }},
    {"agents", false,
     [](const json& v, ChannelTemplateRecord& r) -> Shaped<void> {
       // A roster error gets "in TemplateAgentRoster" here, and then read_record adds "in
       // ChannelTemplateRecord" around it.
       auto roster = read_record(v, "TemplateAgentRoster", ROSTER_FIELDS);
       if (!roster) return std::unexpected(roster.error());
       r.agents = std::move(*roster);
       return {};
     }},
};

// Only A–Z are folded, so non-ASCII names must match byte for byte.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A variable that is set but empty is treated as unset.
std::optional<std::string> non_empty(const platform::Environment& env, const char* name) {
  auto value = env.get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// HOME takes priority; the password database is used only when HOME is unset or empty.
std::optional<std::filesystem::path> home_directory(const platform::Environment& env) {
  if (auto home = non_empty(env, "HOME")) return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit, so 16384 bytes is used instead.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // Any lookup failure or empty home directory yields nullopt, and the reason is dropped.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> app_data_directory(const platform::Environment& env) {
#ifdef __APPLE__
  auto home = home_directory(env);
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
#else
  // A relative XDG_DATA_HOME is ignored, and the code falls back to ~/.local/share.
  if (auto xdg = non_empty(env, "XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
    return std::filesystem::path(*xdg);
  auto home = home_directory(env);
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
#endif
}

// The whole file as UTF-8 text, bounded; the error is the system's text.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failing.
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(saved)));
    }
    if (n == 0) break;
    // The size is checked before appending, so the buffer never exceeds the cap; a file of exactly
    // MAX_TEMPLATES_FILE_BYTES is still accepted.
    if (text.size() + static_cast<std::size_t>(n) > MAX_TEMPLATES_FILE_BYTES) {
      ::close(fd);
      return std::unexpected(fmt::format("file is larger than {} bytes", MAX_TEMPLATES_FILE_BYTES));
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // UTF-8 is checked only after the whole file has been read.
  if (!validate::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::string default_channel_type() { return "stream"; }
std::string default_visibility() { return "open"; }

// The top level must be an array. A single bad record fails the whole parse, with its index added,
// for example "(template 3)".
CliResult<std::vector<ChannelTemplateRecord>> parse_templates(std::string_view text) {
  // The parse is bounded by the same byte cap used when reading the file.
  auto document = platform::parse_strict(text, {MAX_TEMPLATES_FILE_BYTES, 64});
  if (!document) return fail(CliError::other(document.error()));
  if (!document->is_array())
    return fail(CliError::other(
        fmt::format("invalid type: {}, expected a sequence of ChannelTemplateRecord", type_word(*document))));
  std::vector<ChannelTemplateRecord> records;
  records.reserve(document->size());
  for (std::size_t i = 0; i < document->size(); ++i) {
    auto record = read_record((*document)[i], "ChannelTemplateRecord", RECORD_FIELDS);
    if (!record) return fail(CliError::other(fmt::format("{} (template {})", record.error().text, i)));
    records.push_back(std::move(*record));
  }
  return records;
}

CliResult<std::filesystem::path> resolve_templates_path(const std::optional<std::string>& override_path,
                                                        const platform::Environment& env) {
  // An override path is used exactly as given, with no check or expansion.
  if (override_path) return std::filesystem::path(*override_path);
  auto base = app_data_directory(env);
  if (!base) return fail(CliError::other("could not resolve platform app-data directory"));
  return *base / DESKTOP_APP_FOLDER / TEMPLATES_FOLDER / TEMPLATES_FILE;
}

CliResult<std::vector<ChannelTemplateRecord>> load_templates(const std::filesystem::path& path) {
  const std::string shown = path.string();
  struct stat info {};
  // Any stat failure, not only a missing file, is reported as not found with a hint. If the file
  // changes between stat and read, that surfaces as a read error.
  if (::stat(path.c_str(), &info) != 0)
    return fail(CliError::not_found(fmt::format(
        "no channel templates store found at {} (create a template in Tessary-Pruv Desktop first, or pass "
        "--templates-file)",
        shown)));
  auto text = read_text(path);
  if (!text) return fail(CliError::other(fmt::format("failed to read {}: {}", shown, text.error())));
  auto records = parse_templates(*text);
  // The message is prefixed "failed to parse {path}: ", which is the prefix ShapeError texts are
  // written to follow.
  if (!records) return fail(CliError::other(fmt::format("failed to parse {}: {}", shown, records.error().message())));
  return records;
}

// Names are matched ignoring ASCII case, and the first match in file order wins.
CliResult<ChannelTemplateRecord> find_template(const std::filesystem::path& path, std::string_view name) {
  auto records = load_templates(path);
  if (!records) return fail(records.error());
  const std::string wanted = lower_ascii(name);
  for (auto& record : *records)
    if (lower_ascii(record.name) == wanted) return std::move(record);

  // The list of names comes from a fresh read, as the error reports the
  // store as it is now.
  auto again = load_templates(path);
  // If the second read fails, its error replaces the not-found message.
  if (!again) return fail(again.error());
  std::string available;
  for (const auto& record : *again) {
    if (!available.empty()) available += ", ";
    available += record.name;
  }
  if (available.empty()) available = "<none>";
  return fail(CliError::not_found(fmt::format("no channel template named '{}' (available: {})", name, available)));
}

}  // namespace tessary_pruv_cli::commands::channel_templates
