/*
 * Implements the patch commands send, get, list and status. Send checks the repository owner and
 * id, reads the patch from a file or stdin, gathers the flags into a GitPatchMeta and passes the
 * built event to git_status::publish. Get and list build relay filters, send them through
 * query_multi and print the raw answer. Status goes through the shared
 * git_status::run_status_flow, which the pull-request commands also use.
 */
#include "tessary_pruv_cli/commands/patches.hpp"

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/patches_status.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_cli::commands::patches {

using platform::json;
namespace builders = tessary_pruv_sdk::builders;
using git_status::print_line;

// Splits on every '|' and keeps empty pieces, so exactly three separators are needed. "a|b|c"
// fails, while "a||c|d" passes with an empty email. The pieces are not checked further here.
CliResult<builders::GitCommitter> parse_committer(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto bar = text.find('|', start);
    // When no bar remains, the npos length takes the rest of the text as the last piece.
    pieces.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (pieces.size() != 4)
    return fail(CliError::user("--committer must be 'name|email|timestamp|tz-offset-minutes'"));
  return builders::GitCommitter{pieces[0], pieces[1], pieces[2], pieces[3]};
}

CliResult<void> cmd_send_patch(const TessaryPruvClient& client, const PatchesCmd::Send& args, Io io) {
  if (auto ok = validate::validate_hex64(args.repo_owner); !ok) return fail(ok.error());
  if (auto ok = validate::validate_repo_id(args.repo_id); !ok) return fail(ok.error());
  // A path of "-" reads stdin; in both cases the text is size-capped and must be valid UTF-8.
  auto patch = git_status::read_file_or_stdin(args.patch_file, io);
  if (!patch) return fail(patch.error());

  builders::GitPatchMeta meta;
  if (args.committer) {
    auto committer = parse_committer(*args.committer);
    if (!committer) return fail(committer.error());
    meta.committer = std::move(*committer);
  }
  meta.recipients = args.to;
  meta.euc = args.euc;
  meta.reply_to = args.reply_to;
  meta.root = args.root;
  meta.root_revision = args.root_revision;
  meta.commit = args.commit;
  meta.parent_commit = args.parent_commit;
  meta.commit_pgp_sig = args.commit_pgp_sig;

  // Builder errors are turned into CLI errors inside publish, so none are checked here.
  return git_status::publish(
      client, builders::build_git_patch(builders::GitRepoCoord{args.repo_owner, args.repo_id}, *patch, meta), io);
}

CliResult<void> cmd_get_patch(const TessaryPruvClient& client, std::string_view event, std::uint16_t kind, Io io) {
  if (auto ok = validate::validate_hex64(event); !ok) return fail(ok.error());
  // The filter requires both the id and the kind, so an event with that id but another kind does
  // not match.
  json filter = {{"ids", json::array({std::string(event)})}, {"kinds", json::array({kind})}};
  auto answer = client.query_multi({filter});
  if (!answer) return fail(answer.error());
  print_line(io, *answer);
  return {};
}

CliResult<void> cmd_list_patches(const TessaryPruvClient& client, const PatchesCmd::List& args, Io io) {
  // Patch listing has no label filter, so the label slot is empty.
  return git_status::list_repo_events(client, builders::KIND_GIT_PATCH,
                                      {args.repo_owner, args.repo_id, args.author, std::nullopt, args.limit}, io);
}

CliResult<void> cmd_patch_status(const TessaryPruvClient& client, const PatchesCmd::Status& args, Io io) {
  git_status::StatusRequest request;
  request.root_event = args.root;
  request.status = args.status;
  // Read lazily by run_status_flow. An absent --content gives empty context, and "-" reads stdin.
  // The lambda captures args and io by reference, so it is only used during the call below.
  request.read_context = [&]() -> CliResult<std::string> {
    if (!args.content) return std::string();
    return git_status::read_or_stdin(*args.content, io);
  };
  request.repo_owner = args.repo_owner;
  request.repo_id = args.repo_id;
  request.euc = args.euc;
  request.accepted_revision_root = args.revision;
  request.to = args.to;
  request.applied_patches = args.q;
  request.merge_commit = args.merge_commit;
  request.applied_as_commits = args.applied_as_commit;
  return git_status::run_status_flow(client, request, io);
}

// Any command that is not Send, Get or List is treated as Status.
CliResult<void> dispatch(PatchesCmd cmd, const TessaryPruvClient& client, Io io) {
  if (auto* send = std::get_if<PatchesCmd::Send>(&cmd.cmd)) return cmd_send_patch(client, *send, io);
  if (auto* get = std::get_if<PatchesCmd::Get>(&cmd.cmd))
    return cmd_get_patch(client, get->event, builders::KIND_GIT_PATCH, io);
  if (auto* list = std::get_if<PatchesCmd::List>(&cmd.cmd)) return cmd_list_patches(client, *list, io);
  return cmd_patch_status(client, std::get<PatchesCmd::Status>(cmd.cmd), io);
}

}  // namespace tessary_pruv_cli::commands::patches
