// The `issues` group: git issues and their status.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

// Registers create, get, list and status under "issues", and stops early if open_group returns
// null.
void add_issues_group(Tree& tree) {
  auto* g = tree.open_group("issues", "Create, get, list, and set status on git issues (NIP-34)");
  if (g == nullptr) return;
  using I = IssuesCmd;
  {
    auto r = std::make_shared<I::Create>();
    Sub s = sub(g, "create", "Create a git issue (NIP-34 kind:1621)");
    s.text("--repo-owner", r->repo_owner, "REPO_OWNER", "Repo owner pubkey (64-char hex)");
    s.text("--repo-id", r->repo_id, "REPO_ID", "Repo identifier (d-tag)");
    auto* title = s.text("--title", r->title, "TITLE", "Issue title");
    s.text("--content", r->content, "CONTENT", "Issue body, markdown. Use '-' to read from stdin");
    // texts gathers repeated uses into one list: "--label bug --label ui" yields two labels. The
    // list subcommand instead takes a single --label filter.
    s.texts("--label", r->label, "LABEL", "Label — can be specified multiple times");
    s.texts("--to", r->to, "TO", "Additional recipient pubkey(s) — can be specified multiple times");
    // --subject writes into the same r->title, so either spelling sets the title, while only
    // --title appears in help.
    hidden_alias(s, title, "--subject", r->title, "TITLE");
    tree.reader<IssuesCmd>(s, r);
  }
  {
    auto r = std::make_shared<I::Get>();
    Sub s = sub(g, "get", "Get an issue by event id");
    s.text("--event", r->event, "EVENT", "Issue event id (64-char hex)");
    tree.reader<IssuesCmd>(s, r);
  }
  {
    auto r = std::make_shared<I::List>();
    Sub s = sub(g, "list", "List issues for a repo");
    s.text("--repo-owner", r->repo_owner, "REPO_OWNER", "Repo owner pubkey (64-char hex)");
    s.text("--repo-id", r->repo_id, "REPO_ID", "Repo identifier (d-tag)");
    s.text("--author", r->author, "AUTHOR", "Filter by issue author pubkey");
    s.text("--label", r->label, "LABEL", "Filter by label");
    // limit is read as a number, not as text like the other list filters.
    s.number("--limit", r->limit, "LIMIT", "Maximum number of results");
    tree.reader<IssuesCmd>(s, r);
  }
  {
    auto r = std::make_shared<I::Status>();
    Sub s = sub(g, "status", "Set status on an issue (open/resolved/closed/draft — NIP-34 kind:1630-1633)");
    s.text("--issue", r->issue, "ISSUE", "Issue event id");
    // Only the four listed words are accepted as the status.
    word_choice(s, "--status", r->status, "STATUS", "New status", {"open", "resolved", "closed", "draft"});
    s.text("--content", r->content, "CONTENT", "Markdown context for the status change ('-' to read from stdin)");
    // Both option pointers are kept so they can be tied together below.
    auto* owner = s.text("--repo-owner", r->repo_owner, "REPO_OWNER", "Repo owner pubkey — requires --repo-id");
    auto* id = s.text("--repo-id", r->repo_id, "REPO_ID", "Repo identifier (d-tag) — requires --repo-owner");
    // The requirement runs both ways, so --repo-owner without --repo-id, or the reverse, fails at
    // parse time. --euc and --to have no such link.
    owner->needs(id);
    id->needs(owner);
    s.text("--euc", r->euc, "EUC", "Earliest-unique-commit of the repo");
    s.texts("--to", r->to, "TO",
            "Additional recipient pubkey(s) for the status event (besides the repo owner, which is tagged "
            "automatically when --repo-owner is given) — e.g. the issue author. Can be specified multiple times");
    tree.reader<IssuesCmd>(s, r);
  }
}

}  // namespace tessary_pruv_cli::cli_tree
