/*
 * Implements the issue commands on top of the shared git status and patch helpers. Creating an
 * issue first validates the repository owner as 64 hex digits and the repo id. It then takes the
 * body from the content argument or standard input via read_or_stdin, builds a KIND_GIT_ISSUE
 * event with labels and recipients, and publishes it. Listing and fetching reuse the generic
 * repo-event lister and the patch getter with the issue kind. Status changes fill a StatusRequest
 * and run the shared status flow.
 */
#include "tessary_pruv_cli/commands/issues.hpp"

#include "tessary_pruv_cli/commands/patches.hpp"
#include "tessary_pruv_cli/commands/patches_status.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/git.hpp"

namespace tessary_pruv_cli::commands::issues {

namespace builders = tessary_pruv_sdk::builders;

CliResult<void> cmd_create_issue(const TessaryPruvClient& client, const IssuesCmd::Create& args, Io io) {
  // Both coordinate checks run before the body is read, so a bad owner or repo id fails without
  // consuming stdin.
  if (auto ok = validate::validate_hex64(args.repo_owner); !ok) return fail(ok.error());
  if (auto ok = validate::validate_repo_id(args.repo_id); !ok) return fail(ok.error());
  auto body = git_status::read_or_stdin(args.content, io);
  if (!body) return fail(body.error());
  builders::GitIssueMeta meta;
  meta.labels = args.label;
  meta.recipients = args.to;
  // The coordinate, title, body and metadata are combined into one issue event, which
  // git_status::publish then sends.
  return git_status::publish(
      client, builders::build_git_issue(builders::GitRepoCoord{args.repo_owner, args.repo_id}, args.title, *body, meta),
      io);
}

CliResult<void> cmd_list_issues(const TessaryPruvClient& client, const IssuesCmd::List& args, Io io) {
  // The braced list fills the helper's query struct in order: owner, repo id, author, label,
  // limit.
  return git_status::list_repo_events(client, builders::KIND_GIT_ISSUE,
                                      {args.repo_owner, args.repo_id, args.author, args.label, args.limit}, io);
}

CliResult<void> cmd_issue_status(const TessaryPruvClient& client, const IssuesCmd::Status& args, Io io) {
  git_status::StatusRequest request;
  request.root_event = args.issue;
  request.status = args.status;
  // The context is read lazily, only if run_status_flow calls this callback. Without --content it
  // yields an empty string and leaves stdin untouched. It captures args and io by reference, so it
  // must not be kept past this call.
  request.read_context = [&]() -> CliResult<std::string> {
    if (!args.content) return std::string();
    return git_status::read_or_stdin(*args.content, io);
  };
  request.repo_owner = args.repo_owner;
  request.repo_id = args.repo_id;
  request.euc = args.euc;
  request.to = args.to;
  return git_status::run_status_flow(client, request, io);
}

CliResult<void> dispatch(IssuesCmd cmd, const TessaryPruvClient& client, Io io) {
  if (auto* create = std::get_if<IssuesCmd::Create>(&cmd.cmd)) return cmd_create_issue(client, *create, io);
  // Getting an issue reuses the patch getter, with the issue kind passed so the issue event is the
  // one looked up.
  if (auto* get = std::get_if<IssuesCmd::Get>(&cmd.cmd))
    return patches::cmd_get_patch(client, get->event, builders::KIND_GIT_ISSUE, io);
  if (auto* list = std::get_if<IssuesCmd::List>(&cmd.cmd)) return cmd_list_issues(client, *list, io);
  // Any alternative not matched above is taken as Status; std::get throws if the variant holds
  // something else.
  return cmd_issue_status(client, std::get<IssuesCmd::Status>(cmd.cmd), io);
}

}  // namespace tessary_pruv_cli::commands::issues
