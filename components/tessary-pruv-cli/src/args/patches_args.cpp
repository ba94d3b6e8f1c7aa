// The `patches` group: git patches and the status of a patch series.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

// Builds the `patches` subcommands in the same pattern as the other groups: one shared record per
// subcommand, options bound to its fields, and a reader that wraps the record as a `PatchesCmd`.
void add_patches_group(Tree& tree) {
  auto* g = tree.open_group("patches", "Send, get, list, and set status on git patches (NIP-34)");
  // Subcommands are skipped when `Tree::only` names a different group; the group itself stays
  // registered for the help listing.
  if (g == nullptr) return;
  using P = PatchesCmd;
  {
    auto r = std::make_shared<P::Send>();
    Sub s = sub(g, "send", "Send a git patch (NIP-34 kind:1617)",
                "Examples:\n"
                "  git format-patch -1 HEAD --stdout | tessary-pruv patches send --repo-owner <hex> --repo-id myrepo "
                "--patch-file - --root\n"
                "  tessary-pruv patches send --repo-owner <hex> --repo-id myrepo --patch-file 0001-fix.patch "
                "--reply-to <prev-patch-id>");
    s.text("--repo-owner", r->repo_owner, "REPO_OWNER", "Repo owner pubkey (64-char hex)");
    s.text("--repo-id", r->repo_id, "REPO_ID", "Repo identifier (d-tag)");
    // Only the path or `-` is stored; this option neither opens nor reads the file.
    s.text("--patch-file", r->patch_file, "PATCH_FILE",
           "Path to a `git format-patch` file, or '-' to read from stdin");
    s.text("--euc", r->euc, "EUC", "Earliest-unique-commit of the repo");
    // Repeatable: every `--to` adds one pubkey, in command-line order.
    s.texts("--to", r->to, "TO", "Additional recipient pubkey(s) — can be specified multiple times");
    s.text("--reply-to", r->reply_to, "REPLY_TO", "Previous patch event id (series) or original root (revision)");
    s.flag("--root", r->root, "Mark as the first patch of a new series");
    s.flag("--root-revision", r->root_revision, "Mark as the first patch of a new revision of an existing series");
    s.text("--commit", r->commit, "COMMIT", "Commit ID this patch produces when applied");
    s.text("--parent-commit", r->parent_commit, "PARENT_COMMIT", "Parent commit ID");
    s.text("--commit-pgp-sig", r->commit_pgp_sig, "COMMIT_PGP_SIG", "PGP signature of the commit");
    s.text("--committer", r->committer, "COMMITTER", "Committer identity: 'name|email|timestamp|tz-offset-minutes'");
    tree.reader<PatchesCmd>(s, r);
  }
  {
    auto r = std::make_shared<P::Get>();
    Sub s = sub(g, "get", "Get a patch by event id");
    s.text("--event", r->event, "EVENT", "Patch event id (64-char hex)");
    tree.reader<PatchesCmd>(s, r);
  }
  {
    auto r = std::make_shared<P::List>();
    Sub s = sub(g, "list", "List patches for a repo");
    s.text("--repo-owner", r->repo_owner, "REPO_OWNER", "Repo owner pubkey (64-char hex)");
    s.text("--repo-id", r->repo_id, "REPO_ID", "Repo identifier (d-tag)");
    s.text("--author", r->author, "AUTHOR", "Filter by patch author pubkey");
    // Plain decimal only; the `limit` field's type sets both the accepted bounds and the range
    // text shown in the error.
    s.number("--limit", r->limit, "LIMIT", "Maximum number of results");
    tree.reader<PatchesCmd>(s, r);
  }
  {
    auto r = std::make_shared<P::Status>();
    Sub s = sub(g, "status", "Set status on a patch (open/merged/closed/draft — NIP-34 kind:1630-1633)");
    s.text("--root", r->root, "ROOT", "Root patch event id (first patch of the series/revision)");
    // word_choice makes `--status` required and accepts only these four exact, case-sensitive
    // words. Anything else raises a validation error that lists them, and the help line gets the
    // same `[possible values: ...]` suffix.
    word_choice(s, "--status", r->status, "STATUS", "New status", {"open", "merged", "closed", "draft"});
    s.text("--content", r->content, "CONTENT", "Markdown context for the status change ('-' to read from stdin)");
    auto* owner = s.text("--repo-owner", r->repo_owner, "REPO_OWNER", "Repo owner pubkey — requires --repo-id");
    auto* id = s.text("--repo-id", r->repo_id, "REPO_ID", "Repo identifier (d-tag) — requires --repo-owner");
    // Together, the two `needs` calls require owner and id to be given both or neither. CLI11
    // `needs` is one-way, so a single call would let `--repo-id` appear alone.
    owner->needs(id);
    id->needs(owner);
    s.text("--euc", r->euc, "EUC", "Earliest-unique-commit of the repo");
    // `status=merged only` is a statement in the help; nothing here ties `--revision` to the
    // chosen status.
    s.text("--revision", r->revision, "REVISION", "Root id of the revision that was accepted (status=merged only)");
    s.texts("--to", r->to, "TO",
            "Additional recipient pubkey(s) for the status event (besides the repo owner, which is tagged "
            "automatically when --repo-owner is given) — e.g. root/revision author. Can be specified multiple "
            "times");
    // Each `--q` value is stored as the raw string; this option does not split or check the
    // colon-separated forms.
    s.texts("--q", r->q, "Q",
            "Applied patch event id — can be specified multiple times (status=merged only). Accepts `<id>`, "
            "`<id>:<relay-url>`, or `<id>:<relay-url>:<pubkey>`");
    s.text("--merge-commit", r->merge_commit, "MERGE_COMMIT", "Merge commit id (status=merged only)");
    s.texts("--applied-as-commit", r->applied_as_commit, "APPLIED_AS_COMMIT",
            "Commit id applied to the target branch — can be specified multiple times (status=merged only)");
    tree.reader<PatchesCmd>(s, r);
  }
}

}  // namespace tessary_pruv_cli::cli_tree
