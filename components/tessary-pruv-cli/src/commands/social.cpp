// The `social` group: text notes, contact lists, NIP-51/NIP-65 lists and
// the reads that go with them. Reads print the relay's answer unchanged.
#include "tessary_pruv_cli/commands/social.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/commands/versions.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/profile.hpp"

namespace tessary_pruv_cli::commands::social {

namespace {

using platform::json;
namespace builders = tessary_pruv_sdk::builders;

// A notes query without a limit asks for 50 notes.
inline constexpr std::uint32_t DEFAULT_NOTES_LIMIT = 50;
// A larger requested limit is cut down to 100.
inline constexpr std::uint32_t MAX_NOTES_LIMIT = 100;
// List reads ask for up to 10 events.
inline constexpr std::uint32_t LIST_QUERY_LIMIT = 10;

// Kinds 30000 and 30003 are the lists addressed by a d tag; the other supported list kinds are
// not.
bool is_set_kind(std::uint32_t kind) { return kind == 30000 || kind == 30003; }

// The relay body is printed exactly as received, followed by a newline.
CliResult<void> query_and_print(const TessaryPruvClient& client, const json& filter, Io io) {
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  io.out << *body << '\n';
  return {};
}

// The caller's stored version of a replaceable list, which the new one must
// supersede.
CliResult<std::optional<nostr::Event>> stored_list(const TessaryPruvClient& client, std::uint16_t kind,
                                                   const std::optional<std::string>& d) {
  const auto& me = client.keys().public_key();
  // A single event of this kind by the caller; the d filter is added only for lists addressed by
  // d.
  json filter = {{"kinds", json::array({kind})}, {"authors", json::array({me.to_hex()})}, {"limit", 1}};
  if (d) filter["#d"] = json::array({*d});
  return fetch_current_version(client, filter, VersionOf{kind, me, d}, "failed to parse relay response");
}

// An optional text member of a contact object: absent or null is none.
std::expected<std::optional<std::string>, std::string> optional_text(const json& value, const char* name) {
  // Null means no value; an absent member never reaches here, since the callers skip it.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string or null", name));
  return value.get<std::string>();
}

// Two forms are accepted: an array of exactly three values [pubkey, relay_url, petname] whose last
// two may be null, or an object with a required pubkey and optional relay_url and petname, so
// ["abc", null, "bob"] gives pubkey abc, no relay and petname bob. The pubkey is only type-checked
// here.
std::expected<builders::ContactEntry, std::string> read_contact(const json& element) {
  builders::ContactEntry entry;
  if (element.is_array()) {
    if (element.size() != 3) return std::unexpected(fmt::format("expected an array of 3 values, got {}", element.size()));
    if (!element[0].is_string()) return std::unexpected("invalid type for `pubkey`: expected a string");
    entry.pubkey = element[0].get<std::string>();
    auto relay = optional_text(element[1], "relay_url");
    if (!relay) return std::unexpected(relay.error());
    auto petname = optional_text(element[2], "petname");
    if (!petname) return std::unexpected(petname.error());
    entry.relay_url = std::move(*relay);
    entry.petname = std::move(*petname);
    return entry;
  }
  if (!element.is_object()) return std::unexpected("invalid type: expected a contact object");
  auto pubkey = element.find("pubkey");
  if (pubkey == element.end()) return std::unexpected("missing field `pubkey`");
  if (!pubkey->is_string()) return std::unexpected("invalid type for `pubkey`: expected a string");
  entry.pubkey = pubkey->get<std::string>();
  // Each name is paired with the member it fills; a missing key leaves that member empty and other
  // keys are ignored.
  for (auto [name, field] : {std::pair{"relay_url", &entry.relay_url}, std::pair{"petname", &entry.petname}}) {
    auto it = element.find(name);
    if (it == element.end()) continue;
    auto value = optional_text(*it, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return entry;
}

// Strict parsing, stopping at the first bad contact with its zero-based index, as in "invalid
// contacts JSON: contact 2: missing field `pubkey`".
CliResult<std::vector<builders::ContactEntry>> parse_contacts_json(std::string_view text) {
  auto invalid = [](const std::string& why) {
    return fail(CliError::user(fmt::format("invalid contacts JSON: {}", why)));
  };
  auto parsed = platform::parse_strict(text);
  if (!parsed) return invalid(parsed.error());
  if (!parsed->is_array()) return invalid("invalid type: expected a JSON array of contacts");
  std::vector<builders::ContactEntry> entries;
  entries.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto entry = read_contact((*parsed)[i]);
    if (!entry) return invalid(fmt::format("contact {}: {}", i, entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

CliResult<void> cmd_publish(const TessaryPruvClient& client, const SocialCmd::PublishNote& cmd, Io io) {
  std::optional<nostr::EventId> reply;
  if (cmd.reply_to) {
    // The reply id is checked as 64 hex, then parsed; either failure is returned as is.
    if (auto ok = validate::validate_hex64(*cmd.reply_to); !ok) return fail(ok.error());
    auto id = validate::parse_event_id(*cmd.reply_to);
    if (!id) return fail(id.error());
    reply = *id;
  }
  auto event = builders::build_note(cmd.content, reply);
  if (!event) return fail(CliError::other(fmt::format("build error: {}", event.error().message())));
  return submit_and_print(client, std::move(*event), io);
}

CliResult<void> cmd_set_contact_list(const TessaryPruvClient& client, const SocialCmd::SetContactList& cmd,
                                     Io io) {
  auto entries = parse_contacts_json(cmd.contacts);
  if (!entries) return fail(entries.error());
  // The event is built before the stored list is fetched, so a build error needs no relay query.
  auto event = builders::build_contact_list(*entries);
  if (!event) return fail(CliError::other(fmt::format("build error: {}", event.error().message())));
  auto stored = stored_list(client, builders::KIND_CONTACT_LIST, std::nullopt);
  if (!stored) return fail(stored.error());
  return submit_replacement(client, std::move(*event), *stored, io);
}

CliResult<void> cmd_get_user_notes(const TessaryPruvClient& client, const SocialCmd::GetUserNotes& cmd, Io io) {
  // Keys and ids go out in lower case, the form the relay keeps.
  auto pubkey = validate::validate_hex64(cmd.pubkey);
  if (!pubkey) return fail(pubkey.error());
  std::optional<std::string> before_id;
  if (cmd.before_id) {
    auto checked = validate::validate_hex64(*cmd.before_id);
    if (!checked) return fail(checked.error());
    before_id = std::move(*checked);
  }
  // The given limit is capped, so 500 becomes 100 and no limit becomes 50; zero is passed on
  // unchanged.
  std::uint32_t limit = cmd.limit ? std::min(*cmd.limit, MAX_NOTES_LIMIT) : DEFAULT_NOTES_LIMIT;
  json filter = {{"kinds", json::array({1})}, {"authors", json::array({*pubkey})}, {"limit", limit}};
  // `until` takes the timestamp bound, and `before_id` is sent as an extra filter member when
  // given.
  if (cmd.before) filter["until"] = *cmd.before;
  if (before_id) filter["before_id"] = *before_id;
  return query_and_print(client, filter, io);
}

CliResult<void> cmd_set_list(const TessaryPruvClient& client, const SocialCmd::SetList& cmd, Io io) {
  // On failure `ok` already holds the error result, so it is returned directly.
  if (auto ok = validate_social_list_kind(cmd.kind); !ok) return ok;
  auto tags = parse_tags_json(cmd.tags);
  if (!tags) return fail(tags.error());
  // Only the tag name is checked, so a d tag without a value also passes.
  if (is_set_kind(cmd.kind) && !has_d_tag(*tags))
    return fail(CliError::user(fmt::format("kind {} is parameterized replaceable and requires a d tag", cmd.kind)));
  nostr::UnsignedEvent event;
  event.kind = cmd.kind;
  event.tags = std::move(*tags);
  event.content = cmd.content;
  // The list is published exactly as given, a `p` tag naming the caller
  // included (a bookmark or follow set may well hold one's own key).
  event.allow_self_tag = true;
  std::optional<std::string> d;
  // The d value comes from the first d tag; a ["d"] without a value gives an empty string, which
  // is still used as the d filter.
  if (is_set_kind(cmd.kind))
    for (const auto& tag : event.tags)
      if (tag.name() == "d") {
        d = tag.value() ? std::string(*tag.value()) : std::string();
        break;
      }
  // The stored version is looked up by kind, and by d for the set kinds, so the new list
  // supersedes it.
  auto stored = stored_list(client, cmd.kind, d);
  if (!stored) return fail(stored.error());
  return submit_replacement(client, std::move(event), *stored, io);
}

CliResult<void> cmd_get_list(const TessaryPruvClient& client, const SocialCmd::GetList& cmd, Io io) {
  auto pubkey = validate::validate_hex64(cmd.pubkey);
  if (!pubkey) return fail(pubkey.error());
  if (auto ok = validate_social_list_kind(cmd.kind); !ok) return ok;
  // A d filter only makes sense for the two set kinds, so giving one for any other kind is a user
  // error.
  if (cmd.d_tag && !is_set_kind(cmd.kind))
    return fail(CliError::user(fmt::format("kind {} is not parameterized; omit --d-tag", cmd.kind)));
  json filter = {{"kinds", json::array({cmd.kind})}, {"authors", json::array({*pubkey})}, {"limit", LIST_QUERY_LIMIT}};
  if (cmd.d_tag) filter["#d"] = json::array({*cmd.d_tag});
  return query_and_print(client, filter, io);
}

}  // namespace

// Two passes: every element is type-checked first, so a type error anywhere is reported before an
// empty tag; [[], [1]] reports "tag 1 element 0", while [[]] reports "invalid tag []: Empty tag".
CliResult<std::vector<nostr::Tag>> parse_tags_json(std::string_view text) {
  auto invalid = [](const std::string& why) { return fail(CliError::user(fmt::format("invalid tags JSON: {}", why))); };
  auto parsed = platform::parse_strict(text);
  if (!parsed) return invalid(parsed.error());
  if (!parsed->is_array()) return invalid("invalid type: expected an array of tags");
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const json& tag = (*parsed)[i];
    if (!tag.is_array()) return invalid(fmt::format("tag {}: invalid type: expected an array of strings", i));
    for (std::size_t k = 0; k < tag.size(); ++k)
      if (!tag[k].is_string())
        return invalid(fmt::format("tag {} element {}: invalid type: expected a string", i, k));
  }
  std::vector<nostr::Tag> tags;
  tags.reserve(parsed->size());
  for (const auto& tag : *parsed) {
    if (tag.empty()) return fail(CliError::user(fmt::format("invalid tag {}: {}", platform::dump(tag), "Empty tag")));
    tags.emplace_back(tag.get<std::vector<std::string>>());
  }
  return tags;
}

CliResult<void> validate_social_list_kind(std::uint32_t kind) {
  // Accepts 10000 to 10003, 30000 and 30003 only.
  if ((kind >= 10000 && kind <= 10003) || kind == 30000 || kind == 30003) return {};
  return fail(CliError::user(fmt::format(
      "unsupported social list kind {}; supported kinds: 10000, 10001, 10002, 10003, 30000, 30003", kind)));
}

// Any tag named d counts, whether or not it has a value.
bool has_d_tag(const std::vector<nostr::Tag>& tags) {
  return std::any_of(tags.begin(), tags.end(), [](const nostr::Tag& t) { return t.name() == "d"; });
}

CliResult<void> dispatch(SocialCmd cmd, const TessaryPruvClient& client, Io io) {
  using S = SocialCmd;
  // Each alternative matches one `if constexpr` branch; event and contact-list reads are handled
  // inline here.
  return std::visit(
      [&](auto& c) -> CliResult<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, S::PublishNote>) return cmd_publish(client, c, io);
        if constexpr (std::is_same_v<T, S::SetContactList>) return cmd_set_contact_list(client, c, io);
        if constexpr (std::is_same_v<T, S::GetEvent>) {
          auto id = validate::validate_hex64(c.event);
          if (!id) return fail(id.error());
          return query_and_print(client, json{{"ids", json::array({*id})}}, io);
        }
        if constexpr (std::is_same_v<T, S::GetUserNotes>) return cmd_get_user_notes(client, c, io);
        if constexpr (std::is_same_v<T, S::GetContactList>) {
          auto pubkey = validate::validate_hex64(c.pubkey);
          if (!pubkey) return fail(pubkey.error());
          // Contact lists are kind 3, and only one is asked for.
          return query_and_print(client, json{{"kinds", json::array({3})}, {"authors", json::array({*pubkey})}, {"limit", 1}}, io);
        }
        if constexpr (std::is_same_v<T, S::SetList>) return cmd_set_list(client, c, io);
        if constexpr (std::is_same_v<T, S::GetList>) return cmd_get_list(client, c, io);
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::social
