// The command tree of `tessary`: the global options, the channel, message,
// small-group, pack and moderation commands, and the reading of a parse into
// the records of args.hpp. Other groups add themselves from their own files.
#include <algorithm>
#include <iterator>

#include "tree.hpp"

#include "tessary_pruv_cli/env.hpp"

namespace tessary_pruv_cli {

// Both enums have two values, so every value other than Json prints as "compact".
const char* to_string(OutputFormat value) { return value == OutputFormat::Json ? "json" : "compact"; }
const char* to_string(ChannelVisibility value) {
  return value == ChannelVisibility::Open ? "open" : "private";
}
const char* to_string(ChannelType value) { return value == ChannelType::Stream ? "stream" : "forum"; }

namespace cli_tree {

// The help flags are split: -h raises the short help and --help raises the full help, in which
// parse_command_line swaps in the long descriptions. `only` carries the group chosen by
// invoked_group, or nothing, so that the group builders can leave out the other groups.
Tree::Tree(const std::string& program_name, std::optional<std::string> only_group)
    : app(help_texts::kCliAbout, program_name), only(std::move(only_group)) {
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.set_help_all_flag("--help", "Print help");
  // CLI11 treats a positive count as both minimum and maximum, so exactly one group must be named.
  // parse_command_line reads the minimum later to tell "group without subcommand" apart from other
  // parse errors.
  app.require_subcommand(1);
  Sub top(&app);
  // The global options go into optional fields. parse_command_line prefers a given flag over the
  // matching environment variable, so leaving a flag unset must stay distinguishable from giving
  // an empty value.
  top.text("--relay", relay_flag, "RELAY",
           "Relay URL (http:// or https://). Overrides TESSARY_PRUV_RELAY_URL env var");
  top.text("--private-key", key_flag, "PRIVATE_KEY",
           "Nostr private key (hex or nsec). This is the CLI's identity");
  top.text("--auth-tag", tag_flag, "AUTH_TAG",
           "NIP-OA auth tag JSON (owner attestation). Injected into every signed event");
  top.choice<OutputFormat>("--format", format_flag, "FORMAT",
                           "Output format: 'json' (default, full fields) or 'compact' (reduced fields)",
                           {{"json", OutputFormat::Json}, {"compact", OutputFormat::Compact}});

  // Groups in the order of the help listing.
  add_agents_group(*this);
  // The order of these calls is the order the groups appear in the top-level help listing.
  add_messages();
  add_channels();
  add_small_groups();  // canvas, reactions, emoji, dms, users, ... pack
  add_moderation();

  // `help` takes any words after it as extras. parse_command_line walks them afterwards to find
  // the command whose help is wanted, for example `help channels list`.
  help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_cmd->allow_extras();
}

// Each subcommand follows the same pattern: a fresh shared record, options bound to its fields,
// then reader<ChannelsCmd> to turn a parse of that subcommand into a ChannelsCmd.
void Tree::add_channels() {
  auto* g = open_group("channels", "Create, configure, and manage channels");
  if (g == nullptr) return;
  using C = ChannelsCmd;
  {
    auto r = std::make_shared<C::List>();
    Sub s = sub(g, "list", "List channels visible to the current identity",
                "Examples:\n  tessary-pruv channels list\n  tessary-pruv channels list --visibility open");
    s.choice<ChannelVisibility>("--visibility", r->visibility, "VISIBILITY", "Filter by visibility",
                                kVisibilities);
    s.flag("--member", r->member, "Only show channels where the current identity is a member");
    s.number("--limit", r->limit, "LIMIT", "Maximum number of channels to return [default: 500]");
    reader<ChannelsCmd>(s, r);
  }
  // Shared builder for subcommands whose only option is --channel. The record arrives as a
  // shared_ptr by value, so this one generic lambda serves every record type passed below.
  auto channel_only = [&](const char* name, const char* about, auto record) {
    Sub s = sub(g, name, about);
    s.text("--channel", record->channel, "CHANNEL", "Channel UUID");
    reader<ChannelsCmd>(s, record);
  };
  channel_only("get", "Get details for a single channel", std::make_shared<C::Get>());
  {
    auto r = std::make_shared<C::Search>();
    Sub s = sub(g, "search", "Search channels by human-readable name",
                "Examples:\n  tessary-pruv channels search --query composer\n"
                "  tessary-pruv channels search --query tessary-pruv-chat-composer --exact\n"
                "  tessary-pruv channels search --query design --include-archived");
    s.text("--query", r->query, "QUERY", "Search query (case-insensitive substring of channel name)");
    s.flag("--exact", r->exact, "Require an exact case-insensitive match instead of substring");
    s.flag("--include-archived", r->include_archived, "Include archived channels in results");
    s.number("--limit", r->limit, "LIMIT",
             "Maximum number of channel-metadata events to fetch from the relay [default: 1000]");
    reader<ChannelsCmd>(s, r);
  }
  {
    auto r = std::make_shared<C::Create>();
    Sub s = sub(g, "create", "Create a new channel",
                "Examples:\n"
                "  tessary-pruv channels create --name general --type stream --visibility open\n"
                "  tessary-pruv channels create --name design --type forum --visibility open "
                "--description \"Design discussions\"\n"
                "  tessary-pruv channels create --name standup --type stream --visibility open "
                "--ttl 3600  # ephemeral, archived after 1h idle\n"
                "  tessary-pruv channels create --name project-x --template \"Tessary-Pruv Team\"  "
                "# type/visibility/canvas/roster from the template; explicit flags override");
    s.text("--name", r->name, "NAME", "Channel name");
    auto* type = s.choice<ChannelType>("--type", r->channel_type, "CHANNEL_TYPE",
                                       "Channel type. Required unless --template supplies one",
                                       kChannelTypes);
    auto* vis = s.choice<ChannelVisibility>(
        "--visibility", r->visibility, "VISIBILITY",
        "Channel visibility. Required unless --template supplies one", kVisibilities);
    s.text("--description", r->description, "DESCRIPTION", "Channel description");
    s.number("--ttl", r->ttl, "SECONDS",
             "Make the channel ephemeral: lifetime in seconds. The relay archives it once this many "
             "seconds pass without a new message");
    auto* tmpl = s.text("--template", r->template_name, "TEMPLATE",
                        "Apply a desktop-local channel template by name (case-insensitive): supplies "
                        "default type/visibility/description/canvas, and resolves its agent roster "
                        "against the relay to add as members");
    s.text("--templates-file", r->templates_file, "PATH",
           "Override the channel-templates.json path (default: the desktop app's prod app-data "
           "dir). Mainly for the dev store or testing");
    // Required unless --template is given: checked once the parse is done.
    post_checks.push_back([app = s.app(), type, vis, tmpl] {
      // Every post-check runs after every successful parse, so it must do nothing when `create`
      // was not the selected subcommand or when --template was given.
      if (!app->parsed() || tmpl->count() > 0) return;
      std::vector<std::string> missing;
      if (type->count() == 0) missing.push_back("--type <CHANNEL_TYPE>");
      if (vis->count() == 0) missing.push_back("--visibility <VISIBILITY>");
      if (!missing.empty()) {
        std::string joined;
        // A separator goes before each name except the first, giving "--type <CHANNEL_TYPE>,
        // --visibility <VISIBILITY>" when both are missing.
        for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
        throw CLI::RequiredError("the following required arguments were not provided: " + joined);
      }
    });
    reader<ChannelsCmd>(s, r);
  }
  {
    auto r = std::make_shared<C::Update>();
    Sub s = sub(g, "update", "Update channel name, description, or ephemeral TTL");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID");
    s.text("--name", r->name, "NAME", "New channel name");
    s.text("--description", r->description, "DESCRIPTION", "New channel description");
    auto* ttl = s.number("--ttl", r->ttl, "SECONDS",
                         "Make the channel ephemeral (or change its lifetime): seconds until the "
                         "relay archives it after the last message. Conflicts with --no-ttl");
    auto* no_ttl = s.flag("--no-ttl", r->no_ttl, "Clear an existing TTL, making the channel permanent");
    // Giving both --ttl and --no-ttl is a parse error rather than a silent choice between them.
    ttl->excludes(no_ttl);
    reader<ChannelsCmd>(s, r);
  }
  {
    auto r = std::make_shared<C::Topic>();
    Sub s = sub(g, "topic", "Set the channel topic");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID");
    s.text("--topic", r->topic, "TOPIC", "New topic text");
    reader<ChannelsCmd>(s, r);
  }
  {
    auto r = std::make_shared<C::Purpose>();
    Sub s = sub(g, "purpose", "Set the channel purpose");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID");
    s.text("--purpose", r->purpose, "PURPOSE", "New purpose text");
    reader<ChannelsCmd>(s, r);
  }
  channel_only("join", "Join a channel", std::make_shared<C::Join>());
  channel_only("leave", "Leave a channel", std::make_shared<C::Leave>());
  channel_only("archive", "Archive a channel", std::make_shared<C::Archive>());
  channel_only("unarchive", "Unarchive a channel", std::make_shared<C::Unarchive>());
  channel_only("delete", "Delete a channel permanently", std::make_shared<C::Delete>());
  channel_only("members", "List members of a channel", std::make_shared<C::Members>());
  {
    auto r = std::make_shared<C::AddMember>();
    Sub s = sub(g, "add-member", "Add a member to a channel");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID");
    s.text("--pubkey", r->pubkey, "PUBKEY", "Member pubkey (64-char hex)");
    s.text("--role", r->role, "ROLE", "Member role (owner, admin, member, guest, bot)");
    reader<ChannelsCmd>(s, r);
  }
  {
    auto r = std::make_shared<C::RemoveMember>();
    Sub s = sub(g, "remove-member", "Remove a member from a channel");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID");
    s.text("--pubkey", r->pubkey, "PUBKEY", "Member pubkey (64-char hex)");
    reader<ChannelsCmd>(s, r);
  }
  {
    auto r = std::make_shared<C::SetAddPolicy>();
    Sub s = sub(g, "set-add-policy", "Set your channel addition policy");
    s.text("--policy", r->policy, "POLICY", "Policy: anyone | owner_only | nobody");
    reader<ChannelsCmd>(s, r);
  }
}

// Same pattern as the channel commands, with reader<MessagesCmd> turning a parse into a
// MessagesCmd.
void Tree::add_messages() {
  auto* g = open_group("messages", "Send, read, search, and manage messages");
  if (g == nullptr) return;
  using M = MessagesCmd;
  {
    auto r = std::make_shared<M::Send>();
    Sub s = sub(g, "send", "Send a message to a channel",
                "Examples:\n"
                "  tessary-pruv messages send --channel <UUID> --content \"hello\"\n"
                "  tessary-pruv messages send --channel <UUID> --content \"@yelmo check this\"\n"
                "  echo \"hello from stdin\" | tessary-pruv messages send --channel <UUID> --content -");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID (from 'tessary-pruv channels list')");
    s.text("--content", r->content, "CONTENT",
           "Message text — supports @mentions and markdown. Use '-' to read from stdin");
    s.number("--kind", r->kind, "KIND", "Nostr event kind (default: channel default)");
    s.text("--reply-to", r->reply_to, "REPLY_TO", "Event ID to reply to (creates a thread)");
    s.flag("--broadcast", r->broadcast, "Also publish to the Nostr network");
    s.texts("--file", r->files, "FILES", "Attach file(s) — uploads and includes as imeta tags");
    reader<MessagesCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::SendDiff>();
    Sub s = sub(g, "send-diff", "Send a code diff / patch to a channel");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID");
    s.text("--diff", r->diff, "DIFF", "Diff/patch content (use '-' to read from stdin)");
    s.text("--repo", r->repo, "REPO", "Repository URL (e.g. https://git.example.com/acme/widgets)");
    s.text("--commit", r->commit, "COMMIT", "Commit SHA");
    s.text("--file", r->file, "FILE", "Single file path within the repo");
    s.text("--parent-commit", r->parent_commit, "PARENT_COMMIT",
           "Parent commit SHA for three-way diff context");
    s.text("--source-branch", r->source_branch, "SOURCE_BRANCH", "Source branch name");
    s.text("--target-branch", r->target_branch, "TARGET_BRANCH", "Target branch name");
    s.number("--pr", r->pr, "PR", "Pull request number");
    s.text("--lang", r->lang, "LANG", "Language hint (auto-detected from file extension if omitted)");
    s.text("--description", r->description, "DESCRIPTION", "Human-readable description of the change");
    s.text("--reply-to", r->reply_to, "REPLY_TO", "Event ID to reply to (creates a thread)");
    reader<MessagesCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Edit>();
    Sub s = sub(g, "edit", "Edit a previously sent message");
    s.text("--event", r->event, "EVENT", "Event ID of the message to edit (64-char hex)");
    s.text("--content", r->content, "CONTENT", "New message content");
    reader<MessagesCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Delete>();
    Sub s = sub(g, "delete", "Delete a message by event ID");
    s.text("--event", r->event, "EVENT", "Event ID to delete (64-char hex)");
    // The UUID is checked inside the option callback, during parsing itself. A text that
    // nostr::parse_uuid refuses is passed to invalid_value together with the option's usage form
    // and the reason.
    auto* action = s.app()->add_option_function<std::string>(
        "--action-id",
        [r](const std::string& v) {
          auto uuid = nostr::parse_uuid(v);
          if (!uuid) invalid_value(v, "--action-id <ACTION_ID>", "expected a UUID");
          r->action_id = *uuid;
        },
        "Optional moderation audit action UUID for the public tombstone");
    // Sets the placeholder shown in help, matching the "NAME <VALUE>" style of the other options.
    action->type_name("ACTION_ID");
    s.text("--reason-code", r->reason_code, "REASON_CODE",
           "Optional machine-readable public reason code for the tombstone");
    s.text("--public-reason", r->public_reason, "PUBLIC_REASON",
           "Optional human-readable public reason for the tombstone");
    reader<MessagesCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Get>();
    Sub s = sub(g, "get", "Retrieve messages from a channel",
                "Examples:\n  tessary-pruv messages get --channel <UUID>\n"
                "  tessary-pruv messages get --channel <UUID> --limit 50 --kinds 1,1984");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID");
    s.number("--limit", r->limit, "LIMIT", "Maximum number of results to return");
    s.number("--before", r->before, "BEFORE", "Unix timestamp — return messages before this time");
    s.number("--since", r->since, "SINCE", "Unix timestamp — return messages after this time");
    s.text("--kinds", r->kinds, "KINDS", "Comma-separated event kinds to filter (e.g. 1,1984)");
    reader<MessagesCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Thread>();
    Sub s = sub(g, "thread", "Get a message thread (replies to a root message)");
    s.text("--channel", r->channel, "CHANNEL", "Channel UUID");
    s.text("--event", r->event, "EVENT", "Root message event ID (64-char hex)");
    s.number("--limit", r->limit, "LIMIT", "Maximum number of results to return");
    s.number("--depth-limit", r->depth_limit, "DEPTH_LIMIT", "Maximum reply nesting depth to include");
    reader<MessagesCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Search>();
    Sub s = sub(g, "search", "Full-text search across messages",
                "Examples:\n  tessary-pruv messages search --query checkout\n"
                "  tessary-pruv messages search --author npub1... --since 1783497600\n"
                "  tessary-pruv messages search --author Vimra --query checkout --limit 20");
    s.text("--query", r->query, "QUERY", "Search query string (optional when --author is given)");
    s.text("--author", r->author, "AUTHOR", "Filter by author: 64-char hex pubkey, npub, or display name");
    s.number("--since", r->since, "SINCE", "Unix timestamp — return messages after this time");
    s.number("--limit", r->limit, "LIMIT", "Maximum number of results to return");
    reader<MessagesCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Vote>();
    Sub s = sub(g, "vote", "Upvote or downvote a forum post");
    s.text("--event", r->event, "EVENT", "Event ID of the post to vote on (64-char hex)");
    s.text("--direction", r->direction, "DIRECTION", "Vote direction: \"up\" or \"down\"");
    reader<MessagesCmd>(s, r);
  }
}

// Groups whose subcommands are small are built inline. Each `if` skips the group when open_group
// gives null. The other groups come from their own add_* functions. The call order here fixes the
// help listing order.
void Tree::add_small_groups() {
  if (auto* g = open_group("canvas", "Get and set channel canvas documents")) {
    auto get = std::make_shared<CanvasCmd::Get>();
    Sub s = sub(g, "get", "Get the canvas document for a channel");
    s.text("--channel", get->channel, "CHANNEL", "Channel UUID");
    reader<CanvasCmd>(s, get);
    auto set = std::make_shared<CanvasCmd::Set>();
    Sub t = sub(g, "set", "Set (replace) the canvas document for a channel");
    t.text("--channel", set->channel, "CHANNEL", "Channel UUID");
    t.text("--content", set->content, "CONTENT", "Canvas content (markdown; use '-' to read from stdin)");
    reader<CanvasCmd>(t, set);
  }
  if (auto* g = open_group("reactions", "Add, remove, and list emoji reactions")) {
    auto add = std::make_shared<ReactionsCmd::Add>();
    Sub s = sub(g, "add", "Add an emoji reaction to a message");
    s.text("--event", add->event, "EVENT", "Event ID (64-char hex)");
    s.text("--emoji", add->emoji, "EMOJI", "Emoji character (e.g. '👍') or custom emoji shortcode");
    s.text("--emoji-url", add->emoji_url, "EMOJI_URL",
           "Image URL for a custom emoji reaction; when set, content becomes `:shortcode:`");
    reader<ReactionsCmd>(s, add);
    auto remove = std::make_shared<ReactionsCmd::Remove>();
    Sub t = sub(g, "remove", "Remove an emoji reaction from a message");
    t.text("--event", remove->event, "EVENT", "Event ID (64-char hex)");
    t.text("--emoji", remove->emoji, "EMOJI", "Emoji character to remove");
    reader<ReactionsCmd>(t, remove);
    auto get = std::make_shared<ReactionsCmd::Get>();
    Sub u = sub(g, "get", "List reactions on a message");
    u.text("--event", get->event, "EVENT", "Event ID (64-char hex)");
    reader<ReactionsCmd>(u, get);
  }
  add_emoji_group(*this);
  if (auto* g = open_group("dms", "List, open, and manage direct messages")) {
    auto list = std::make_shared<DmsCmd::List>();
    Sub s = sub(g, "list", "List direct message conversations");
    s.number("--limit", list->limit, "LIMIT", "Maximum number of results to return");
    reader<DmsCmd>(s, list);
    auto open = std::make_shared<DmsCmd::Open>();
    Sub t = sub(g, "open", "Open a new direct message with one or more users");
    t.texts("--pubkey", open->pubkeys, "PUBKEYS", "User pubkey(s) to DM (64-char hex, 1-8)");
    reader<DmsCmd>(t, open);
    auto add = std::make_shared<DmsCmd::AddMember>();
    Sub u = sub(g, "add-member", "Add a member to an existing DM conversation");
    u.text("--channel", add->channel, "CHANNEL", "DM conversation UUID");
    u.text("--pubkey", add->pubkey, "PUBKEY", "User pubkey to add (64-char hex)");
    reader<DmsCmd>(u, add);
    auto hide = std::make_shared<DmsCmd::Hide>();
    Sub v = sub(g, "hide", "Hide a DM conversation from your DM list");
    v.text("--channel", hide->channel, "CHANNEL", "DM conversation UUID");
    reader<DmsCmd>(v, hide);
  }
  add_users_group(*this);
  add_workflows_group(*this);
  if (auto* g = open_group("feed", "Read the activity feed")) {
    auto get = std::make_shared<FeedCmd::Get>();
    Sub s = sub(g, "get", "Get recent activity feed entries");
    s.number("--since", get->since, "SINCE", "Unix timestamp — return entries after this time");
    s.number("--limit", get->limit, "LIMIT", "Maximum number of results to return");
    s.text("--types", get->types, "TYPES",
           "Comma-separated feed types to include: mentions, needs_action, activity, agent_activity");
    reader<FeedCmd>(s, get);
  }
  add_social_group(*this);
  add_notes_group(*this);
  add_repos_group(*this);
  add_patches_group(*this);
  add_issues_group(*this);
  add_pr_group(*this);
  if (auto* g = open_group("media", "Upload and download relay Blossom media")) {
    auto get = std::make_shared<MediaCmd::Get>();
    Sub s = sub(g, "get", "Download relay media with Blossom get auth");
    // `input` is a required positional word: either a relay media URL or a hash path segment.
    auto* input = s.app()->add_option_function<std::string>(
        "input", [get](const std::string& v) { get->input = v; },
        "Relay media URL or sha256[.ext] path segment");
    input->type_name("INPUT")->required();
    // The option has both a short and a long name, so both -o and --output fill the same field.
    s.text("-o,--output", get->output, "OUTPUT",
           "Output path. Omit or use '-' to write raw bytes to stdout");
    reader<MediaCmd>(s, get);
  }
  if (auto* g = open_group("upload", "Upload files to the relay's Blossom store")) {
    auto file = std::make_shared<UploadCmd::File>();
    Sub s = sub(g, "file", "Upload a file to the relay's Blossom store");
    s.text("--file", file->file, "FILE", "Path to the file to upload");
    reader<UploadCmd>(s, file);
  }
  add_mem_group(*this);
  add_pack();
}

// Both pack subcommands take the directory as a required positional `path` rather than as an
// option.
void Tree::add_pack() {
  auto* g = open_group("pack", "Persona pack operations (local, no relay connection needed)");
  if (g == nullptr) return;
  // Same as the agents helper, with the name fixed to `path`. `field` is captured by reference and
  // must outlive the parse.
  auto positional = [](Sub& s, std::string& field) {
    auto* opt = s.app()->add_option_function<std::string>(
        "path", [&field](const std::string& v) { field = v; }, "Path to the pack directory");
    opt->type_name("PATH")->required();
  };
  auto validate = std::make_shared<PackCmd::Validate>();
  Sub s = sub(g, "validate", "Validate a persona pack directory");
  positional(s, validate->path);
  reader<PackCmd>(s, validate);
  auto inspect = std::make_shared<PackCmd::Inspect>();
  Sub t = sub(g, "inspect", "Inspect a persona pack — show metadata and effective config");
  positional(t, inspect->path);
  reader<PackCmd>(t, inspect);
}

// Same record-and-reader pattern, turning a parse into a ModerationCmd.
void Tree::add_moderation() {
  auto* g = open_group("moderation", "Community moderation — reports queue, bans, timeouts, audit trail");
  if (g == nullptr) return;
  using M = ModerationCmd;
  {
    auto r = std::make_shared<M::Reports>();
    Sub s = sub(g, "reports", "List reports in the moderation queue (newest first)",
                "Examples:\n  tessary-pruv moderation reports\n"
                "  tessary-pruv moderation reports --status open --limit 20");
    s.text("--status", r->status, "STATUS",
           "Filter by status: open | resolved | dismissed | escalated (default: all)");
    s.number("--limit", r->limit, "LIMIT", "Maximum number of reports to return [default: 50]");
    reader<ModerationCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Resolve>();
    Sub s = sub(g, "resolve", "Resolve or dismiss a report (kind 9044)",
                "Examples:\n"
                "  tessary-pruv moderation resolve --report <REPORT_EVENT_ID> --status dismissed "
                "--action dismiss\n"
                "  tessary-pruv moderation resolve --report <REPORT_EVENT_ID> --status resolved "
                "--action ban --reason \"rule 3\"");
    s.text("--report", r->report, "REPORT", "Hex event id of the kind:1984 report being resolved");
    s.text("--status", r->status, "STATUS", "Resolution status: resolved | dismissed");
    s.text("--action", r->action, "ACTION",
           "Action taken: delete | kick | ban | timeout | dismiss | escalate");
    s.text("--reason", r->reason, "REASON",
           "Optional reason — relayed to the reporter, so keep it tombstone-safe");
    reader<ModerationCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Ban>();
    Sub s = sub(g, "ban", "Ban a member from the community (kind 9040)",
                "Examples:\n  tessary-pruv moderation ban --pubkey <HEX>\n"
                "  tessary-pruv moderation ban --pubkey <HEX> --expires-in 604800 --reason "
                "\"repeated spam\"");
    s.text("--pubkey", r->pubkey, "PUBKEY", "Target member pubkey (hex)");
    s.number("--expires-in", r->expires_in, "EXPIRES_IN",
             "Ban duration in seconds from now (omit for a permanent ban)");
    s.number("--expires-at", r->expires_at, "EXPIRES_AT",
             "Absolute ban expiry as a unix timestamp (seconds)");
    s.text("--reason", r->reason, "REASON", "Optional private ban reason (audit only)");
    reader<ModerationCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Unban>();
    Sub s = sub(g, "unban", "Lift a member's ban (kind 9041)");
    s.text("--pubkey", r->pubkey, "PUBKEY", "Target member pubkey (hex)");
    reader<ModerationCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Timeout>();
    Sub s = sub(g, "timeout", "Time out a member — a write-block, not a disconnect (kind 9042)",
                "Examples:\n  tessary-pruv moderation timeout --pubkey <HEX> --expires-in 3600\n"
                "  tessary-pruv moderation timeout --pubkey <HEX> --expires-at 1783500000 --reason "
                "\"cool off\"");
    s.text("--pubkey", r->pubkey, "PUBKEY", "Target member pubkey (hex)");
    s.number("--expires-in", r->expires_in, "EXPIRES_IN", "Timeout duration in seconds from now");
    s.number("--expires-at", r->expires_at, "EXPIRES_AT",
             "Absolute timeout expiry as a unix timestamp (seconds)");
    s.text("--reason", r->reason, "REASON", "Optional private timeout reason (audit only)");
    reader<ModerationCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Untimeout>();
    Sub s = sub(g, "untimeout", "Clear a member's timeout early (kind 9043)");
    s.text("--pubkey", r->pubkey, "PUBKEY", "Target member pubkey (hex)");
    reader<ModerationCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Restricted>();
    Sub s = sub(g, "restricted", "List currently-restricted members (active ban or timeout)");
    reader<ModerationCmd>(s, r);
  }
  {
    auto r = std::make_shared<M::Audit>();
    Sub s = sub(g, "audit", "Read the moderation audit trail (newest first)");
    s.number("--limit", r->limit, "LIMIT", "Maximum number of audit rows to return [default: 50]");
    reader<ModerationCmd>(s, r);
  }
}

}  // namespace cli_tree

namespace {

using namespace cli_tree;

// The deepest command that the parse selected.
CLI::App* selected(CLI::App* app) {
  // Follows the first selected subcommand down each level. Every level allows only one, so this
  // ends at the deepest command selected. For `tessary channels list` the walk goes top level,
  // then `channels`, then `list`.
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// A byte-level UTF-8 check done before CLI11 sees the arguments. The lead byte gives the sequence
// length, and 0 marks a byte that cannot start one. For example, 0xC3 0xA9 decodes to U+00E9 and
// is accepted.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // 0xxxxxxx means 1 byte, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. Continuation bytes (10xxxxxx) and
    // 0xF8 and above get 0. A sequence that would run past the end also fails.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The lead byte keeps 7 minus len payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // These reject overlong forms (0xC0 0x80 decodes to 0, which is below 0x80), values above
    // U+10FFFF and UTF-16 surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

// Help of a command, its usage line naming the whole path ("tessary channels list").
// The formatter is called directly: App::help() would describe the selected
// subcommand instead (for `tessary help`, the help command itself).
std::string help_of(CLI::App* app) {
  // The path is built by walking up to the top app, whose name is the program name, giving for
  // example "tessary channels list".
  std::string path = app->get_name();
  for (CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent())
    path = parent->get_name() + " " + path;
  return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

// The group a command line enters, when that is plain from its words: the
// first word after the global options (each of which takes a value) that
// names a group; the empty name when there is no word at all (the top
// level's help or usage lists the groups by name only). Anything else (an
// unknown word or option, a help flag before the group) gives nothing and
// the whole tree is built, so every message stays as it was.
std::optional<std::string> invoked_group(const std::vector<std::string>& args) {
  // A group missing from this list still works, because invoked_group then returns nothing and the
  // whole tree is built. A word listed here must name a group that the tree can build on its own.
  static constexpr std::string_view kGroups[] = {
      "agents", "messages", "channels", "canvas", "reactions", "emoji", "dms",    "users",      "workflows", "social",
      "notes",  "repos",    "patches",  "issues", "pr",        "mem",   "feed",   "media",      "upload",    "pack",
      "moderation"};
  // These global options take their value as the next word. That word is skipped so that a value
  // such as "channels" is never mistaken for a group.
  static constexpr std::string_view kValued[] = {"--relay", "--private-key", "--auth-tag", "--format"};
  auto valued = [](std::string_view name) { return std::ranges::find(kValued, name) != std::end(kValued); };
  // A help flag seen before the group word means help was asked at the top level. The whole tree
  // is then needed, so the group word then gives nothing.
  bool help = false;
  // For example, "tessary --format json channels list" skips "json" as the value of --format, then
  // returns "channels".
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word == "-h" || word == "--help") {
      help = true;
    } else if (word.starts_with("-")) {
      if (valued(word)) {
        ++i;
        continue;
      }
      // The joined form "--relay=URL" carries its own value, so scanning goes on. Any other option
      // makes the group unclear and gives nothing.
      auto eq = word.find('=');
      if (eq == std::string_view::npos || !valued(word.substr(0, eq))) return std::nullopt;
    } else {
      if (help || std::ranges::find(kGroups, word) == std::end(kGroups)) return std::nullopt;
      return std::string(word);
    }
  }
  // Only options, or no words at all, were given. The empty name still narrows the tree, because
  // the top level's help lists the groups by name only.
  return std::string();
}

// Removes every trailing line feed so that callers can append exactly one, or none for failures.
std::string trim_newline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// Steps: take the program name, check every argument is UTF-8, build the tree for the invoked
// group, parse, run the post-checks, then either return a help or failure text or fill the Cli
// from flags and environment and read the selected command.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const Environment& env) {
  // The program name is the part of the first argument after its last '/'. For example
  // "/usr/bin/tessary" gives "tessary". It falls back to this default when the first argument is
  // missing or empty.
  std::string program = "tessary-pruv";
  if (!args.empty() && !args[0].empty()) {
    auto slash = args[0].find_last_of('/');
    program = slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
  }
  // Arguments are numbered from 1, after the program name. For example, a stray 0xFF byte in the
  // third word gives "argument 3 is not valid UTF-8".
  for (std::size_t i = 1; i < args.size(); ++i)
    if (!valid_utf8(args[i])) return ParseFailure{"argument " + std::to_string(i) + " is not valid UTF-8"};

  Tree tree(program, invoked_group(args));
  // CLI11's vector overload of parse consumes arguments from the back, so the list is reversed.
  // The program name is then last and is popped before parsing.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program name
  try {
    tree.app.parse(reversed);
    // Post-checks run inside the try so that their RequiredError is reported through the
    // ParseError branch below.
    for (auto& check : tree.post_checks) check();
  } catch (const CLI::CallForHelp&) {
    // -h gives the short help of the deepest selected command, ending in exactly one line feed.
    return HelpRequest{trim_newline(help_of(selected(&tree.app))) + "\n"};
  } catch (const CLI::CallForAllHelp&) {
    // --help swaps the long descriptions in just before formatting: the top level's long about,
    // the selected command's long about, and every option's long help. That way -h output keeps
    // the short texts.
    CLI::App* at = selected(&tree.app);
    if (at == &tree.app) tree.app.description(help_texts::kCliLongAbout);
    for (const auto& [app, text] : tree.long_abouts)
      if (app == at) at->description(text);
    for (const auto& [option, text] : tree.long_option_helps) option->description(text);
    return HelpRequest{trim_newline(help_of(at)) + "\n"};
  } catch (const CLI::ParseError& e) {
    // The error is reported against the deepest command the parse reached.
    CLI::App* at = selected(&tree.app);
    // A group (or the top level) named without its subcommand answers with
    // its own help, reported as the error text.
    if (at->get_require_subcommand_min() > 0 && at->get_subcommands().empty())
      return ParseFailure{trim_newline(help_of(at))};
    // Otherwise CLI11's own message is returned, followed by a pointer to --help.
    return ParseFailure{trim_newline(e.what()) + "\n\nFor more information, try '--help'."};
  }

  // The help subcommand parses cleanly, so the command it names is found here. For example `help
  // channels list` walks from the top level to `channels`, then to `list`.
  if (tree.help_cmd->parsed()) {
    CLI::App* target = &tree.app;
    for (const auto& word : tree.help_cmd->remaining()) {
      CLI::App* next = nullptr;
      try {
        // CLI11 throws OptionNotFound for an unknown subcommand name. The throw is caught so that
        // `next` stays null and an unknown word becomes an ordinary failure.
        next = target->get_subcommand(word);
      } catch (const CLI::OptionNotFound&) {
      }
      if (next == nullptr) return ParseFailure{"unrecognized subcommand '" + word + "'"};
      target = next;
    }
    return HelpRequest{trim_newline(help_of(target)) + "\n"};
  }

  Cli& cli = tree.cli;
  // An environment without a look-up function, or a variable set to the empty text, counts as
  // unset. So TESSARY_PRUV_RELAY_URL= behaves as if absent.
  auto from_env = [&](const char* name) -> std::optional<std::string> {
    auto value = env.get ? env.get(name) : std::nullopt;
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  // The flag wins over the environment. With neither, cli.relay keeps the value it already had.
  if (tree.relay_flag)
    cli.relay = *tree.relay_flag;
  else if (auto v = from_env("TESSARY_PRUV_RELAY_URL"))
    cli.relay = *v;
  // The key and the auth tag follow the same order but stay optional, so their absence reaches the
  // command unchanged.
  cli.private_key = tree.key_flag ? tree.key_flag : from_env("TESSARY_PRUV_PRIVATE_KEY");
  cli.auth_tag = tree.tag_flag ? tree.tag_flag : from_env("TESSARY_PRUV_AUTH_TAG");
  // With no --format, the output is JSON.
  cli.format = tree.format_flag.value_or(OutputFormat::Json);

  // The first registered command whose app was parsed is read from its shared record into cli.cmd.
  for (auto& [app, read] : tree.readers)
    if (app->parsed()) {
      cli.cmd = read();
      return std::move(cli);
    }
  // Reached when the parse succeeded but none of the registered commands was selected.
  return ParseFailure{"a subcommand is required but one was not provided"};
}

}  // namespace tessary_pruv_cli
