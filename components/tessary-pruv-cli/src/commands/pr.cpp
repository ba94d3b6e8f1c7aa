/*
 * Implements the pull-request commands open, update, get, list and status on top of the git_status
 * and patches helpers. Open and update check the repository and event ids, read the optional body
 * from --body or --body-file, fill an SDK meta and publish the built event. Get reuses
 * patches::cmd_get_patch with the pull-request kind. Status goes through run_status_flow with the
 * body as context.
 */
#include "tessary_pruv_cli/commands/pr.hpp"

#include "tessary_pruv_cli/commands/patches.hpp"
#include "tessary_pruv_cli/commands/patches_status.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/git.hpp"

namespace tessary_pruv_cli::commands::pr {

namespace builders = tessary_pruv_sdk::builders;

namespace {

// Unlike patch listing, a label filter is passed through here.
CliResult<void> cmd_list_prs(const TessaryPruvClient& client, const PrCmd::List& args, Io io) {
  return git_status::list_repo_events(client, builders::KIND_GIT_PULL_REQUEST,
                                      {args.repo_owner, args.repo_id, args.author, args.label, args.limit}, io);
}

}  // namespace

CliResult<void> cmd_open_pr(const TessaryPruvClient& client, const PrCmd::Open& args, Io io) {
  if (auto ok = validate::validate_hex64(args.repo_owner); !ok) return fail(ok.error());
  if (auto ok = validate::validate_repo_id(args.repo_id); !ok) return fail(ok.error());
  // The body is read only after the ids pass, so stdin is not consumed when an id is bad. With
  // neither flag, the body is empty.
  auto body = git_status::read_optional_body(args.body, args.body_file, io);
  if (!body) return fail(body.error());
  builders::GitPullRequestMeta meta;
  meta.recipients = args.to;
  meta.subject = args.subject;
  meta.labels = args.label;
  meta.commit = args.commit;
  meta.clone_urls = args.clone;
  meta.euc = args.euc;
  meta.branch_name = args.branch_name;
  meta.merge_base = args.merge_base;
  meta.revision_of = args.revision_of;
  return git_status::publish(
      client, builders::build_git_pull_request(builders::GitRepoCoord{args.repo_owner, args.repo_id}, *body, meta),
      io);
}

CliResult<void> cmd_update_pr(const TessaryPruvClient& client, const PrCmd::Update& args, Io io) {
  if (auto ok = validate::validate_hex64(args.repo_owner); !ok) return fail(ok.error());
  if (auto ok = validate::validate_repo_id(args.repo_id); !ok) return fail(ok.error());
  // The PR event id and its author key must both be 64-character hex.
  if (auto ok = validate::validate_hex64(args.pr); !ok) return fail(ok.error());
  if (auto ok = validate::validate_hex64(args.pr_author); !ok) return fail(ok.error());
  auto body = git_status::read_optional_body(args.body, args.body_file, io);
  if (!body) return fail(body.error());
  builders::GitPrUpdateMeta meta;
  meta.recipients = args.to;
  meta.pr_event = args.pr;
  meta.pr_author = args.pr_author;
  meta.commit = args.commit;
  meta.clone_urls = args.clone;
  meta.euc = args.euc;
  meta.merge_base = args.merge_base;
  return git_status::publish(
      client, builders::build_git_pr_update(builders::GitRepoCoord{args.repo_owner, args.repo_id}, *body, meta), io);
}

CliResult<void> cmd_pr_status(const TessaryPruvClient& client, const PrCmd::Status& args, Io io) {
  git_status::StatusRequest request;
  request.root_event = args.pr;
  request.status = args.status;
  // The body is read lazily as status context. Giving both body flags fails inside
  // run_status_flow, after the root id and status word have passed. No revision or applied patches
  // are set for pull requests.
  request.read_context = [&] { return git_status::read_optional_body(args.body, args.body_file, io); };
  request.repo_owner = args.repo_owner;
  request.repo_id = args.repo_id;
  request.euc = args.euc;
  request.to = args.to;
  request.merge_commit = args.merge_commit;
  return git_status::run_status_flow(client, request, io);
}

CliResult<void> dispatch(PrCmd cmd, const TessaryPruvClient& client, Io io) {
  return std::visit(
      [&](const auto& c) -> CliResult<void> {
        using T = std::decay_t<decltype(c)>;
        // The final else catches the one remaining alternative, Status.
        if constexpr (std::is_same_v<T, PrCmd::Open>) return cmd_open_pr(client, c, io);
        else if constexpr (std::is_same_v<T, PrCmd::Update>) return cmd_update_pr(client, c, io);
        else if constexpr (std::is_same_v<T, PrCmd::Get>)
          return patches::cmd_get_patch(client, c.event, builders::KIND_GIT_PULL_REQUEST, io);
        else if constexpr (std::is_same_v<T, PrCmd::List>) return cmd_list_prs(client, c, io);
        else return cmd_pr_status(client, c, io);
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::pr
