// The `mem` group: the agent's encrypted memory entries on the relay.
#include "tree.hpp"

namespace tessary_pruv_cli::cli_tree {

namespace {

// Registers a dashless, required positional whose callback copies the value into field.
// Positionals are filled in the order they are added, so "mem set notes hello" gives slug=notes
// and value=hello. field is captured by reference, so it must outlive parsing; the callers bind
// fields of shared request objects.
void positional(Sub& s, const char* name, std::string& field, const char* value_name) {
  auto* opt = s.app()->add_option_function<std::string>(name, [&field](const std::string& v) { field = v; }, "");
  opt->type_name(value_name)->required();
}

// Shared by the --agent option of ls, get and hash. set, patch and rm take no --agent.
constexpr const char* kAgentHelp = "Agent pubkey (hex) to read as this key's owner";

}  // namespace

void add_mem_group(Tree& tree) {
  auto* g = tree.open_group("mem", "Agent engram management — persistent memory per NIP-AE");
  if (g == nullptr) return;
  using M = MemCmd;
  {
    auto r = std::make_shared<M::Ls>();
    // ls is the only subcommand that gives --owner a help text; the others pass an empty string.
    Sub s = sub(g, "ls", "List non-tombstoned memory entries");
    s.text("--owner", r->owner, "OWNER", "Owner pubkey (hex). Overrides TESSARY_PRUV_AUTH_TAG");
    s.text("--agent", r->agent, "AGENT", kAgentHelp);
    s.flag("--json", r->json, "Emit JSON instead of tab-delimited lines");
    tree.reader<MemCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Get>();
    Sub s = sub(g, "get", "Print the value of a slug to stdout (no trailing newline)");
    // The slug is required, so "mem get" with no argument fails during parsing, before any relay
    // access.
    positional(s, "slug", r->slug, "SLUG");
    s.text("--owner", r->owner, "OWNER", "");
    s.text("--agent", r->agent, "AGENT", kAgentHelp);
    tree.reader<MemCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Hash>();
    // The printed digest is the value that patch's --base-hash expects.
    Sub s = sub(g, "hash", "Print sha256(value) in hex (use as `--base-hash` for `mem patch`)");
    positional(s, "slug", r->slug, "SLUG");
    s.text("--owner", r->owner, "OWNER", "");
    s.text("--agent", r->agent, "AGENT", kAgentHelp);
    tree.reader<MemCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Set>();
    Sub s = sub(g, "set", "Set a slug's value. Pass `-` to read the value from stdin");
    positional(s, "slug", r->slug, "SLUG");
    positional(s, "value", r->value, "VALUE");
    s.text("--owner", r->owner, "OWNER", "");
    // This flag applies to set; patch has its own --allow-empty for an empty result.
    s.flag("--allow-empty", r->allow_empty,
           "Allow committing an empty value. Without this, a zero-byte stdin read is rejected to prevent silent "
           "data loss from upstream pipeline failures");
    tree.reader<MemCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Patch>();
    Sub s = sub(g, "patch", "Apply a unified diff to a slug's current value (safer than set)");
    positional(s, "slug", r->slug, "SLUG");
    // With no --patch-file, the diff is read from stdin.
    s.text("--patch-file", r->patch_file, "PATCH_FILE", "Read the patch from a file instead of stdin");
    s.text("--base-hash", r->base_hash, "BASE_HASH",
           "sha256 hex digest (lowercase) of the value the patch was generated against. Hashes the exact UTF-8 "
           "bytes returned by `tessary-pruv mem get`, not normalized lines. Run `tessary-pruv mem hash <slug>` "
           "to capture this before editing");
    // --base-hash and --no-base-hash are not tied to each other here, so parsing accepts both
    // together or neither.
    s.flag("--no-base-hash", r->no_base_hash,
           "Skip the base-hash check. Unsafe if concurrent edits are possible — the patch will be applied "
           "against whatever the current value is, even if another agent rewrote it after the patch was "
           "generated");
    s.flag("--dry-run", r->dry_run, "Echo the input patch + resulting sha256 and exit without writing");
    s.flag("--allow-empty", r->allow_empty, "Allow committing an empty result");
    s.text("--owner", r->owner, "OWNER", "");
    // Pairs the patch subcommand with a longer description. In this file, patch is the only
    // subcommand given one, and tree.long_abouts keeps the pairing.
    tree.long_abouts.emplace_back(
        s.app(),
        "Apply a unified diff to a slug's current value (safer than set).\n\nReads the diff from stdin or "
        "`--patch-file`. Refuses to apply if the slug has changed since `--base-hash` was captured, and refuses "
        "hunks whose context doesn't match the current value verbatim.");
    tree.reader<MemCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Rm>();
    // rm takes only the slug and --owner, and has no flag to override its tombstone.
    Sub s = sub(g, "rm", "Publish a tombstone for a slug (cannot be used on `core`)");
    positional(s, "slug", r->slug, "SLUG");
    s.text("--owner", r->owner, "OWNER", "");
    tree.reader<MemCmd>(s, r);
  }
}

}  // namespace tessary_pruv_cli::cli_tree
