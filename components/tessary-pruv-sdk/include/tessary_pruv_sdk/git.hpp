#pragma once
// Builders of the code-collaboration events: patches (1617), pull requests
// (1618), pull-request updates (1619), issues (1621) and status events
// (1630-1633), all pointing at a repository announcement (30617) through its
// coordinate.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_sdk::builders {

inline constexpr std::size_t MAX_GIT_SUBJECT_BYTES = 256;
inline constexpr std::size_t MAX_REPO_ID_BYTES = 64;

// Repository id rule: 1 to 64 bytes of [a-zA-Z0-9._-], not starting with a
// dot and without "..".
SdkResult<void> check_repo_id(std::string_view repo_id);

// The coordinate of a repository announcement.
struct GitRepoCoord {
  std::string owner;    // public key of the repository owner
  std::string repo_id;  // the announcement's `d` tag

  // "30617:<lowercased owner>:<repo id>"
  SdkResult<std::string> to_a_tag_value() const;
};

struct GitIssueMeta {
  std::vector<std::string> recipients;
  std::vector<std::string> labels;
};

struct GitCommitter {
  std::string name;
  std::string email;
  std::string timestamp;
  std::string offset;  // time-zone offset in minutes
};

struct GitPatchMeta {
  std::optional<std::string> euc;
  std::vector<std::string> recipients;
  std::optional<std::string> reply_to;
  bool root = false;
  bool root_revision = false;
  std::optional<std::string> commit;
  std::optional<std::string> parent_commit;
  std::optional<std::string> commit_pgp_sig;
  std::optional<GitCommitter> committer;
};

struct GitPullRequestMeta {
  std::string subject;
  std::optional<std::string> euc;
  std::vector<std::string> recipients;
  std::vector<std::string> labels;
  std::string commit;
  std::vector<std::string> clone_urls;
  std::optional<std::string> branch_name;
  std::optional<std::string> merge_base;
  std::optional<std::string> revision_of;
};

struct GitPrUpdateMeta {
  std::string pr_event;
  std::string pr_author;
  std::string commit;
  std::vector<std::string> clone_urls;
  std::optional<std::string> euc;
  std::vector<std::string> recipients;
  std::optional<std::string> merge_base;
};

// A patch that was applied or merged, with optional hints.
struct GitAppliedPatchRef {
  std::string id;                        // checked only when a status is built
  std::optional<std::string> relay_url;  // not checked
  std::optional<std::string> pubkey;     // meaningful only with a relay hint

  // "<id>", "<id>:<relay-url>" or "<id>:<relay-url>:<pubkey>"; never fails.
  static GitAppliedPatchRef parse(std::string_view text);
  bool operator==(const GitAppliedPatchRef&) const = default;
};

// The status a status event sets; the kind is 1630 plus the position.
enum class GitStatus { Open, Applied, Closed, Draft };

struct GitStatusMeta {
  std::string root_event;
  std::optional<std::string> accepted_revision_root;
  std::vector<std::string> recipients;
  std::optional<GitRepoCoord> repo;
  std::optional<std::string> euc;
  std::vector<GitAppliedPatchRef> applied_patches;
  std::optional<std::string> merge_commit;
  std::vector<std::string> applied_as_commits;
};

BuildResult build_git_issue(const GitRepoCoord& repo, std::string_view subject,
                            std::string_view content, const GitIssueMeta& meta);
BuildResult build_git_patch(const GitRepoCoord& repo, std::string_view content,
                            const GitPatchMeta& meta);
BuildResult build_git_pull_request(const GitRepoCoord& repo, std::string_view content,
                                   const GitPullRequestMeta& meta);
BuildResult build_git_pr_update(const GitRepoCoord& repo, std::string_view content,
                                const GitPrUpdateMeta& meta);
BuildResult build_git_status(GitStatus status, std::string_view content,
                             const GitStatusMeta& meta);

}  // namespace tessary_pruv_sdk::builders
