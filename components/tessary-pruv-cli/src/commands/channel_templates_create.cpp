// `channels create --template`: a channel made from a desktop template, with
// its canvas and its agent roster. Everything that can refuse the command
// (store, options, teams, roster) is settled before the first write; after
// the channel exists, a failed canvas or member is reported, not fatal.
#include <fmt/format.h>

#include <algorithm>

#include "nostr/util.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/agents.hpp"
#include "tessary_pruv_cli/commands/channel_templates.hpp"
#include "tessary_pruv_cli/commands/channels.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/commands/template_roster.hpp"
#include "tessary_pruv_cli/commands/versions.hpp"
#include "tessary_pruv_sdk/channel.hpp"
#include "tessary_pruv_sdk/message.hpp"

namespace tessary_pruv_cli::commands::channel_templates {
namespace {

using platform::json;
using tessary_pruv_sdk::Uuid;
namespace builders = tessary_pruv_sdk::builders;
namespace sdk_channel = tessary_pruv_sdk::channel;
using channels::RosterPair;

inline constexpr std::uint16_t KIND_TEAM = 30176;
inline constexpr std::uint16_t KIND_MANAGED_AGENT = 30177;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

void add_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The owner whose teams and agents the roster names: the attesting owner of
// an agent, else the signer itself.
std::string effective_owner(const TessaryPruvClient& client) {
  if (auto owner = client.auth_tag_owner_hex()) return lower_ascii(*owner);
  return client.keys().public_key().to_hex();
}

// Adds the personas of each of the template's teams, in order.
CliResult<void> add_team_personas(const TessaryPruvClient& client, const std::vector<std::string>& teams,
                                  const std::string& owner, std::vector<std::string>& personas) {
  for (const auto& team : teams) {
    json filter = {{"#d", json::array({team})},
                   {"authors", json::array({owner})},
                   {"kinds", json::array({KIND_TEAM})},
                   {"limit", 1}};
    auto answer = client.query_multi({filter});
    if (!answer) return fail(answer.error());
    auto events = read_events(*answer, "failed to parse team query response", BadEvents::Skip);
    if (!events) return fail(events.error());
    if (events->empty())
      return fail(CliError::not_found(fmt::format("team '{}' not found for effective owner {}", team, owner)));
    // The current version of the team, whatever order the relay answers in.
    const nostr::Event& current = *std::min_element(events->begin(), events->end(), is_newer_version);
    auto value = platform::parse(current.content);
    if (!value || !value->is_object()) continue;
    auto ids = value->find("persona_ids");
    if (ids == value->end() || !ids->is_array()) continue;
    for (const auto& id : *ids)
      if (id.is_string()) add_unique(personas, id.get<std::string>());
  }
  return {};
}

// (persona, agent key) of every managed agent of the owner whose persona
// the roster asks for, in the relay's order.
CliResult<std::vector<RosterPair>> collect_candidates(const TessaryPruvClient& client, const std::string& owner,
                                                      const std::vector<std::string>& personas) {
  json filter = {{"authors", json::array({owner})}, {"kinds", json::array({KIND_MANAGED_AGENT})}};
  auto events = client.query_pages(std::move(filter), std::nullopt);
  if (!events) return fail(events.error());
  std::vector<RosterPair> candidates;
  for (const auto& event : *events) {
    std::string key = extract_d_tag(event);
    if (key.empty() || !event.is_object()) continue;
    auto content = event.find("content");
    if (content == event.end() || !content->is_string()) continue;
    auto managed = channels::ManagedAgentContent::parse(content->get_ref<const std::string&>());
    if (!managed || !managed->persona_id) continue;
    if (std::find(personas.begin(), personas.end(), *managed->persona_id) == personas.end()) continue;
    candidates.emplace_back(*managed->persona_id, std::move(key));
  }
  return candidates;
}

// Builds, signs and submits one event; the builder's error carries its name.
template <class Built>
CliResult<void> write_event(const TessaryPruvClient& client, Built built, std::string_view builder) {
  if (!built) return fail(CliError::other(fmt::format("{} failed: {}", builder, built.error().message())));
  auto answer = sign_and_submit(client, std::move(*built));
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace

CliResult<void> cmd_create_channel_from_template(const TessaryPruvClient& client, ChannelsCmd::Create params,
                                                 Io io) {
  return cmd_create_channel_from_template(client, std::move(params), io, Environment::process());
}

CliResult<void> cmd_create_channel_from_template(const TessaryPruvClient& client, ChannelsCmd::Create params,
                                                 Io io, const Environment& env) {
  if (!params.template_name) return fail(CliError::user("--template is required"));
  auto path = resolve_templates_path(params.templates_file, env);
  if (!path) return fail(path.error());
  auto found = find_template(*path, *params.template_name);
  if (!found) return fail(found.error());
  const ChannelTemplateRecord record = std::move(*found);

  const std::string type = params.channel_type ? to_string(*params.channel_type) : record.channel_type;
  if (type != "stream" && type != "forum")
    return fail(CliError::user(fmt::format("template channel_type must be 'stream' or 'forum' (got: {})", type)));
  const std::string visibility = params.visibility ? to_string(*params.visibility) : record.visibility;
  if (visibility != "open" && visibility != "private")
    return fail(
        CliError::user(fmt::format("template visibility must be 'open' or 'private' (got: {})", visibility)));
  std::optional<std::int32_t> ttl;
  if (params.ttl) {
    auto checked = channels::validate_ttl_seconds(*params.ttl);
    if (!checked) return fail(checked.error());
    ttl = *checked;
  }

  // Roster, before anything is written.
  const std::string owner = effective_owner(client);
  std::vector<std::string> personas;
  for (const auto& persona : record.agents.personas) add_unique(personas, persona);
  if (auto teams = add_team_personas(client, record.agents.teams, owner, personas); !teams) return fail(teams.error());
  channels::RosterResolution resolution;
  if (!personas.empty()) {
    auto candidates = collect_candidates(client, owner, personas);
    if (!candidates) return fail(candidates.error());
    auto snapshot = agents::fetch_archived_snapshot(client);
    auto resolved = channels::finalize_roster_resolution(personas, *candidates, snapshot, io.err);
    if (!resolved) return fail(resolved.error());
    resolution = std::move(*resolved);
  }

  // The channel itself: any failure here ends the command without a report.
  const std::string id = nostr::uuid_v4();
  auto uuid = Uuid::parse(id);
  if (!uuid) return fail(CliError::other("failed to make a channel id"));
  const std::optional<std::string> description = params.description ? params.description : record.description;
  auto created = write_event(
      client,
      builders::build_create_channel(
          *uuid, params.name,
          visibility == "private" ? sdk_channel::ChannelVisibility::Private : sdk_channel::ChannelVisibility::Open,
          type == "forum" ? sdk_channel::ChannelType::Forum : sdk_channel::ChannelType::Stream, description, ttl),
      "build_create_channel");
  if (!created) return fail(created.error());

  // A failed canvas is not fatal: the report says `canvas_applied: false`
  // (the status stays for member failures, which scripts branch on) and the
  // reason goes to standard error as a warning line.
  bool canvas_applied = false;
  if (record.canvas_template) {
    std::string text = *record.canvas_template;
    replace_all(text, "{channel.name}", params.name);
    replace_all(text, "{template.name}", record.name);
    auto canvas = write_event(client, builders::build_set_canvas(*uuid, text), "build_set_canvas");
    if (canvas) {
      canvas_applied = true;
    } else {
      io.err << platform::dump(json{{"warning", "canvas not applied: " + canvas.error().display()}}) << '\n';
      io.err.flush();
    }
  }

  std::vector<json> added, failures;
  for (const auto& [persona, pubkey] : resolution.members) {
    auto member = write_event(client, builders::build_add_member(*uuid, pubkey, sdk_channel::MemberRole::Bot),
                              "build_add_member");
    if (member)
      added.push_back({{"persona_id", persona}, {"pubkey", pubkey}});
    else
      failures.push_back({{"error", member.error().display()}, {"persona_id", persona}, {"pubkey", pubkey}});
  }

  json report = channels::build_template_report(id, record.name, failures.empty() ? "ok" : "partial", canvas_applied,
                                                added, failures, resolution);
  io.out << platform::dump(report) << '\n';
  return {};
}

}  // namespace tessary_pruv_cli::commands::channel_templates
