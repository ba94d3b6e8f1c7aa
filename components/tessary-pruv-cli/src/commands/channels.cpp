/*
 * Implements the `channels` command group: dispatch visits the parsed ChannelsCmd variant and
 * sends each alternative to one handler. Read commands build relay filters over kind 39000
 * metadata and kind 39002 member lists, run them through the client's query calls and print JSON
 * to io.out. ChannelSummary, extract_channel_metadata and has_marker_tag turn raw event JSON into
 * output rows. Write commands check their arguments first, then pass an SDK-built or hand-made
 * unsigned event to submit_built or sign_and_submit. The add-policy command also reads the
 * injected Environment, so a caller can supply variables other than the process ones.
 */
#include "tessary_pruv_cli/commands/channels.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "nostr/hex.hpp"
#include "nostr/util.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/channel_templates.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/channel.hpp"

namespace tessary_pruv_cli::commands::channels {

using platform::json;
using platform::ordered_json;
using tessary_pruv_sdk::builders::BuildResult;
using tessary_pruv_sdk::Uuid;
namespace builders = tessary_pruv_sdk::builders;
namespace sdk_channel = tessary_pruv_sdk::channel;

namespace {

// Both kinds are only ever used in `kinds` filters; the channel id travels in the `d` tag, which
// is why reads filter on `#d`.
constexpr std::uint16_t KIND_CHANNEL_METADATA = 39000;
constexpr std::uint16_t KIND_CHANNEL_MEMBERS = 39002;
// Accepted values for set-add-policy, matched exactly and case-sensitively before any deployment
// restriction is applied.
constexpr std::array<std::string_view, 3> kAddPolicies = {"anyone", "owner_only", "nobody"};

// Merges several lambdas into one callable so std::visit can pick the overload that matches the
// active alternative.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// Strips the six ASCII whitespace characters from both ends. For example "  ab \n" becomes "ab",
// and an all-whitespace or empty input gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string ascii_lower(std::string_view s) { return nostr::ascii_lower(s); }

// The parsed body when it is a JSON array; an empty array otherwise.
json array_or_empty(const std::string& body) {
  // A parse failure and a non-array body both produce an empty result rather than an error, so
  // callers print their "nothing found" form.
  auto parsed = platform::parse(body);
  if (parsed && parsed->is_array()) return std::move(*parsed);
  return json::array();
}

// Channel-only requests: topic, purpose, join, leave, archive, unarchive,
// delete.
template <class Build>
CliResult<void> write_for_channel(const TessaryPruvClient& client, std::string_view channel,
                                  std::string_view builder, Build build, Io io) {
  // The channel text is parsed before `build` is called, so a bad id fails without building
  // anything; `builder` is only the label handed to submit_built.
  auto uuid = validate::read_uuid(channel);
  if (!uuid) return fail(uuid.error());
  return submit_built(client, build(*uuid), builder, io);
}

// Visibility markers count only as one-element tags.
bool has_marker_tag(const json& event, std::string_view marker) {
  // Only a tag of exactly one string element counts: ["public"] matches "public", but
  // ["public","x"] and [1] do not.
  if (!event.is_object()) return false;
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return false;
  return std::any_of(tags->begin(), tags->end(), [&](const json& tag) {
    return tag.is_array() && tag.size() == 1 && tag[0].is_string() &&
           tag[0].get_ref<const std::string&>() == marker;
  });
}

CliResult<void> cmd_get_channel(const TessaryPruvClient& client, std::string_view channel, Io io) {
  auto id = validate::validate_uuid(channel);
  if (!id) return fail(id.error());
  // A single metadata event is asked for by its `d` tag; the id is the checked form returned by
  // validate_uuid.
  json filter = {{"#d", json::array({*id})}, {"kinds", json::array({KIND_CHANNEL_METADATA})}, {"limit", 1}};
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  json events = array_or_empty(*body);
  // No stored metadata prints the JSON literal null and still succeeds.
  if (events.empty()) {
    io.out << "null\n";
    return {};
  }
  const json& event = events[0];
  json meta = extract_channel_metadata(event);
  auto pubkey = event.find("pubkey");  // end() for anything but an object
  // The author key is added next to the tag-derived fields; a missing or non-string pubkey becomes
  // an empty string, so the key is always present.
  meta["pubkey"] = pubkey != event.end() && pubkey->is_string() ? pubkey->get<std::string>() : std::string();
  io.out << platform::dump(meta) << '\n';
  return {};
}

CliResult<void> cmd_channel_members(const TessaryPruvClient& client, std::string_view channel, Io io) {
  auto id = validate::validate_uuid(channel);
  if (!id) return fail(id.error());
  json filter = {{"#d", json::array({*id})}, {"kinds", json::array({KIND_CHANNEL_MEMBERS})}, {"limit", 1}};
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  json lists = array_or_empty(*body);
  // With no member list the output is an empty array; otherwise it holds the `p` tags of the first
  // list returned.
  io.out << (lists.empty() ? std::string("[]") : platform::dump(extract_p_tags(lists[0]))) << '\n';
  return {};
}

}  // namespace

// ---- summaries and checks -----------------------------------------------------

std::optional<ChannelSummary> ChannelSummary::from_event(const json& event) {
  // A summary needs both a `d` and a `name` tag; anything that is not an object with a tags array
  // is rejected outright.
  if (!event.is_object()) return std::nullopt;
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return std::nullopt;
  std::optional<std::string> channel_id, name;
  ChannelSummary row;
  for (const auto& tag : *tags) {
    if (!tag.is_array() || tag.empty()) continue;
    // A non-string tag name is treated as "" and so matches no branch below.
    std::string_view tag_name = tag[0].is_string() ? std::string_view(tag[0].get_ref<const std::string&>()) : "";
    std::optional<std::string> value;
    // A tag with a name but no string second element yields an empty value, which still
    // overwrites: a later ["d"] clears an earlier channel id.
    if (tag.size() >= 2 && tag[1].is_string()) value = tag[1].get<std::string>();
    // Repeated tags overwrite earlier ones, so the last occurrence of each name wins.
    if (tag_name == "d") channel_id = value;
    else if (tag_name == "name") name = value;
    else if (tag_name == "t") row.channel_type = value;
    else if (tag_name == "about") row.about = value;
    else if (tag_name == "topic") row.topic = value;
    else if (tag_name == "purpose") row.purpose = value;
    else if (tag_name == "public" || tag_name == "private") row.visibility = std::string(tag_name);
    else if (tag_name == "archived") row.archived = value == "true";
  }
  if (!channel_id || !name) return std::nullopt;
  row.channel_id = std::move(*channel_id);
  row.name = std::move(*name);
  return row;
}

ordered_json ChannelSummary::to_json() const {
  // Missing optional fields are written as JSON null rather than left out, so every row carries
  // the same keys in the order set below.
  auto opt = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json out = ordered_json::object();
  out["channel_id"] = channel_id;
  out["name"] = name;
  out["channel_type"] = opt(channel_type);
  out["visibility"] = opt(visibility);
  out["archived"] = archived;
  out["about"] = opt(about);
  out["topic"] = opt(topic);
  out["purpose"] = opt(purpose);
  return out;
}

json extract_channel_metadata(const json& event) {
  json out = json::object();
  out["channel_id"] = extract_d_tag(event);
  out["name"] = extract_tag_value(event, "name");
  out["description"] = extract_tag_value(event, "about");
  // created_at defaults to 0 and is copied only when it is a non-negative integer; negatives,
  // floats and strings all give 0.
  json created_at = 0;
  if (event.is_object())
    if (auto it = event.find("created_at"); it != event.end()) {
      if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))
        created_at = *it;
    }
  out["created_at"] = std::move(created_at);
  return out;
}

// The query must already be lowercased by the caller; only `name` is lowered here. An empty query
// matches every name in substring mode, but in exact mode it matches only an empty name.
bool name_matches(std::string_view name, std::string_view lowered_query, bool exact) {
  std::string lowered = ascii_lower(name);
  if (exact) return lowered == lowered_query;
  return lowered_query.empty() || lowered.find(lowered_query) != std::string::npos;
}

CliResult<std::int32_t> validate_ttl_seconds(std::int64_t ttl) {
  // Accepted range is 1..MAX_TTL_SECONDS inclusive; the narrowing cast below runs only after both
  // bounds are checked.
  if (ttl < 1) return fail(CliError::user(fmt::format("--ttl must be a positive number of seconds (got: {})", ttl)));
  if (ttl > MAX_TTL_SECONDS)
    return fail(CliError::user(fmt::format("--ttl is too large (max {} seconds)", MAX_TTL_SECONDS)));
  return static_cast<std::int32_t>(ttl);
}

// ---- reads ----------------------------------------------------------------------

CliResult<void> cmd_list_channels(const TessaryPruvClient& client, std::optional<ChannelVisibility> visibility,
                                  bool member, std::optional<std::uint32_t> limit, OutputFormat format, Io io) {
  // The same cap is passed to both page walks below: the member-list lookup and the metadata
  // listing.
  const std::uint32_t max = limit.value_or(DEFAULT_LIST_LIMIT);
  json filter = {{"kinds", json::array({KIND_CHANNEL_METADATA})}};
  if (member) {
    // Member mode first collects the ids of channels whose member lists tag the caller's hex key,
    // then narrows the metadata walk to those ids.
    const std::string me = client.keys().public_key().to_hex();
    // Only the channel ids are kept from the member lists, page by page.
    json ids = json::array();
    auto lists = client.for_each_query_page(
        {{"#p", json::array({me})}, {"kinds", json::array({KIND_CHANNEL_MEMBERS})}}, max,
        [&](std::vector<json>& page) -> CliResult<void> {
          for (const auto& list : page)
            if (std::string id = extract_d_tag(list); !id.empty()) ids.push_back(std::move(id));
          return {};
        });
    if (!lists) return fail(lists.error());
    // Being in no channel prints an empty array without running the metadata query at all.
    if (ids.empty()) {
      io.out << "[]\n";
      return {};
    }
    filter["#d"] = std::move(ids);
  }
  // The answer keeps the relay's order, so each page is written as it
  // arrives: the text is the compact array of every row, and only one page
  // is held at a time. The array opens once the first page is in, so a
  // relay that refuses the walk leaves the output empty.
  bool opened = false;
  // Tracks whether a row has been written yet, across pages, so commas go only between rows, never
  // before the first.
  bool first = true;
  auto walked = client.for_each_query_page(std::move(filter), max, [&](std::vector<json>& page) -> CliResult<void> {
    std::string text = opened ? std::string() : std::string("[");
    opened = true;
    for (const auto& event : page) {
      // Open maps to the "public" marker and Private to "private"; events without the matching
      // one-element tag are skipped, but the page still opens the array.
      if (visibility && !has_marker_tag(event, *visibility == ChannelVisibility::Open ? "public" : "private"))
        continue;
      json meta = extract_channel_metadata(event);
      if (format == OutputFormat::Compact)
        meta = json{{"channel_id", meta["channel_id"]}, {"name", meta["name"]}};
      if (!first) text += ',';
      first = false;
      text += platform::dump(meta);
    }
    io.out << text;
    return {};
  });
  if (!walked) {
    // On a mid-walk failure the partial array is left unclosed; only a newline ends the line
    // before the error is returned.
    if (opened) io.out << '\n';
    return fail(walked.error());
  }
  // If the callback never ran, the array was never opened, so the whole empty array is written
  // here.
  io.out << (opened ? "]\n" : "[]\n");
  return {};
}

CliResult<void> cmd_search_channels(const TessaryPruvClient& client, std::string_view query, bool exact,
                                    bool include_archived, std::uint32_t limit, Io io) {
  // A whitespace-only query is rejected, but the needle below is built from the untrimmed query,
  // so surrounding spaces take part in matching.
  if (trim(query).empty()) return fail(CliError::user("--query cannot be empty"));
  auto events = client.query_pages({{"kinds", json::array({KIND_CHANNEL_METADATA})}}, limit);
  if (!events) return fail(events.error());
  const std::string needle = ascii_lower(query);
  std::vector<ChannelSummary> rows;
  for (const auto& event : *events) {
    auto row = ChannelSummary::from_event(event);
    // Rows that fail ChannelSummary::from_event are dropped silently; archived channels appear
    // only with include_archived.
    if (!row || (row->archived && !include_archived)) continue;
    if (name_matches(row->name, needle, exact)) rows.push_back(std::move(*row));
  }
  // Sorting is by raw byte order of name, then channel_id, so "B" comes before "a"; rows equal on
  // both keep the relay's order.
  std::stable_sort(rows.begin(), rows.end(), [](const ChannelSummary& a, const ChannelSummary& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.channel_id < b.channel_id;
  });
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  io.out << platform::dump(out) << '\n';
  return {};
}

// ---- administration ------------------------------------------------------------

CliResult<void> cmd_create_channel(const TessaryPruvClient& client, const ChannelsCmd::Create& params, Io io) {
  // Type and visibility are optional in the parsed command but required here; the checks run
  // before the TTL is validated.
  if (!params.channel_type) return fail(CliError::user("--type is required"));
  if (!params.visibility) return fail(CliError::user("--visibility is required"));
  std::optional<std::int32_t> ttl;
  if (params.ttl) {
    auto checked = validate_ttl_seconds(*params.ttl);
    if (!checked) return fail(checked.error());
    ttl = *checked;
  }
  // The channel id is made locally as a UUID v4 string and parsed into the SDK type; the same
  // string is what gets printed under "channel_id".
  const std::string id = nostr::uuid_v4();
  auto uuid = Uuid::parse(id);
  if (!uuid) return fail(CliError::other("failed to make a channel id"));
  auto built = builders::build_create_channel(
      *uuid, params.name,
      *params.visibility == ChannelVisibility::Private ? sdk_channel::ChannelVisibility::Private
                                                       : sdk_channel::ChannelVisibility::Open,
      *params.channel_type == ChannelType::Forum ? sdk_channel::ChannelType::Forum
                                                 : sdk_channel::ChannelType::Stream,
      params.description, ttl);
  if (!built) return fail(CliError::other(fmt::format("build_create_channel failed: {}", built.error().message())));
  auto body = sign_and_submit(client, std::move(*built));
  if (!body) return fail(body.error());
  print_create_response(*body, "channel_id", id, io.out);
  return {};
}

CliResult<void> cmd_update_channel(const TessaryPruvClient& client, const ChannelsCmd::Update& params, Io io) {
  // --ttl takes precedence: when both --ttl and --no-ttl are given, the TTL is set and the clear
  // is ignored.
  auto ttl = builders::TtlChange::unchanged();
  if (params.ttl) {
    auto checked = validate_ttl_seconds(*params.ttl);
    if (!checked) return fail(checked.error());
    ttl = builders::TtlChange::set(*checked);
  } else if (params.no_ttl) {
    ttl = builders::TtlChange::clear();
  }
  // The field check runs before the channel id is parsed, so an empty update reports this error
  // even for a bad id.
  if (!params.name && !params.description && ttl.op == builders::TtlChange::Op::Unchanged)
    return fail(CliError::user("at least one field required (--name, --description, --ttl, --no-ttl)"));
  auto uuid = validate::read_uuid(params.channel);
  if (!uuid) return fail(uuid.error());
  return submit_built(client, builders::build_update_channel(*uuid, params.name, params.description, std::nullopt, ttl),
                      "build_update_channel", io);
}

CliResult<void> cmd_add_channel_member(const TessaryPruvClient& client, std::string_view channel,
                                       std::string_view pubkey, const std::optional<std::string>& role, Io io) {
  // The pubkey is checked before the channel id, so with both invalid the key error is the one
  // reported.
  auto key = validate::validate_hex64(pubkey);
  if (!key) return fail(key.error());
  auto uuid = validate::read_uuid(channel);
  if (!uuid) return fail(uuid.error());
  std::optional<sdk_channel::MemberRole> member_role;
  if (role) {
    // An absent role leaves member_role empty and passes it on as such; only a given but
    // unrecognised role is an error.
    auto parsed = sdk_channel::member_role_from_str(*role);
    if (!parsed) return fail(CliError::user(fmt::format("--role must be owner/admin/member/guest/bot (got: {})", *role)));
    member_role = *parsed;
  }
  return submit_built(client, builders::build_add_member(*uuid, *key, member_role), "build_add_member", io);
}

CliResult<void> cmd_set_add_policy(const TessaryPruvClient& client, std::string_view policy,
                                   const Environment& env, Io io) {
  // The policy must first be one of the three known names; the deployment list can only narrow
  // that set further.
  if (std::find(kAddPolicies.begin(), kAddPolicies.end(), policy) == kAddPolicies.end())
    return fail(CliError::user(
        fmt::format("--policy must be 'anyone', 'owner_only', or 'nobody' (got: {})", policy)));
  // No restriction applies when the getter is unset, the variable is absent, or its value is not
  // valid UTF-8.
  if (auto allowed = env.get ? env.get(ALLOWED_ADD_POLICIES_ENV) : std::nullopt;
      allowed && validate::is_valid_utf8(*allowed)) {
    bool any = false, permitted = false;
    std::string_view rest = *allowed;
    // Splits the value on commas and trims each piece; empty pieces are ignored. For example
    // "anyone, owner_only" with policy "nobody" sets any and leaves permitted false, so the
    // command fails.
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty()) {
        any = true;
        permitted = permitted || piece == policy;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A value holding only empty pieces, such as ",, ", sets no entry, so `any` stays false and
    // every known policy is allowed.
    if (any && !permitted)
      return fail(CliError::user(fmt::format("channel_add_policy '{}' is not permitted on this deployment ({}={})",
                                             policy, ALLOWED_ADD_POLICIES_ENV, *allowed)));
  }
  // The event is built here rather than by an SDK builder, with no tags and content
  // {"channel_add_policy":"<policy>"}; the label is only used by submit_built.
  nostr::UnsignedEvent event;
  event.kind = builders::KIND_CHANNEL_ADD_POLICY;
  event.content = platform::dump(json{{"channel_add_policy", std::string(policy)}});
  return submit_built(client, event, "build_channel_add_policy", io);
}

// ---- the group --------------------------------------------------------------------

CliResult<void> dispatch(ChannelsCmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io) {
  // Convenience overload that reads variables from the running process.
  return dispatch(std::move(cmd), client, format, io, Environment::process());
}

CliResult<void> dispatch(ChannelsCmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io,
                         const Environment& env) {
  using C = ChannelsCmd;
  return std::visit(
      overloaded{
          [&](C::List& c) { return cmd_list_channels(client, c.visibility, c.member, c.limit, format, io); },
          [&](C::Get& c) { return cmd_get_channel(client, c.channel, io); },
          [&](C::Search& c) {
            return cmd_search_channels(client, c.query, c.exact, c.include_archived, c.limit, io);
          },
          [&](C::Create& c) -> CliResult<void> {
            // A template name sends the whole request, moved, to the template path; the plain
            // creation path is skipped entirely.
            if (c.template_name)
              return channel_templates::cmd_create_channel_from_template(client, std::move(c), io);
            return cmd_create_channel(client, c, io);
          },
          [&](C::Update& c) { return cmd_update_channel(client, c, io); },
          [&](C::Topic& c) {
            return write_for_channel(client, c.channel, "build_set_topic",
                                     [&](const Uuid& u) { return builders::build_set_topic(u, c.topic); }, io);
          },
          [&](C::Purpose& c) {
            return write_for_channel(client, c.channel, "build_set_purpose",
                                     [&](const Uuid& u) { return builders::build_set_purpose(u, c.purpose); }, io);
          },
          [&](C::Join& c) { return write_for_channel(client, c.channel, "build_join", builders::build_join, io); },
          [&](C::Leave& c) { return write_for_channel(client, c.channel, "build_leave", builders::build_leave, io); },
          [&](C::Archive& c) {
            return write_for_channel(client, c.channel, "build_archive", builders::build_archive, io);
          },
          [&](C::Unarchive& c) {
            return write_for_channel(client, c.channel, "build_unarchive", builders::build_unarchive, io);
          },
          [&](C::Delete& c) {
            return write_for_channel(client, c.channel, "build_delete_channel", builders::build_delete_channel, io);
          },
          [&](C::Members& c) { return cmd_channel_members(client, c.channel, io); },
          [&](C::AddMember& c) { return cmd_add_channel_member(client, c.channel, c.pubkey, c.role, io); },
          [&](C::RemoveMember& c) -> CliResult<void> {
            // Unlike the other per-channel writes, the pubkey is validated before the channel id,
            // and the key is captured by reference into the builder lambda.
            auto key = validate::validate_hex64(c.pubkey);
            if (!key) return fail(key.error());
            return write_for_channel(client, c.channel, "build_remove_member",
                                     [&](const Uuid& u) { return builders::build_remove_member(u, *key); }, io);
          },
          [&](C::SetAddPolicy& c) { return cmd_set_add_policy(client, c.policy, env, io); },
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::channels
