// The `pr` group: pull requests, their updates and their status.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

// Builds the `pr` subcommands `open`, `update`, `get`, `list` and `status`. Each binds options to
// the fields of its own shared `PrCmd` record and registers a reader that turns that record into
// the parsed command.
void add_pr_group(Tree& tree) {
  auto* g = tree.open_group("pr", "Open, update, list, and set status on git pull requests (NIP-34)");
  // nullptr means `Tree::only` selects another group, so this group keeps only its name and
  // description.
  if (g == nullptr) return;
  using P = PrCmd;
  // Built once and reused as the help of both `--to` options below, so their wording stays the
  // same.
  const std::string to_help = "Additional recipient pubkey(s) — can be specified multiple times";
  {
    auto r = std::make_shared<P::Open>();
    // The footer's second example is a `pr update` command, so it appears under the help of
    // `open`, not of `update`.
    Sub s = sub(g, "open", "Open a git pull request (NIP-34 kind:1618)",
                "Examples:\n"
                "  tessary-pruv pr open --repo-owner <hex> --repo-id myrepo --subject 'Fix bug' --body-file - "
                "--commit $(git rev-parse HEAD) --clone https://relay.example.com/git/owner/myrepo "
                "--branch-name fix-bug\n"
                "  tessary-pruv pr update --repo-owner <hex> --repo-id myrepo --pr <event> --pr-author <hex> "
                "--commit $(git rev-parse HEAD) --clone https://relay.example.com/git/owner/myrepo");
    s.text("--repo-owner", r->repo_owner, "REPO_OWNER", "Repo owner pubkey (64-char hex)");
    s.text("--repo-id", r->repo_id, "REPO_ID", "Repo identifier (d-tag)");
    // Kept as a pointer so that `hidden_alias` below can feed `--title` values into this option.
    auto* subject = s.text("--subject", r->subject, "SUBJECT", "Pull request subject/header");
    auto* body = s.text("--body", r->body, "BODY", "Pull request body markdown. Use '-' to read from stdin");
    auto* body_file = s.text("--body-file", r->body_file, "BODY_FILE",
                             "Path to pull request body markdown, or '-' to read from stdin");
    // CLI11 applies `excludes` in both directions, so `--body` and `--body-file` cannot be given
    // together in either order.
    body->excludes(body_file);
    s.text("--commit", r->commit, "COMMIT", "Tip commit of the PR branch");
    // Repeatable; each `--clone` adds one URL.
    s.texts("--clone", r->clone, "CLONE",
            "Clone URL where the tip commit can be fetched — can be specified multiple times");
    s.text("--branch-name", r->branch_name, "BRANCH_NAME", "Recommended branch name");
    s.text("--merge-base", r->merge_base, "MERGE_BASE", "Most recent common ancestor with the target branch");
    s.text("--euc", r->euc, "EUC", "Earliest-unique-commit of the repo");
    s.texts("--label", r->label, "LABEL", "Label — can be specified multiple times");
    s.texts("--to", r->to, "TO", to_help);
    s.text("--revision-of", r->revision_of, "REVISION_OF", "Root patch event id this PR revises");
    // `--title` writes the same `subject` field and adds a result to `--subject`, so a required
    // `--subject` is satisfied by either name. Giving both is refused, and the empty group keeps
    // `--title` out of the help.
    hidden_alias(s, subject, "--title", r->subject, "SUBJECT");
    tree.reader<PrCmd>(s, r);
  }
  {
    auto r = std::make_shared<P::Update>();
    Sub s = sub(g, "update", "Update a git pull request tip (NIP-34 kind:1619)");
    s.text("--repo-owner", r->repo_owner, "REPO_OWNER", "Repo owner pubkey (64-char hex)");
    s.text("--repo-id", r->repo_id, "REPO_ID", "Repo identifier (d-tag)");
    s.text("--pr", r->pr, "PR", "Pull request event id being updated");
    s.text("--pr-author", r->pr_author, "PR_AUTHOR", "Pull request author's pubkey");
    s.text("--commit", r->commit, "COMMIT", "Updated tip commit of the PR branch");
    s.texts("--clone", r->clone, "CLONE",
            "Clone URL where the updated tip commit can be fetched — can be specified multiple times");
    auto* body = s.text("--body", r->body, "BODY", "Markdown context for the update. Use '-' to read from stdin");
    auto* body_file = s.text("--body-file", r->body_file, "BODY_FILE",
                             "Path to markdown context for the update, or '-' to read from stdin");
    // Same rule as in `open`: only one of the two body sources may be given.
    body->excludes(body_file);
    s.text("--merge-base", r->merge_base, "MERGE_BASE", "Most recent common ancestor with the target branch");
    s.text("--euc", r->euc, "EUC", "Earliest-unique-commit of the repo");
    s.texts("--to", r->to, "TO", to_help);
    tree.reader<PrCmd>(s, r);
  }
  {
    auto r = std::make_shared<P::Get>();
    Sub s = sub(g, "get", "Get a PR by event id");
    s.text("--event", r->event, "EVENT", "PR event id (64-char hex)");
    tree.reader<PrCmd>(s, r);
  }
  {
    auto r = std::make_shared<P::List>();
    Sub s = sub(g, "list", "List PRs for a repo");
    s.text("--repo-owner", r->repo_owner, "REPO_OWNER", "Repo owner pubkey (64-char hex)");
    s.text("--repo-id", r->repo_id, "REPO_ID", "Repo identifier (d-tag)");
    s.text("--author", r->author, "AUTHOR", "Filter by PR author pubkey");
    s.text("--label", r->label, "LABEL", "Filter by label");
    // Decimal-only parsing through `Sub::number`, so a value like `0x10` or `1e3` fails at parse
    // time with the accepted range in the message.
    s.number("--limit", r->limit, "LIMIT", "Maximum number of results");
    tree.reader<PrCmd>(s, r);
  }
  {
    auto r = std::make_shared<P::Status>();
    Sub s = sub(g, "status", "Set status on a PR (open/merged/closed/draft — NIP-34 kind:1630-1633)");
    s.text("--pr", r->pr, "PR", "Pull request event id");
    // The same required four-word choice as `patches status`; the value is stored as the matched
    // string, not an enum.
    word_choice(s, "--status", r->status, "STATUS", "New status", {"open", "merged", "closed", "draft"});
    auto* body = s.text("--body", r->body, "BODY",
                        "Markdown context for the status change. Use '-' to read from stdin");
    auto* body_file = s.text("--body-file", r->body_file, "BODY_FILE",
                             "Path to markdown context for the status change, or '-' to read from stdin");
    body->excludes(body_file);
    auto* owner = s.text("--repo-owner", r->repo_owner, "REPO_OWNER", "Repo owner pubkey — requires --repo-id");
    auto* id = s.text("--repo-id", r->repo_id, "REPO_ID", "Repo identifier (d-tag) — requires --repo-owner");
    // With `needs` set both ways, `--repo-owner` and `--repo-id` must appear together or not at
    // all.
    owner->needs(id);
    id->needs(owner);
    s.text("--euc", r->euc, "EUC", "Earliest-unique-commit of the repo");
    s.texts("--to", r->to, "TO",
            "Additional recipient pubkey(s) for the status event (besides the repo owner, which is tagged "
            "automatically when --repo-owner is given) — e.g. PR author/reviewers. Can be specified multiple "
            "times");
    // The parser does not enforce the `merged only` note; `--merge-commit` is accepted with any
    // status.
    s.text("--merge-commit", r->merge_commit, "MERGE_COMMIT", "Merge commit id (status=merged only)");
    // The reader moves the record into the `Cmd`, so the record's values are only good for one
    // call of that reader.
    tree.reader<PrCmd>(s, r);
  }
}

}  // namespace tessary_pruv_cli::cli_tree
