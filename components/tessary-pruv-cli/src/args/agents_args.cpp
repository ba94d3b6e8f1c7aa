// The `agents` group: owner-reviewed drafts, identity archive requests and
// the relay's archived-identities list.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

namespace {

// Adds a required positional argument whose callback writes the value into `field` while parsing
// runs. `field` is captured by reference, so the record that owns it must still exist at parse
// time.
void positional(Sub& s, const char* name, std::string& field, const char* value_name, const char* help) {
  auto* opt = s.app()->add_option_function<std::string>(
      name, [&field](const std::string& v) { field = v; }, help);
  // Because the argument is required, a command line without it fails to parse instead of leaving
  // `field` empty.
  opt->type_name(value_name)->required();
}

}  // namespace

// Each subcommand gets a fresh shared record. Its options are bound to that record's fields, and
// the record is then registered with tree.reader<AgentsCmd> so that a parse of that subcommand can
// be read back into an AgentsCmd.
void add_agents_group(Tree& tree) {
  auto* g = tree.open_group("agents", "Draft owner-reviewed agent creation and updates");
  // On a null group nothing is added, so none of the subcommands below exist in this tree.
  if (g == nullptr) return;
  using A = AgentsCmd;
  {
    auto r = std::make_shared<A::DraftCreate>();
    Sub s = sub(g, "draft-create", "Open a prefilled create-agent form in the owner's Tessary-Pruv Desktop");
    s.text("--channel", r->channel, "CHANNEL", "Current channel UUID; the new agent is added here after save");
    s.text("--display-name", r->display_name, "DISPLAY_NAME", "Proposed agent name");
    s.text("--system-prompt", r->system_prompt, "SYSTEM_PROMPT", "Proposed instructions; use '-' to read from stdin");
    tree.reader<AgentsCmd>(s, r);
  }
  {
    auto r = std::make_shared<A::DraftUpdate>();
    Sub s = sub(g, "draft-update", "Open a prefilled edit-agent form in the owner's Tessary-Pruv Desktop");
    s.text("--channel", r->channel, "CHANNEL", "Current channel UUID");
    s.text("--agent-name", r->agent_name, "AGENT_NAME", "Current name of the personal agent to update");
    s.text("--display-name", r->display_name, "DISPLAY_NAME", "");
    s.text("--system-prompt", r->system_prompt, "SYSTEM_PROMPT",
           "Replacement instructions; use '-' to read from stdin");
    s.text("--runtime", r->runtime, "RUNTIME", "");
    s.text("--provider", r->provider, "PROVIDER", "");
    s.text("--model", r->model, "MODEL", "");
    // Only the two listed words are accepted for --respond-to, and each is mapped to its
    // RespondToArg value.
    auto* respond = s.choice<RespondToArg>("--respond-to", r->respond_to, "RESPOND_TO", "",
                                           {{"owner-only", RespondToArg::OwnerOnly}, {"anyone", RespondToArg::Anyone}});
    // The help argument passed to choice is empty, so this description is the only help text the
    // option shows.
    respond->description("[possible values: owner-only, anyone]");
    tree.reader<AgentsCmd>(s, r);
  }
  {
    auto r = std::make_shared<A::Archive>();
    // The fourth argument is the long text that --help shows for this subcommand, in place of the
    // one-line about.
    Sub s = sub(g, "archive", "Submit a NIP-IA archive request for an identity (kind 9035)",
                "The relay chooses the consent path (self / admin / owner) from the submitted request; this "
                "command does not retry with a different shape.\n\n"
                "Suggested --reason codes (unknown values are allowed): rotated, retired, bot-rebuilt, "
                "left-organization, spam\n\n"
                "Archiving a third-party identity is a human owner/admin action: an agent running under "
                "TESSARY_PRUV_AUTH_TAG signs as itself, so it can only ever satisfy the self path (target == "
                "signer) — not the owner-of-agent path for another identity.\n\n"
                "Examples:\n"
                "  tessary-pruv agents archive <PUBKEY> --reason retired\n"
                "  tessary-pruv agents archive <PUBKEY> --reason bot-rebuilt --replaced-by <NEW_PUBKEY>");
    // Unlike the other options, the target is given as a bare word, as in the examples above.
    positional(s, "target_pubkey", r->target_pubkey, "TARGET_PUBKEY", "Target identity pubkey (hex)");
    s.text("--reason", r->reason, "REASON", "Machine-readable reason code, max 64 UTF-8 bytes");
    s.text("--replaced-by", r->replaced_by, "REPLACED_BY",
           "Rotation pointer pubkey (hex); must differ from the target");
    s.text("--content", r->content, "CONTENT", "Optional human-readable note (not parsed for authorization)",
           false);
    tree.reader<AgentsCmd>(s, r);
  }
  {
    auto r = std::make_shared<A::Unarchive>();
    Sub s = sub(g, "unarchive", "Submit a NIP-IA unarchive request for an identity (kind 9036)",
                "Examples:\n  tessary-pruv agents unarchive <PUBKEY> --reason returned");
    positional(s, "target_pubkey", r->target_pubkey, "TARGET_PUBKEY", "Target identity pubkey (hex)");
    s.text("--reason", r->reason, "REASON", "Machine-readable reason code, max 64 UTF-8 bytes");
    s.text("--content", r->content, "CONTENT", "Optional human-readable note (not parsed for authorization)",
           false);
    tree.reader<AgentsCmd>(s, r);
  }
  {
    // No options are added, but the record is still registered, so selecting `archived` alone
    // produces its command.
    auto r = std::make_shared<A::Archived>();
    Sub s = sub(g, "archived", "Read the relay's current NIP-IA archive snapshot (kind 13535)",
                "Verifies the snapshot's NIP-11 `self` authorship, event id, signature, and NIP-70 `-` protection "
                "tag before trusting it. Any trust failure is a nonzero-exit error, never a false-empty success "
                "— this command's whole purpose is verification.\n\n"
                "Examples:\n  tessary-pruv agents archived");
    tree.reader<AgentsCmd>(s, r);
  }
}

}  // namespace tessary_pruv_cli::cli_tree
