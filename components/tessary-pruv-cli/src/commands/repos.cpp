/*
 * Implements the repos commands: creating, fetching and listing repository announcements, plus the
 * protect subcommands, which `dispatch` hands to the protection functions. Create signs a fresh
 * announcement with a creation time computed from the caller's stored one, so the new one replaces
 * it. Get and list print the relay's answer. `current_repo` loads the caller's own announcement,
 * and `submit_repo_update` signs a rewritten one at its precomputed time and checks the write
 * response for a concurrent change before printing it.
 */
#include "tessary_pruv_cli/commands/repos.hpp"

#include <fmt/format.h>

#include "nostr/event_json.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/patches_status.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/commands/versions.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/repo.hpp"

namespace tessary_pruv_cli::commands::repos {

using platform::json;
namespace builders = tessary_pruv_sdk::builders;
using git_status::print_line;

namespace {

// The caller's stored announcement of the repository, if any.
CliResult<std::optional<nostr::Event>> own_repo(const TessaryPruvClient& client, std::string_view repo_id) {
  // The announcement is looked up by the caller's key, the announcement kind and the repository id
  // as d value, and only one event is asked for.
  const auto& me = client.keys().public_key();
  json filter = {{"#d", json::array({std::string(repo_id)})},
                 {"authors", json::array({me.to_hex()})},
                 {"kinds", json::array({builders::KIND_REPO_ANNOUNCEMENT})},
                 {"limit", 1}};
  // The kind, author and d value given here identify which stored version is wanted; the error
  // text is used if the relay answer cannot be read.
  return fetch_current_version(client, filter,
                               VersionOf{builders::KIND_REPO_ANNOUNCEMENT, me, std::string(repo_id)},
                               "failed to parse relay response");
}

}  // namespace

CliResult<void> cmd_create_repo(const TessaryPruvClient& client, const ReposCmd::Create& args, Io io) {
  // Validation happens before building or fetching, so a bad id never causes a relay query.
  if (auto ok = validate::validate_repo_id(args.id); !ok) return fail(ok.error());
  auto built =
      builders::build_repo_announcement(args.id, args.name, args.description, args.clone_urls, args.web, args.relays);
  if (!built) return fail(CliError::other(fmt::format("build_repo_announcement failed: {}", built.error().message())));
  // Announcing a repository again replaces the stored announcement, so it is
  // dated above it.
  auto stored = own_repo(client, args.id);
  if (!stored) return fail(stored.error());
  // The signing time comes from the stored version, which may be absent; it is passed through
  // `replacement_created_at` rather than taken from the clock.
  auto signed_event = client.sign_event_at(std::move(*built), replacement_created_at(*stored));
  if (!signed_event) return fail(signed_event.error());
  auto answer = client.submit_event(*signed_event);
  if (!answer) return fail(answer.error());
  print_line(io, *answer);
  return {};
}

CliResult<void> cmd_get_repo(const TessaryPruvClient& client, const ReposCmd::Get& args, Io io) {
  if (auto ok = validate::validate_repo_id(args.id); !ok) return fail(ok.error());
  json filter = {{"#d", json::array({args.id})}, {"kinds", json::array({builders::KIND_REPO_ANNOUNCEMENT})}};
  // Without an owner, announcements with this id from every author are returned.
  if (args.owner) {
    if (auto ok = validate::validate_hex64(*args.owner); !ok) return fail(ok.error());
    filter["authors"] = json::array({*args.owner});  // as typed
  }
  auto answer = client.query_multi({filter});
  if (!answer) return fail(answer.error());
  print_line(io, *answer);
  return {};
}

CliResult<void> cmd_list_repos(const TessaryPruvClient& client, const ReposCmd::List& args, Io io) {
  std::string owner;
  // The owner defaults to the caller's own key, so a bare list shows the caller's repositories.
  if (args.owner) {
    if (auto ok = validate::validate_hex64(*args.owner); !ok) return fail(ok.error());
    owner = *args.owner;
  } else {
    owner = client.keys().public_key().to_hex();
  }
  json filter = {{"authors", json::array({owner})}, {"kinds", json::array({builders::KIND_REPO_ANNOUNCEMENT})}};
  // The limit is only sent when given; otherwise the relay's own default applies.
  if (args.limit) filter["limit"] = *args.limit;
  auto answer = client.query_multi({filter});
  if (!answer) return fail(answer.error());
  print_line(io, *answer);
  return {};
}

CliResult<std::vector<nostr::Event>> parse_events(std::string_view body) {
  // Wrapper that fixes the error text and the `BadEvents::Fail` policy for reading a relay body
  // into events.
  return read_events(body, "failed to parse relay response", BadEvents::Fail);
}

// Validates the id and fetches the caller's announcement; a fetch failure passes through
// unchanged, and a missing announcement becomes a not-found error naming the id.
CliResult<nostr::Event> current_repo(const TessaryPruvClient& client, std::string_view repo_id) {
  if (auto ok = validate::validate_repo_id(repo_id); !ok) return fail(ok.error());
  auto current = own_repo(client, repo_id);
  if (!current) return fail(current.error());
  if (!*current)
    return fail(CliError::not_found(fmt::format("repository \"{}\" was not found for the current identity", repo_id)));
  return std::move(**current);
}

CliResult<std::string> validate_write_response(std::string_view body, bool delivered_by_resend) {
  // The write answer is judged first, together with whether delivery came from a resend; only an
  // accepted answer is normalized and returned.
  if (auto judged = judge_replacement(body, delivered_by_resend,
                                      "repository changed concurrently; fetch the latest rules and retry");
      !judged)
    return fail(judged.error());
  return normalize_write_response(body);
}

CliResult<void> submit_repo_update(const TessaryPruvClient& client, const RepoUpdate& update, Io io) {
  // A rewritten announcement carries its own creation time.
  auto signed_event = client.sign_event_at(update.event, update.created_at);
  if (!signed_event) return fail(signed_event.error());
  // `submit_event` fills this flag, and the judgement of the answer depends on it.
  bool delivered_by_resend = false;
  auto answer = client.submit_event(*signed_event, &delivered_by_resend);
  if (!answer) return fail(answer.error());
  auto judged = validate_write_response(*answer, delivered_by_resend);
  if (!judged) return fail(judged.error());
  print_line(io, *judged);
  return {};
}

// The plain commands are tried first; anything else must be a protect command, and `std::get`
// throws `std::bad_variant_access` if it is not.
CliResult<void> dispatch(ReposCmd cmd, const TessaryPruvClient& client, Io io) {
  if (auto* create = std::get_if<ReposCmd::Create>(&cmd.cmd)) return cmd_create_repo(client, *create, io);
  if (auto* get = std::get_if<ReposCmd::Get>(&cmd.cmd)) return cmd_get_repo(client, *get, io);
  if (auto* list = std::get_if<ReposCmd::List>(&cmd.cmd)) return cmd_list_repos(client, *list, io);
  auto& protect = std::get<ReposProtectCmd>(cmd.cmd);
  if (auto* list = std::get_if<ReposProtectCmd::List>(&protect.cmd)) return cmd_protect_list(client, list->id, io);
  if (auto* set = std::get_if<ReposProtectCmd::Set>(&protect.cmd)) return cmd_protect_set(client, *set, io);
  // List and Set were checked above, so Remove is the only alternative left.
  const auto& remove = std::get<ReposProtectCmd::Remove>(protect.cmd);
  return cmd_protect_remove(client, remove.id, remove.ref_pattern, io);
}

}  // namespace tessary_pruv_cli::commands::repos
