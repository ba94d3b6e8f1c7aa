// The `emoji` group: the caller's own custom emoji set and the workspace
// palette.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

// Builds the emoji subcommands on the group that open_group returns; each block below binds one
// request object's fields to options and then hands the object to tree.reader.
void add_emoji_group(Tree& tree) {
  auto* g = tree.open_group("emoji",
                  "Manage your custom emoji set (workspace palette is the union of all members' sets)");
  // A null group means nothing is built, so none of the five subcommands are registered.
  if (g == nullptr) return;
  using E = EmojiCmd;
  {
    // The request is held by shared_ptr because the options keep references to its fields, so the
    // object must outlive this block's local r.
    auto r = std::make_shared<E::List>();
    Sub s = sub(g, "list", "List the workspace custom emoji palette (union of every member's set)");
    tree.reader<EmojiCmd>(s, r);
  }
  {
    auto r = std::make_shared<E::Set>();
    Sub s = sub(g, "set", "Add or update a custom emoji in your own set");
    s.text("--shortcode", r->shortcode, "SHORTCODE", "Emoji shortcode, without surrounding colons");
    s.text("--url", r->url, "URL", "Image URL for the emoji");
    tree.reader<EmojiCmd>(s, r);
  }
  {
    auto r = std::make_shared<E::Rm>();
    Sub s = sub(g, "rm", "Remove a custom emoji from your own set");
    s.text("--shortcode", r->shortcode, "SHORTCODE", "Emoji shortcode, without surrounding colons");
    tree.reader<EmojiCmd>(s, r);
  }
  {
    auto r = std::make_shared<E::Export>();
    Sub s = sub(g, "export", "Export custom emojis to stdout or a file");
    s.text("--file", r->file, "FILE", "Write JSON to this file path instead of stdout");
    // Unlike the plain text options, this callback maps the word to an enum: "--scope workspace"
    // sets EmojiScope::Workspace, and "--scope all" goes to invalid_value with the two allowed
    // words.
    auto* scope = s.app()->add_option_function<std::string>(
        "--scope",
        [r](const std::string& v) {
          if (v == "own")
            r->scope = EmojiScope::Own;
          else if (v == "workspace")
            r->scope = EmojiScope::Workspace;
          else
            invalid_value(v, display("--scope", "SCOPE"), "[possible values: own, workspace]");
        },
        "Export your own set (default) or the full workspace palette [possible values: own, workspace]");
    // r->scope is written only inside the callback, so "own" here is the default shown in help.
    scope->type_name("SCOPE")->default_str("own");
    tree.reader<EmojiCmd>(s, r);
  }
  {
    auto r = std::make_shared<E::Import>();
    Sub s = sub(g, "import", "Import custom emojis from stdin or a file into your own set");
    s.text("--file", r->file, "FILE", "Read JSON from this file path instead of stdin");
    // With neither flag set, import merges into the existing set.
    s.flag("--replace", r->replace, "Replace your entire set instead of merging");
    s.flag("--dry-run", r->dry_run, "Print what would be published without writing");
    tree.reader<EmojiCmd>(s, r);
  }
}

}  // namespace tessary_pruv_cli::cli_tree
