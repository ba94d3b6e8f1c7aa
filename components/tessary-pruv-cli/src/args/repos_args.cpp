// The `repos` group: repository announcements and, under `protect`, the
// branch and tag protection rules kept on them.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

namespace {

// Word-to-enum table for `--push`. Its order sets the order of the `[possible values: ...]`
// listing appended to the option's help.
const std::vector<std::pair<std::string, RepoPushRole>> kPushRoles = {
    {"owner", RepoPushRole::Owner}, {"admin", RepoPushRole::Admin}, {"member", RepoPushRole::Member}};
// What each role means, shown by `--help`.
constexpr const char* kPushRolesHelp =
    "Minimum role allowed to push\n"
    "Possible values:\n"
    "- owner:  Repository owner only\n"
    "- admin:  Repository owner or channel admin\n"
    "- member: Any channel member";

// `protect` subcommands read into the nested record.
template <class Alt>
void protect_reader(Tree& tree, Sub s, std::shared_ptr<Alt> record) {
  // Works like `Tree::reader` but wraps the record one level deeper, in `ReposProtectCmd` inside
  // `ReposCmd`; the template there builds only `Group{record}`.
  tree.readers.emplace_back(s.app(),
                            [record] { return Cmd{ReposCmd{ReposProtectCmd{std::move(*record)}}}; });
}

}  // namespace

// Builds the `repos` group: three direct subcommands, then a nested `protect` group whose
// subcommands are registered through `protect_reader`.
void add_repos_group(Tree& tree) {
  auto* g = tree.open_group("repos", "Announce and discover git repositories (NIP-34)");
  // Returning here also skips the nested `protect` group, which is built only when `repos` is
  // wanted.
  if (g == nullptr) return;
  using R = ReposCmd;
  {
    auto r = std::make_shared<R::Create>();
    Sub s = sub(g, "create", "Announce a git repository (NIP-34)");
    s.text("--id", r->id, "ID", "Repository identifier: [a-zA-Z0-9._-]{1,64}");
    s.text("--name", r->name, "NAME", "Human-readable display name");
    s.text("--description", r->description, "DESCRIPTION", "Repository description");
    // Each `--clone` adds one URL to `clone_urls`, and their order is kept.
    s.texts("--clone", r->clone_urls, "CLONE_URLS", "Clone URL(s) — can be specified multiple times");
    s.text("--web", r->web, "WEB", "Web browsing URL");
    s.texts("--nostr-relay", r->relays, "RELAYS",
            "Preferred Nostr relay(s) for repo discovery — can be specified multiple times");
    tree.reader<ReposCmd>(s, r);
  }
  {
    auto r = std::make_shared<R::Get>();
    Sub s = sub(g, "get", "Get a repository announcement");
    s.text("--id", r->id, "ID", "Repository identifier (d-tag)");
    s.text("--owner", r->owner, "OWNER", "Owner pubkey (64-char hex). Omit to match any owner");
    tree.reader<ReposCmd>(s, r);
  }
  {
    auto r = std::make_shared<R::List>();
    Sub s = sub(g, "list", "List repository announcements");
    s.text("--owner", r->owner, "OWNER", "Owner pubkey (64-char hex). Omit for your repos");
    s.number("--limit", r->limit, "LIMIT", "Maximum number of results");
    tree.reader<ReposCmd>(s, r);
  }

  // `group` makes `protect` demand exactly one subcommand, so `repos protect` on its own fails to
  // parse.
  auto* protect = group(*g, "protect", "Manage branch and tag protection rules on one of your repositories");
  using P = ReposProtectCmd;
  {
    auto r = std::make_shared<P::List>();
    Sub s = sub(protect, "list", "List the repository's protection rules");
    s.text("--id", r->id, "ID", "Repository identifier (d-tag)");
    protect_reader(tree, s, r);
  }
  {
    auto r = std::make_shared<P::Set>();
    Sub s = sub(protect, "set", "Create or replace the rule for an exact ref pattern");
    s.text("--id", r->id, "ID", "Repository identifier (d-tag)");
    s.text("--ref", r->ref_pattern, "REF_PATTERN", "Full ref pattern, such as refs/heads/main or refs/heads/*");
    // `choice` binds an optional enum field and accepts only `owner`, `admin` or `member`. The
    // returned option is paired with kPushRolesHelp so that `--help` shows the per-role
    // explanation in place of the short help.
    tree.long_option_helps.emplace_back(
        s.choice<RepoPushRole>("--push", r->push, "PUSH", "Minimum role allowed to push", kPushRoles), kPushRolesHelp);
    s.flag("--no-force-push", r->no_force_push, "Reject non-fast-forward updates");
    s.flag("--no-delete", r->no_delete, "Reject deletion of matching refs");
    s.flag("--require-patch", r->require_patch, "Require the NIP-34 patch workflow instead of direct pushes");
    protect_reader(tree, s, r);
  }
  {
    auto r = std::make_shared<P::Remove>();
    // Uses the same id and ref option names as `set` but binds them to the `Remove` record, so a
    // parse fills only the chosen subcommand's record.
    Sub s = sub(protect, "remove", "Remove every protection rule for an exact ref pattern");
    s.text("--id", r->id, "ID", "Repository identifier (d-tag)");
    s.text("--ref", r->ref_pattern, "REF_PATTERN", "Full ref pattern to remove");
    protect_reader(tree, s, r);
  }
}

}  // namespace tessary_pruv_cli::cli_tree
