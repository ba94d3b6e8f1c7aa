#pragma once
// What people and agents say in channels: messages, edits, deletions, code
// diffs, forum posts, votes and comments, reactions and the channel canvas.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_sdk::builders {

enum class VoteDirection { Up, Down };

// Shown with the public tombstone of a deleted message.
struct DeleteOptions {
  std::optional<Uuid> action_id;           // the moderation audit action
  std::optional<std::string> reason_code;  // machine-readable
  std::optional<std::string> public_reason;
};

// Describes a code diff.
struct DiffMeta {
  std::string repo_url;  // must begin with "http://" or "https://"
  std::string commit_sha;  // at least 7 hex digits
  std::optional<std::string> file;
  std::optional<std::string> parent_commit;  // at least 7 hex digits
  std::optional<std::pair<std::string, std::string>> branch;  // source, target; both non-empty
  std::optional<std::uint32_t> pr_number;  // > 0
  std::optional<std::string> lang;
  std::optional<std::string> description;
  bool truncated = false;
  std::optional<std::string> alt;
};

BuildResult build_message(const Uuid& channel, std::string_view content, const std::optional<ThreadRef>& thread,
                          const std::vector<std::string>& mentions, bool broadcast,
                          const std::vector<AttachmentTag>& attachments);
BuildResult build_edit(const Uuid& channel, const nostr::EventId& edited, std::string_view content);
BuildResult build_delete_message_with_options(const Uuid& channel, const nostr::EventId& deleted,
                                              const DeleteOptions& options);
BuildResult build_diff_message(const Uuid& channel, std::string_view diff, const DiffMeta& meta,
                               const std::optional<ThreadRef>& thread);
BuildResult build_forum_post(const Uuid& channel, std::string_view content, const std::vector<std::string>& mentions,
                             const std::vector<AttachmentTag>& attachments);
BuildResult build_forum_comment(const Uuid& channel, std::string_view content, const ThreadRef& thread,
                                const std::vector<std::string>& mentions,
                                const std::vector<AttachmentTag>& attachments);
BuildResult build_vote(const Uuid& channel, const nostr::EventId& post, VoteDirection direction);
// The emoji may be any text of at most 64 Unicode characters.
BuildResult build_reaction(const nostr::EventId& target, std::string_view emoji);
BuildResult build_remove_reaction(const nostr::EventId& reaction);
BuildResult build_set_canvas(const Uuid& channel, std::string_view markdown);

}  // namespace tessary_pruv_sdk::builders
