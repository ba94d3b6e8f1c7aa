// The messages group's handler and its two sending commands. A message's
// `p` tags decide who is notified and its `e` tags where it is shown, so the
// mention and thread lookups here are what makes a message reach people.
#include "tessary_pruv_cli/commands/messages.hpp"

#include <map>
#include <ostream>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/messages_internal.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/mentions.hpp"
#include "tessary_pruv_sdk/message.hpp"

namespace tessary_pruv_cli::commands::messages {

using platform::json;
using tessary_pruv_sdk::Uuid;
using tessary_pruv_sdk::builders::AttachmentTag;
using tessary_pruv_sdk::builders::ThreadRef;

namespace {

constexpr std::uint16_t KIND_CHAT = tessary_pruv_sdk::builders::KIND_CHANNEL_MESSAGE;
constexpr std::uint16_t KIND_POST = tessary_pruv_sdk::builders::KIND_FORUM_POST;
constexpr std::uint16_t KIND_COMMENT = tessary_pruv_sdk::builders::KIND_FORUM_COMMENT;
// Kind of the channel's member list event; fetch_member_pubkeys looks it up by its `d` tag, which
// equals the channel id.
constexpr std::uint16_t KIND_MEMBER_LIST = 39002;

// The builder for the chosen kind; `content` is the full event text.
tessary_pruv_sdk::builders::BuildResult build_for_kind(std::uint16_t kind, const Uuid& channel,
                                                       std::string_view content,
                                                       const std::optional<ThreadRef>& thread,
                                                       const std::vector<std::string>& mentions, bool broadcast,
                                                       const std::vector<AttachmentTag>& attachments) {
  namespace b = tessary_pruv_sdk::builders;
  // A forum post ignores `thread` and `broadcast`. A comment dereferences `thread`, so it must be
  // set; cmd_send_message guarantees that by requiring --reply-to for comments. Every other kind
  // goes to build_message.
  if (kind == KIND_POST) return b::build_forum_post(channel, content, mentions, attachments);
  if (kind == KIND_COMMENT) return b::build_forum_comment(channel, content, *thread, mentions, attachments);
  return b::build_message(channel, content, thread, mentions, broadcast, attachments);
}

// Gives the name used in error text; it follows the same kind dispatch as build_for_kind.
const char* builder_name(std::uint16_t kind) {
  if (kind == KIND_POST) return "build_forum_post";
  if (kind == KIND_COMMENT) return "build_forum_comment";
  return "build_message";
}

}  // namespace

// Sends a single filter. A failed query, an answer that will not parse, or an answer that is not
// an array all give an empty list, so a failed lookup looks the same as having no results.
std::vector<json> fetch_events(const TessaryPruvClient& client, const json& filter) {
  auto body = client.query_multi({filter});
  if (!body) return {};
  auto parsed = platform::parse(*body);
  if (!parsed || !parsed->is_array()) return {};
  return std::vector<json>(parsed->begin(), parsed->end());
}

// Asks for one member list event for the channel and reads the first one returned; with no event
// the channel has no known members.
std::vector<std::string> fetch_member_pubkeys(const TessaryPruvClient& client, std::string_view channel) {
  auto events = fetch_events(client, json{{"#d", json::array({std::string(channel)})},
                                          {"kinds", json::array({KIND_MEMBER_LIST})},
                                          {"limit", 1}});
  if (events.empty()) return {};
  return parse_member_pubkeys(events.front());
}

std::vector<std::string> resolve_content_mentions(const TessaryPruvClient& client, std::string_view channel,
                                                  std::string_view body) {
  // A body without '@' cannot mention anyone by name, so the member and profile queries are
  // skipped entirely.
  if (body.find('@') == std::string_view::npos) return {};
  auto members = fetch_member_pubkeys(client, channel);
  if (members.empty()) return {};
  // The limit is the member count, which allows one profile per member.
  auto profiles = fetch_events(client, json{{"authors", members},
                                            {"kinds", json::array({tessary_pruv_sdk::builders::KIND_PROFILE})},
                                            {"limit", members.size()}});

  // A name may belong to several members; each keeps the order of the answer.
  std::map<std::string, std::vector<std::string>> keys_by_name;
  std::vector<std::string> known;
  for (const auto& event : profiles) {
    if (!event.is_object()) continue;
    auto pubkey = event.find("pubkey");
    auto content = event.find("content");
    if (pubkey == event.end() || !pubkey->is_string() || content == event.end() || !content->is_string())
      continue;
    auto profile = platform::parse(content->get_ref<const std::string&>());
    if (!profile || !profile->is_object()) continue;
    // A present display_name decides, even when it is empty or not a text.
    auto shown = profile->find("display_name");
    if (shown == profile->end()) shown = profile->find("name");
    // A profile is skipped when its chosen field is missing, is not text, or is empty.
    if (shown == profile->end() || !shown->is_string() || shown->get_ref<const std::string&>().empty()) continue;
    std::string name = shown->get<std::string>();
    // Only ASCII letters are lowercased and other bytes stay as they are, so "Ann" and "ANN" are
    // both stored as "ann".
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Two members with the same name both land under that key, so one mention notifies both of
    // them; `known` then lists the name twice.
    keys_by_name[name].push_back(pubkey->get<std::string>());
    known.push_back(std::move(name));
  }

  std::vector<std::string> keys;
  // The extractor only returns names that appear in `known`. Each name it returns adds all the
  // keys stored for that name, in the order the names come back.
  for (const auto& name : tessary_pruv_sdk::mentions::extract_at_mentions_with_known(body, known)) {
    auto it = keys_by_name.find(name);
    if (it != keys_by_name.end()) keys.insert(keys.end(), it->second.begin(), it->second.end());
  }
  return keys;
}

// Checks the id, then loads the parent by its lowercase hex, and fails if the parent is not found.
// The thread starts with both root and reply set to the parent. The root is replaced only when the
// parent's tags name a different root; for example, replying to a top-level message keeps root =
// reply.
CliResult<ThreadRef> resolve_thread_ref(const TessaryPruvClient& client, std::string_view reply_id) {
  auto reply = validate::parse_event_id(reply_id);
  if (!reply) return fail(reply.error());
  // The relay keeps ids in lowercase.
  const std::string reply_hex = tessary_pruv_sdk::builders::event_id_hex(*reply);
  auto body = client.query_multi({json{{"ids", json::array({reply_hex})}, {"limit", 1}}});
  if (!body) return fail(body.error());
  auto parsed = platform::parse(*body);
  if (!parsed) return fail(CliError::other(fmt::format("failed to parse query response: {}", parsed.error())));
  if (!parsed->is_array() || parsed->empty())
    return fail(CliError::other(fmt::format("parent event {} not found", reply_id)));

  const json& parent = parsed->front();
  std::optional<std::string> root_text;
  if (parent.is_object())
    if (auto tags = parent.find("tags"); tags != parent.end()) root_text = find_root_from_tags(*tags);
  ThreadRef thread{*reply, *reply};
  // The root is compared with both the lowercase hex and the id as typed, so a root tag that names
  // the parent itself, in either form, leaves root = reply.
  if (root_text && *root_text != reply_hex && *root_text != reply_id) {
    auto root = validate::parse_event_id(*root_text);
    if (!root) return fail(root.error());
    thread.root = *root;
  }
  return thread;
}

// Input is checked first: body, size, the reply id's form and the channel. Then kind rules, the
// thread lookup and mentions are settled, and uploads and the final build come last.
CliResult<void> cmd_send_message(const TessaryPruvClient& client, SendMessageParams params, Io io) {
  auto body = validate::read_or_stdin(params.content, io.in);
  if (!body) return fail(body.error());
  // The size check covers the body as given; the attachment links appended later are not counted
  // in it.
  if (auto ok = validate::validate_content_size(*body); !ok) return fail(ok.error());
  if (params.reply_to)
    if (auto ok = validate::validate_hex64(*params.reply_to); !ok) return fail(ok.error());
  auto channel = validate::read_uuid(params.channel);
  if (!channel) return fail(channel.error());
  const std::string channel_text = channel->to_string();

  // Everything that can refuse the command is settled before the first
  // upload, so that a refused message leaves no orphan blobs behind.
  const std::uint16_t kind = params.kind.value_or(KIND_CHAT);
  if (kind != KIND_CHAT && kind != KIND_POST && kind != KIND_COMMENT)
    return fail(CliError::user(fmt::format("--kind {} is not supported (use 9, 45001, or 45003)", kind)));
  // Comments need a thread, because build_for_kind dereferences it for this kind.
  if (kind == KIND_COMMENT && !params.reply_to)
    return fail(CliError::user("--reply-to is required for forum comments (kind 45003)"));

  std::optional<ThreadRef> thread;
  if (params.reply_to) {
    auto resolved = resolve_thread_ref(client, *params.reply_to);
    if (!resolved) return fail(resolved.error());
    // A forum post starts a thread of its own; the parent only has to exist.
    if (kind != KIND_POST) thread = *resolved;
  }

  // "@" mentions are read from the whole body, code included; "nostr:" links
  // only outside code.
  auto mentions = resolve_content_mentions(client, channel_text, *body);
  namespace m = tessary_pruv_sdk::mentions;
  // nostr: URIs found outside code are merged into the '@' mention keys, and MAX_MENTION_KEYS is
  // passed as the cap.
  m::merge_mentions(mentions, m::extract_nostr_uris(m::strip_code_regions(*body)), MAX_MENTION_KEYS);

  std::string content = *body;
  std::vector<AttachmentTag> attachments;
  if (!params.files.empty()) {
    // The builder's own checks (mention count, kind rules) before uploading.
    auto trial = build_for_kind(kind, *channel, content, thread, mentions, params.broadcast, {});
    if (!trial)
      return fail(CliError::other(fmt::format("{} failed: {}", builder_name(kind), trial.error().message())));
    for (const auto& path : params.files) {
      auto uploaded = upload_attachment(client, path);
      if (!uploaded)
        return fail(CliError::other(fmt::format("upload failed for {}: {}", path, uploaded.error().display())));
      attachments.push_back(std::move(uploaded->imeta));
      // Each upload adds one markdown line. Types starting with "video/" get the video label and
      // every other type gets the image label; for example, type "video/mp4" with url U appends
      // "\n![video](U)".
      content += uploaded->type.starts_with("video/") ? "\n![video](" : "\n![image](";
      content += uploaded->url;
      content += ')';
    }
  }

  // The final build uses the content with the links and the imeta tags, and submit_built reports
  // failures under the builder's name.
  return submit_built(
      client, build_for_kind(kind, *channel, content, thread, mentions, params.broadcast, attachments),
      builder_name(kind), io);
}

// Only cheap checks run before the diff is read from its argument or stdin: the reply id's form,
// that the two branches come together, and the channel.
CliResult<void> cmd_send_diff(const TessaryPruvClient& client, SendDiffParams params, Io io) {
  if (params.reply_to)
    if (auto ok = validate::validate_hex64(*params.reply_to); !ok) return fail(ok.error());
  if (params.source_branch.has_value() != params.target_branch.has_value())
    return fail(CliError::user("--source-branch and --target-branch must both be provided or both omitted"));
  auto channel = validate::read_uuid(params.channel);
  if (!channel) return fail(channel.error());
  auto diff = validate::read_or_stdin(params.diff, io.in);
  if (!diff) return fail(diff.error());
  // The diff is cut to MAX_DIFF_BYTES, and the truncated flag is carried into meta so the event
  // can say it was cut.
  auto [text, truncated] = validate::truncate_diff(*diff, MAX_DIFF_BYTES);

  std::optional<std::string> lang = params.lang;
  // An explicit --lang wins; a language is inferred only when a file is named.
  if (!lang && params.file) lang = validate::infer_language(*params.file);

  // With no file the alt is "Diff". File a.cpp gives "Diff: a.cpp", and adding description "fix"
  // gives "Diff: a.cpp — fix". A description without a file does not reach the alt, but it is
  // still set in meta.description.
  std::string alt = "Diff";
  if (params.file) {
    alt = fmt::format("Diff: {}", *params.file);
    if (params.description) alt = fmt::format("Diff: {} — {}", *params.file, *params.description);
  }

  std::optional<ThreadRef> thread;
  // Unlike `messages send`, a diff always keeps the resolved thread.
  if (params.reply_to) {
    auto resolved = resolve_thread_ref(client, *params.reply_to);
    if (!resolved) return fail(resolved.error());
    thread = *resolved;
  }

  tessary_pruv_sdk::builders::DiffMeta meta;
  meta.repo_url = params.repo;
  meta.commit_sha = params.commit;
  meta.file = params.file;
  meta.parent_commit = params.parent_commit;
  if (params.source_branch && params.target_branch)
    meta.branch = std::make_pair(*params.source_branch, *params.target_branch);
  meta.pr_number = params.pr;
  meta.lang = std::move(lang);
  meta.description = params.description;
  meta.truncated = truncated;
  meta.alt = std::move(alt);
  return submit_built(client, tessary_pruv_sdk::builders::build_diff_message(*channel, text, meta, thread),
                           "build_diff_message", io);
}

// Send and SendDiff are moved into their handlers and the other commands are passed by reference.
// The last branch sends every alternative not matched above to cmd_vote.
CliResult<void> dispatch(MessagesCmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io) {
  return std::visit(
      [&](auto& c) -> CliResult<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MessagesCmd::Send>) return cmd_send_message(client, std::move(c), io);
        else if constexpr (std::is_same_v<T, MessagesCmd::SendDiff>) return cmd_send_diff(client, std::move(c), io);
        else if constexpr (std::is_same_v<T, MessagesCmd::Edit>) return cmd_edit(client, c, io);
        else if constexpr (std::is_same_v<T, MessagesCmd::Delete>) return cmd_delete(client, c, io);
        else if constexpr (std::is_same_v<T, MessagesCmd::Get>) return cmd_get(client, c, format, io);
        else if constexpr (std::is_same_v<T, MessagesCmd::Thread>) return cmd_thread(client, c, format, io);
        else if constexpr (std::is_same_v<T, MessagesCmd::Search>) return cmd_search(client, c, format, io);
        else return cmd_vote(client, c, io);
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::messages
