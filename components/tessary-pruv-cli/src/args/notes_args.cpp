// The `notes` group: long-form notes keyed by the author and a slug.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

// Registers the `notes` subcommands. Each block makes a heap record, binds options to its fields
// and hands it to `tree.reader`, so the chosen subcommand's values can be moved into a `Cmd` after
// parsing.
void add_notes_group(Tree& tree) {
  auto* g = tree.open_group("notes", "Publish and edit long-form NIP-23 notes — team knowledge base");
  // open_group has already added `notes` to the top-level app, so the group stays listed by name
  // and description. Returning here skips building its subcommands when `Tree::only` selects
  // another group.
  if (g == nullptr) return;
  using N = NotesCmd;
  {
    // The record is shared rather than local because the option callbacks below keep references
    // into its fields, and the reader lambda holds the pointer until the parse is done.
    auto r = std::make_shared<N::Set>();
    // The examples string becomes the subcommand's help footer; `sub` sets a footer only when the
    // string is non-empty.
    Sub s = sub(g, "set", "Create or update a note. Idempotent upsert keyed by `(me, --name)`",
                "Examples:\n"
                "  echo '# Hello' | tessary-pruv notes set --name hello --title 'Hello' --content -\n"
                "  tessary-pruv notes set --name hello --tag onboarding --content - < draft.md");
    s.text("--name", r->name, "NAME", "Slug — becomes the `d` tag. `[a-z0-9._-]{1,80}`");
    s.text("--title", r->title, "TITLE",
           "Note title (NIP-23 `title` tag). Required on first create; omit to carry; `\"\"` to clear");
    s.text("--summary", r->summary, "SUMMARY",
           "Short summary (NIP-23 `summary` tag). Omit to carry; `\"\"` to clear");
    // Each `--tag` occurrence takes exactly one value and all occurrences are kept, so `--tag a
    // --tag b` yields two entries instead of only the last one.
    s.texts("--tag", r->tags, "TAGS",
            "Topic tag (NIP-23 `t` tag). May be repeated. Replaces (not merges) existing tags on edit; "
            "omit to carry forward");
    s.flag("--clear-tags", r->clear_tags,
           "Clear all `t` tags on update. Mutually exclusive with `--tag`. Without this and without "
           "`--tag`, existing tags are carried forward");
    s.text("--content", r->content, "CONTENT", "Markdown body. Use `-` to read from stdin");
    s.flag("--allow-empty", r->allow_empty,
           "Allow committing an empty body (refused by default to catch upstream pipeline failures)");
    // Stored so that `--help` shows this longer text in place of the one-line about passed to
    // `sub`.
    tree.long_abouts.emplace_back(
        s.app(),
        "Create or update a note. Idempotent upsert keyed by `(me, --name)`.\n\n`published_at` is preserved on "
        "edits (only set on first create). `--title` is required on first create; on subsequent edits the existing "
        "title is carried forward when `--title` is omitted, and `--title \"\"` explicitly clears it.");
    tree.reader<NotesCmd>(s, r);
  }
  {
    auto r = std::make_shared<N::Get>();
    Sub s = sub(g, "get", "Read a note by `--naddr` (exact) or `--name <slug>` (cross-author lookup)");
    s.text("--naddr", r->naddr, "NADDR",
           "NIP-19 `naddr1…` or `30023:<pubkey>:<slug>` coordinate. Mutually exclusive with `--name`");
    s.text("--name", r->name, "NAME", "Slug to look up across authors. Mutually exclusive with `--naddr`");
    s.text("--author", r->author, "AUTHOR",
           "Disambiguate `--name` to a specific author (hex pubkey, display name, or `me`)");
    s.flag("--latest", r->latest,
           "On an ambiguous `--name` (multiple authors), pick the most recently updated note instead of "
           "erroring. Mutually exclusive with `--author` and `--naddr`");
    s.flag("--content-only", r->content_only, "Print only the markdown body, not the full event JSON");
    tree.reader<NotesCmd>(s, r);
  }
  {
    auto r = std::make_shared<N::Ls>();
    Sub s = sub(g, "ls", "List notes. Defaults to your own");
    // Passing `false` picks the `std::string` overload and leaves the option optional;
    // `default_str` records `me` as its default string.
    s.text("--author", r->author, "AUTHOR", "Hex pubkey, display name, `me`, or `all`", false)
        ->default_str("me");
    s.text("--tag", r->tag, "TAG", "Filter by NIP-23 `t` tag");
    // Read through parse_decimal, so `+5`, `0x10`, `5k` or an out-of-range value is refused with a
    // message naming the field type's range. The 50 and 200 figures in the help are not applied by
    // this option.
    s.number("--limit", r->limit, "LIMIT", "Max results (default 50, hard cap 200)");
    tree.reader<NotesCmd>(s, r);
  }
  {
    auto r = std::make_shared<N::Rm>();
    Sub s = sub(g, "rm", "Delete one of your own notes via NIP-09 (kind:5)");
    s.text("--name", r->name, "NAME", "Slug of the note to delete. Only your own notes can be removed");
    tree.long_abouts.emplace_back(
        s.app(),
        "Delete one of your own notes via NIP-09 (kind:5).\n\nEmits an a-tag-only deletion targeting the "
        "addressable coordinate `30023:<pubkey>:<slug>` (no `e` tag — an `e` tag would route around the relay's "
        "coordinate soft-delete and leave the note alive). Read-before- write gives a clean NotFound when there's "
        "nothing to delete.");
    tree.reader<NotesCmd>(s, r);
  }
}

}  // namespace tessary_pruv_cli::cli_tree
