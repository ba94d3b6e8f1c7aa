// The `users` group: profile look-ups by key or by name, the caller's own
// profile, presence reads and the caller's own presence.
#include "tessary_pruv_cli/commands/users.hpp"

#include <fmt/format.h>

#include <ostream>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/commands/versions.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/profile.hpp"

namespace tessary_pruv_cli::commands::users {

namespace {

using platform::json;
namespace builders = tessary_pruv_sdk::builders;

// Checked after every key is validated; the error text repeats this number, so both must change
// together.
inline constexpr std::size_t MAX_LOOKUP_PUBKEYS = 200;
// Cap on the relay's search results; the local matching below can only narrow them further.
inline constexpr std::uint32_t NAME_SEARCH_LIMIT = 100;
inline constexpr int KIND_PRESENCE_STATE = 40902;

// Folds only ASCII A–Z. Other bytes, including UTF-8 sequences, pass unchanged, so name matching
// ignores case only for ASCII letters.
std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Null when object is not a JSON object or lacks the key; the pointer is valid only while object
// lives.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Gives an empty string both when the member is missing and when it is not a string.
std::string text_member(const json& object, const char* name) {
  const json* value = member(object, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The parsed content of a kind-0 event, with `pubkey` set from the event
// when it is an object; none when the content is no text or no JSON.
std::optional<json> profile_value(const json& event) {
  const json* content = member(event, "content");
  if (content == nullptr || !content->is_string()) return std::nullopt;
  auto parsed = platform::parse(content->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  json value = std::move(*parsed);
  if (value.is_object()) {
    const json* pubkey = member(event, "pubkey");
    // The event's own pubkey overrides any pubkey inside the content; an absent or non-string key
    // becomes "".
    value["pubkey"] = pubkey != nullptr && pubkey->is_string() ? *pubkey : json("");
  }
  return value;
}

// member checks presence, not value, so a display_name holding null still wins over name. For
// example, {"display_name":null,"name":"a"} gives a display_name of null.
json compact_row(const json& profile) {
  json row = json::object();
  if (const json* v = member(profile, "display_name"))
    row["display_name"] = *v;
  else if (const json* n = member(profile, "name"))
    row["display_name"] = *n;
  else
    row["display_name"] = nullptr;
  const json* pubkey = member(profile, "pubkey");
  row["pubkey"] = pubkey != nullptr ? *pubkey : json(nullptr);
  return row;
}

void print_profiles(const std::vector<json>& profiles, OutputFormat format, Io io) {
  json out = json::array();
  // Both formats print as a single JSON array line, one entry per profile in answer order.
  for (const auto& p : profiles) out.push_back(format == OutputFormat::Compact ? compact_row(p) : p);
  io.out << platform::dump(out) << '\n';
}

// An answer that is not a JSON array reads as no events.
json array_or_empty(std::string_view body) {
  auto parsed = platform::parse(body);
  if (!parsed || !parsed->is_array()) return json::array();
  return std::move(*parsed);
}

CliResult<void> get_by_name(const TessaryPruvClient& client, const std::string& name, OutputFormat format,
                            Io io) {
  // Whitespace-only names are rejected, but the untrimmed name is what gets searched and matched,
  // so " bob" is sent as " bob".
  if (trim(name).empty()) return fail(CliError::user("--name cannot be empty"));
  json filter = {{"kinds", json::array({0})}, {"search", name}, {"limit", NAME_SEARCH_LIMIT}};
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  auto parsed = platform::parse(*body);
  if (!parsed) return fail(CliError::other(fmt::format("failed to parse response: {}", parsed.error())));
  // A non-array answer prints an empty list, while an unparseable answer is an error.
  if (!parsed->is_array()) {
    io.out << "[]\n";
    return {};
  }
  // The relay's search results are filtered again here: a profile is kept only if display_name or
  // name contains the name, ignoring ASCII case. Matches on other fields are dropped; for example,
  // "ann" still matches "Joanna".
  const std::string needle = lower_ascii(name);
  std::vector<json> selected;
  for (const auto& event : *parsed) {
    auto value = profile_value(event);
    if (!value) continue;
    bool hit = lower_ascii(text_member(*value, "display_name")).find(needle) != std::string::npos ||
               lower_ascii(text_member(*value, "name")).find(needle) != std::string::npos;
    if (hit) selected.push_back(std::move(*value));
  }
  print_profiles(selected, format, io);
  return {};
}

CliResult<void> cmd_get_users(const TessaryPruvClient& client, const UsersCmd::Get& cmd, OutputFormat format,
                              Io io) {
  if (cmd.name) {
    if (!cmd.pubkeys.empty()) return fail(CliError::user("--name and --pubkey are mutually exclusive"));
    return get_by_name(client, *cmd.name, format, io);
  }
  // Keys go out in lower case, the form the relay keeps them in.
  std::vector<std::string> keys;
  for (const auto& key : cmd.pubkeys) {
    // The first key that fails validation ends the command.
    auto lowered = validate::validate_hex64(key);
    if (!lowered) return fail(lowered.error());
    keys.push_back(std::move(*lowered));
  }
  // The cap is checked after validation, so an invalid key is reported first even when more than
  // 200 keys are given.
  if (keys.size() > MAX_LOOKUP_PUBKEYS) return fail(CliError::user("--pubkey: maximum 200 pubkeys"));
  // With no --pubkey, the caller's own profile is read.
  if (keys.empty()) keys.push_back(client.keys().public_key().to_hex());
  // The limit equals the key count, one profile per author; a key given twice counts twice.
  json filter = {{"kinds", json::array({0})}, {"authors", keys}, {"limit", keys.size()}};
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  std::vector<json> profiles;
  for (const auto& event : array_or_empty(*body))
    if (auto value = profile_value(event)) profiles.push_back(std::move(*value));
  print_profiles(profiles, format, io);
  return {};
}

CliResult<void> cmd_set_profile(const TessaryPruvClient& client, const UsersCmd::SetProfile& cmd, Io io) {
  if (!cmd.name && !cmd.avatar && !cmd.about && !cmd.nip05)
    return fail(CliError::user("at least one field required (--name, --avatar, --about, --nip05)"));
  const auto& me = client.keys().public_key();
  json filter = {{"kinds", json::array({0})}, {"authors", json::array({me.to_hex()})}, {"limit", 1}};
  // Finds the newest stored kind-0 event by the caller. The result is empty when none exists, and
  // the call fails if an event of another kind or author comes back.
  auto stored = fetch_current_version(client, filter, VersionOf{0, me, std::nullopt}, "failed to parse profile query");
  if (!stored) return fail(stored.error());
  // The given fields are merged into the stored profile: every field the
  // user did not give (name, website, banner, lud16, ...) is kept.
  json profile = json::object();
  // Stored content that is not a JSON object is discarded, and the merge starts from an empty
  // object.
  if (*stored)
    if (auto parsed = platform::parse((*stored)->content); parsed && parsed->is_object()) profile = std::move(*parsed);
  auto given = builders::build_profile(cmd.name, std::nullopt, cmd.avatar, cmd.about, cmd.nip05);
  if (!given) return fail(CliError::other(fmt::format("build_profile failed: {}", given.error().message())));
  auto fields = platform::parse(given->content);
  if (!fields || !fields->is_object()) return fail(CliError::other("build_profile failed: content is not an object"));
  // Given fields overwrite stored ones key by key.
  for (auto& [key, value] : fields->items()) profile[key] = value;
  // The built event keeps its kind and tags; only its content is replaced by the merged profile.
  nostr::UnsignedEvent event = std::move(*given);
  event.content = platform::dump(profile);
  // The replacement is signed with a created_at derived from the stored version's timestamp.
  return submit_replacement(client, std::move(event), *stored, io);
}

CliResult<void> cmd_get_presence(const TessaryPruvClient& client, const UsersCmd::Presence& cmd, Io io) {
  std::vector<std::string> keys;
  // Splits on commas and skips blank pieces, so "a, ,b," gives [a, b]. An empty string gives no
  // keys and sends a filter with empty authors and limit 0.
  std::string_view rest = cmd.pubkeys;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = trim(rest.substr(0, comma));
    if (!piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (auto& key : keys) {
    auto lowered = validate::validate_hex64(key);
    if (!lowered) return fail(lowered.error());
    key = std::move(*lowered);
  }
  json filter = {{"kinds", json::array({KIND_PRESENCE_STATE})}, {"authors", keys}, {"limit", keys.size()}};
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  json rows = json::array();
  for (const auto& event : array_or_empty(*body)) {
    const json* content = member(event, "content");
    const json* created = member(event, "created_at");
    // created_at is copied only when it is a non-negative integer; anything else reports 0.
    json updated_at = 0;
    if (created != nullptr && created->is_number_unsigned())
      updated_at = *created;
    else if (created != nullptr && created->is_number_integer() && created->get<std::int64_t>() >= 0)
      updated_at = *created;
    // The subject comes from the first p tag, else the event author.
    rows.push_back({{"pubkey", presence_subject(event)},
                    {"status", content != nullptr && content->is_string() ? *content : json("")},
                    {"updated_at", updated_at}});
  }
  io.out << platform::dump(rows) << '\n';
  return {};
}

CliResult<void> cmd_set_presence(const TessaryPruvClient& client, PresenceStatus status, Io io) {
  // Presence is published as an ephemeral event, not through submit_event.
  auto event = builders::build_presence_update(to_string(status));
  if (!event) return fail(validate::sdk_err(event.error()));
  auto signed_event = client.sign_event(std::move(*event));
  if (!signed_event) return fail(signed_event.error());
  auto answer = client.publish_ephemeral_event(*signed_event);
  if (!answer) return fail(answer.error());
  io.out << normalize_write_response(*answer) << '\n';
  return {};
}

}  // namespace

// The first tag of the form ["p", string, ...] wins; otherwise the event's pubkey is used, or ""
// when that is missing or not a string.
std::string presence_subject(const nlohmann::json& event) {
  if (const json* tags = member(event, "tags"); tags != nullptr && tags->is_array()) {
    for (const auto& tag : *tags)
      if (tag.is_array() && tag.size() >= 2 && tag[0] == "p" && tag[1].is_string()) return tag[1].get<std::string>();
  }
  return text_member(event, "pubkey");
}

// Each variant alternative is routed to its handler; SetPresence passes only its status.
CliResult<void> dispatch(UsersCmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io) {
  return std::visit(
      [&](auto& c) -> CliResult<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, UsersCmd::Get>) return cmd_get_users(client, c, format, io);
        if constexpr (std::is_same_v<T, UsersCmd::SetProfile>) return cmd_set_profile(client, c, io);
        if constexpr (std::is_same_v<T, UsersCmd::Presence>) return cmd_get_presence(client, c, io);
        if constexpr (std::is_same_v<T, UsersCmd::SetPresence>) return cmd_set_presence(client, c.status, io);
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::users
