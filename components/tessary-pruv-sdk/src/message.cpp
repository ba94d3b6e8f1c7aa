/*
 * Builds the events for channel messages, edits, deletions, diffs, forum posts, comments, votes,
 * reactions and canvases. Each builder first runs its checks, then creates an EventDraft of a
 * fixed kind, bound to the channel for channel-scoped kinds. It then adds tags in a set order,
 * sets the content and returns the draft's finish() result. Reactions and their removal take no
 * channel. Content is bounded by MAX_CONTENT_BYTES, except diffs, which use MAX_DIFF_BYTES.
 */
#include "tessary_pruv_sdk/message.hpp"

#include "build_support.hpp"
#include "text_util.hpp"

namespace tessary_pruv_sdk::builders {

using detail::EventDraft;

namespace {

// Compared against detail::char_count of the emoji rather than its byte size.
constexpr std::size_t MAX_EMOJI_CHARS = 64;

bool has_http_scheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

// Checks content size before any tag is added. Tags follow a fixed order: thread, mentions,
// broadcast, attachments.
BuildResult build_message(const Uuid& channel, std::string_view content, const std::optional<ThreadRef>& thread,
                          const std::vector<std::string>& mentions, bool broadcast,
                          const std::vector<AttachmentTag>& attachments) {
  TP_TRY(check_content_size(content, MAX_CONTENT_BYTES));
  EventDraft draft(KIND_CHANNEL_MESSAGE, channel);
  if (thread) TP_TRY(thread_tags(*thread, draft.tags()));
  TP_TRY(mention_tags(mentions, draft.tags()));
  // Written only when broadcast is true; a missing tag stands for false.
  if (broadcast) TP_TRY(draft.add({"broadcast", "1"}));
  TP_TRY(imeta_tags(attachments, draft.tags()));
  draft.content(std::string(content));
  // The draft is moved into finish() and must not be used afterwards.
  return std::move(draft).finish();
}

// Refers to the edited event only through an "e" tag, with no thread, mention or attachment tags;
// the new text replaces the content.
BuildResult build_edit(const Uuid& channel, const nostr::EventId& edited, std::string_view content) {
  TP_TRY(check_content_size(content, MAX_CONTENT_BYTES));
  EventDraft draft(KIND_MESSAGE_EDIT, channel);
  TP_TRY(draft.add({"e", event_id_hex(edited)}));
  draft.content(std::string(content));
  return std::move(draft).finish();
}

// Carries no content. Each optional field adds a tag only when set, in the order action_id,
// reason_code, public_reason.
BuildResult build_delete_message_with_options(const Uuid& channel, const nostr::EventId& deleted,
                                              const DeleteOptions& options) {
  EventDraft draft(KIND_DELETE_MESSAGE, channel);
  TP_TRY(draft.add({"e", event_id_hex(deleted)}));
  if (options.action_id) TP_TRY(draft.add({"action_id", options.action_id->to_string()}));
  if (options.reason_code) TP_TRY(draft.add({"reason_code", *options.reason_code}));
  if (options.public_reason) TP_TRY(draft.add({"public_reason", *options.public_reason}));
  return std::move(draft).finish();
}

BuildResult build_diff_message(const Uuid& channel, std::string_view diff, const DiffMeta& meta,
                               const std::optional<ThreadRef>& thread) {
  TP_TRY(check_content_size(diff, MAX_DIFF_BYTES));
  // Every metadata check runs before the draft is created, so an invalid field produces no partial
  // event.
  if (!has_http_scheme(meta.repo_url)) {
    return sdk_fail(SdkError::invalid_diff_metadata("repo_url must start with http:// or https://"));
  }
  TP_TRY(check_hex_len(meta.commit_sha, 7, "commit_sha"));
  if (meta.parent_commit) TP_TRY(check_hex_len(*meta.parent_commit, 7, "parent_commit"));
  // The pair is emitted as one three-element tag: "branch", first, then second. Both must be
  // non-empty.
  if (meta.branch && (meta.branch->first.empty() || meta.branch->second.empty())) {
    return sdk_fail(SdkError::invalid_diff_metadata("branch requires both source and target to be non-empty"));
  }
  // Only zero is rejected here; any other value is written in decimal.
  if (meta.pr_number && *meta.pr_number == 0) {
    return sdk_fail(SdkError::invalid_diff_metadata("pr_number must be positive"));
  }
  EventDraft draft(KIND_DIFF_MESSAGE, channel);
  // repo and commit always come first, followed by the optional tags in a fixed order.
  TP_TRY(draft.add({"repo", meta.repo_url}));
  TP_TRY(draft.add({"commit", meta.commit_sha}));
  if (meta.file) TP_TRY(draft.add({"file", *meta.file}));
  if (meta.parent_commit) TP_TRY(draft.add({"parent-commit", *meta.parent_commit}));
  if (meta.branch) TP_TRY(draft.add({"branch", meta.branch->first, meta.branch->second}));
  if (meta.pr_number) TP_TRY(draft.add({"pr", std::to_string(*meta.pr_number)}));
  if (meta.lang) TP_TRY(draft.add({"l", *meta.lang}));
  if (meta.description) TP_TRY(draft.add({"description", *meta.description}));
  // truncated is written only when true.
  if (meta.truncated) TP_TRY(draft.add({"truncated", "true"}));
  if (meta.alt) TP_TRY(draft.add({"alt", *meta.alt}));
  // Thread tags come after the diff metadata here, whereas build_message adds them first.
  if (thread) TP_TRY(thread_tags(*thread, draft.tags()));
  draft.content(std::string(diff));
  return std::move(draft).finish();
}

// A forum post has no thread reference; build_forum_comment below requires one.
BuildResult build_forum_post(const Uuid& channel, std::string_view content, const std::vector<std::string>& mentions,
                             const std::vector<AttachmentTag>& attachments) {
  TP_TRY(check_content_size(content, MAX_CONTENT_BYTES));
  EventDraft draft(KIND_FORUM_POST, channel);
  TP_TRY(mention_tags(mentions, draft.tags()));
  TP_TRY(imeta_tags(attachments, draft.tags()));
  draft.content(std::string(content));
  return std::move(draft).finish();
}

BuildResult build_forum_comment(const Uuid& channel, std::string_view content, const ThreadRef& thread,
                                const std::vector<std::string>& mentions,
                                const std::vector<AttachmentTag>& attachments) {
  TP_TRY(check_content_size(content, MAX_CONTENT_BYTES));
  EventDraft draft(KIND_FORUM_COMMENT, channel);
  TP_TRY(thread_tags(thread, draft.tags()));
  TP_TRY(mention_tags(mentions, draft.tags()));
  TP_TRY(imeta_tags(attachments, draft.tags()));
  draft.content(std::string(content));
  return std::move(draft).finish();
}

BuildResult build_vote(const Uuid& channel, const nostr::EventId& post, VoteDirection direction) {
  EventDraft draft(KIND_FORUM_VOTE, channel);
  TP_TRY(draft.add({"e", event_id_hex(post)}));
  // Any direction other than Up produces "-".
  draft.content(direction == VoteDirection::Up ? "+" : "-");
  return std::move(draft).finish();
}

// Not bound to a channel; the emoji length is the only check.
BuildResult build_reaction(const nostr::EventId& target, std::string_view emoji) {
  if (detail::char_count(emoji) > MAX_EMOJI_CHARS) return sdk_fail(SdkError::emoji_too_long());
  EventDraft draft(KIND_REACTION);
  TP_TRY(draft.add({"e", event_id_hex(target)}));
  draft.content(std::string(emoji));
  return std::move(draft).finish();
}

BuildResult build_remove_reaction(const nostr::EventId& reaction) {
  // Removal is a deletion event whose "e" tag names the reaction event itself.
  EventDraft draft(KIND_DELETION);
  TP_TRY(draft.add({"e", event_id_hex(reaction)}));
  return std::move(draft).finish();
}

// The markdown has no size check here before it becomes the content.
BuildResult build_set_canvas(const Uuid& channel, std::string_view markdown) {
  EventDraft draft(KIND_CANVAS, channel);
  draft.content(std::string(markdown));
  return std::move(draft).finish();
}

}  // namespace tessary_pruv_sdk::builders
