// The `social` group: text notes, contact lists and other lists.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

// Builds the `social` subcommands; each is bound to its own shared `SocialCmd` record and
// registered with `tree.reader`.
void add_social_group(Tree& tree) {
  auto* g = tree.open_group("social", "Publish notes and manage the social graph (NIP-01/02)");
  // Leaves `social` listed but without subcommands when `Tree::only` names a different group.
  if (g == nullptr) return;
  using S = SocialCmd;
  {
    auto r = std::make_shared<S::PublishNote>();
    Sub s = sub(g, "publish", "Publish a text note (NIP-01 kind:1)");
    s.text("--content", r->content, "CONTENT", "Text content of the note");
    s.text("--reply-to", r->reply_to, "REPLY_TO", "64-char hex event ID to reply to");
    tree.reader<SocialCmd>(s, r);
  }
  {
    auto r = std::make_shared<S::SetContactList>();
    Sub s = sub(g, "set-contacts", "Set your contact list (NIP-02 kind:3)");
    // The JSON is stored as a raw string; this option does not parse it.
    s.text("--contacts", r->contacts, "CONTACTS",
           "JSON array of contacts: [{\"pubkey\":\"hex\",\"relay_url\":\"...\",\"petname\":\"...\"}]");
    tree.reader<SocialCmd>(s, r);
  }
  {
    auto r = std::make_shared<S::GetEvent>();
    Sub s = sub(g, "event", "Get a single event by ID");
    s.text("--event", r->event, "EVENT", "64-char hex event ID");
    tree.reader<SocialCmd>(s, r);
  }
  {
    auto r = std::make_shared<S::GetUserNotes>();
    Sub s = sub(g, "notes", "Get recent notes published by a user");
    s.text("--pubkey", r->pubkey, "PUBKEY", "64-char hex pubkey of the author");
    // Decimal only, through `parse_decimal`. The default of 50 and cap of 100 in the help are not
    // applied by this option.
    s.number("--limit", r->limit, "LIMIT", "Maximum number of notes to return (default 50, max 100)");
    s.number("--before", r->before, "BEFORE", "Unix timestamp cursor — return notes created before this time");
    s.text("--before-id", r->before_id, "BEFORE_ID",
           "Event ID cursor — return notes created before this event (composite pagination with --before)");
    tree.reader<SocialCmd>(s, r);
  }
  {
    auto r = std::make_shared<S::GetContactList>();
    Sub s = sub(g, "contacts", "Get a user's contact list");
    s.text("--pubkey", r->pubkey, "PUBKEY", "64-char hex pubkey");
    tree.reader<SocialCmd>(s, r);
  }
  {
    auto r = std::make_shared<S::SetList>();
    Sub s = sub(g, "set-list", "Publish a NIP-51/NIP-65 social list or set");
    // `Sub::number` never marks an option required, so `->required()` makes `--kind` mandatory.
    // The listed kinds are help text only; any in-range integer parses.
    s.number("--kind", r->kind, "KIND", "Supported kind: 10000, 10001, 10002, 10003, 30000, or 30003")
        ->required();
    s.text("--tags", r->tags, "TAGS", "JSON array of Nostr tags, e.g. [[\"p\",\"<hex>\"],[\"d\",\"friends\"]]");
    // `false` picks the non-required `std::string` overload; `default_str` records the empty
    // string as the default.
    s.text("--content", r->content, "CONTENT", "Event content", false)->default_str("");
    tree.reader<SocialCmd>(s, r);
  }
  {
    auto r = std::make_shared<S::GetList>();
    Sub s = sub(g, "list", "Get NIP-51/NIP-65 social lists or sets by author and kind");
    s.text("--pubkey", r->pubkey, "PUBKEY", "64-char hex pubkey of the author");
    // Required for the same reason as in `set-list`.
    s.number("--kind", r->kind, "KIND", "Supported kind: 10000, 10001, 10002, 10003, 30000, or 30003")
        ->required();
    s.text("--d-tag", r->d_tag, "D_TAG", "Optional d-tag for parameterized replaceable sets");
    tree.reader<SocialCmd>(s, r);
  }
}

}  // namespace tessary_pruv_cli::cli_tree
