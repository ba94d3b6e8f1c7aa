/*
 * Builds git collaboration events tied to a repository: issues, patches, pull requests,
 * pull-request updates and status changes, plus repository id checks and parsing of applied-patch
 * references. Each builder checks sizes and hex ids, turns the repository into its a-tag
 * coordinate and lowercased owner key, then pushes tags in a fixed order onto a local list and
 * wraps it with the content in an unsigned event. A failure partway drops the partial list with
 * the error. These events get no h tag.
 */
#include "tessary_pruv_sdk/git.hpp"

#include <fmt/format.h>

#include "text_util.hpp"

namespace tessary_pruv_sdk::builders {
namespace {

// Names the owner in error messages from both the coordinate check and repo_ref, so either failure
// reads the same.
constexpr std::string_view kRepoOwnerLabel = "repo owner";

// Every tag here has a name, so `tag` cannot refuse it.
void push(Tags& tags, std::vector<std::string> texts) { tags.push_back(*tag(std::move(texts))); }

// ASCII letters, digits, '.', '_' and '-' only, so no byte of a multi-byte UTF-8 character passes.
bool repo_id_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The limit is compared with size(), so it counts bytes rather than Unicode characters.
SdkResult<void> check_subject(std::string_view subject) {
  if (subject.empty()) return sdk_fail(SdkError::invalid_input("subject must not be empty"));
  if (subject.size() > MAX_GIT_SUBJECT_BYTES) {
    return sdk_fail(SdkError::invalid_input(fmt::format("subject exceeds {} characters (got {})",
                                                        MAX_GIT_SUBJECT_BYTES, subject.size())));
  }
  return {};
}

// The coordinate, then the owner once more for its lowercase form.
struct RepoRef {
  std::string coordinate;
  std::string owner;
};
// to_a_tag_value checks owner and repo id and builds the coordinate; the owner is checked again
// only to get its lowercased form for the p tag.
SdkResult<RepoRef> repo_ref(const GitRepoCoord& repo) {
  auto coordinate = repo.to_a_tag_value();
  if (!coordinate) return sdk_fail(coordinate.error());
  auto owner = check_pubkey_hex(repo.owner, kRepoOwnerLabel);
  if (!owner) return sdk_fail(owner.error());
  return RepoRef{std::move(*coordinate), std::move(*owner)};
}

// Each recipient must be 64 hex digits and goes in lowercased, in the given order; the first bad
// one stops the loop with the earlier ones already pushed.
SdkResult<void> push_recipients(const std::vector<std::string>& recipients, Tags& tags) {
  for (const auto& r : recipients) {
    auto key = check_pubkey_hex(r, "recipient");
    if (!key) return sdk_fail(key.error());
    push(tags, {"p", std::move(*key)});
  }
  return {};
}

// One tag holding every URL after "clone", not one tag per URL; the URLs are not checked, and
// callers refuse an empty list before calling.
std::vector<std::string> clone_tag(const std::vector<std::string>& urls) {
  std::vector<std::string> texts{"clone"};
  texts.insert(texts.end(), urls.begin(), urls.end());
  return texts;
}

nostr::UnsignedEvent event(std::uint16_t kind, Tags tags, std::string_view content) {
  nostr::UnsignedEvent ev;
  ev.kind = kind;
  ev.tags = std::move(tags);
  ev.content = std::string(content);
  return ev;
}

}  // namespace

// Checks run in order: empty, length, characters, leading dot, "..". So "my-repo.v2" passes,
// ".hidden" fails on the dot and "a..b" on the double dot. Case is kept, so "Repo" and "repo" are
// different ids.
SdkResult<void> check_repo_id(std::string_view repo_id) {
  if (repo_id.empty()) return sdk_fail(SdkError::invalid_input("repo_id must not be empty"));
  if (repo_id.size() > MAX_REPO_ID_BYTES) {
    return sdk_fail(SdkError::invalid_input(
        fmt::format("repo_id exceeds {} characters (got {})", MAX_REPO_ID_BYTES, repo_id.size())));
  }
  for (const char c : repo_id) {
    if (!repo_id_char_ok(c)) {
      return sdk_fail(SdkError::invalid_input("repo_id may only contain [a-zA-Z0-9._-]"));
    }
  }
  if (repo_id.front() == '.') {
    return sdk_fail(SdkError::invalid_input("repo_id must not start with a dot"));
  }
  if (repo_id.find("..") != std::string_view::npos) {
    return sdk_fail(SdkError::invalid_input("repo_id must not contain '..'"));
  }
  return {};
}

// Gives "<kind>:<owner lowercased>:<repo id>"; the repo id is left as given.
SdkResult<std::string> GitRepoCoord::to_a_tag_value() const {
  auto owner_hex = check_pubkey_hex(owner, kRepoOwnerLabel);
  if (!owner_hex) return sdk_fail(owner_hex.error());
  if (auto ok = check_repo_id(repo_id); !ok) return sdk_fail(ok.error());
  return fmt::format("{}:{}:{}", KIND_REPO_ANNOUNCEMENT, *owner_hex, repo_id);
}

// Never fails, and checks nothing but the key. With no colon the whole text is the id; otherwise
// the id ends at the first colon. Relay URLs contain colons, so the rest is split at its last
// colon, and that last piece is the pubkey only when it is exactly 64 hex digits. For a rest
// ending in ":443", the piece "443" fails that test, so the whole rest becomes the relay URL and
// no pubkey is set.
GitAppliedPatchRef GitAppliedPatchRef::parse(std::string_view text) {
  GitAppliedPatchRef out;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    out.id = std::string(text);
    return out;
  }
  out.id = std::string(text.substr(0, colon));
  const std::string_view rest = text.substr(colon + 1);
  const auto last = rest.rfind(':');
  if (last != std::string_view::npos) {
    const std::string_view key = rest.substr(last + 1);
    bool hex = key.size() == 64;
    for (const char c : key) hex = hex && detail::is_hex_digit(c);
    if (hex) {
      out.relay_url = std::string(rest.substr(0, last));
      out.pubkey = detail::ascii_lower(key);
      return out;
    }
  }
  out.relay_url = std::string(rest);
  return out;
}

// Tag order: a coordinate, p owner, p recipients, subject, then one t per label; labels are not
// checked.
BuildResult build_git_issue(const GitRepoCoord& repo, std::string_view subject,
                            std::string_view content, const GitIssueMeta& meta) {
  if (auto ok = check_content_size(content, MAX_CONTENT_BYTES); !ok) return sdk_fail(ok.error());
  if (auto ok = check_subject(subject); !ok) return sdk_fail(ok.error());
  auto ref = repo_ref(repo);
  if (!ref) return sdk_fail(ref.error());

  Tags tags;
  push(tags, {"a", ref->coordinate});
  push(tags, {"p", ref->owner});
  if (auto ok = push_recipients(meta.recipients, tags); !ok) return sdk_fail(ok.error());
  push(tags, {"subject", std::string(subject)});
  for (const auto& label : meta.labels) push(tags, {"t", label});
  return event(KIND_GIT_ISSUE, std::move(tags), content);
}

BuildResult build_git_patch(const GitRepoCoord& repo, std::string_view content,
                            const GitPatchMeta& meta) {
  // Content that is only white space is refused before the size check, which for patches uses the
  // diff limit.
  if (detail::trim_unicode(content).empty()) {
    return sdk_fail(SdkError::invalid_input(
        "patch content must not be empty \u2014 refusing to publish an unappliable patch"));
  }
  if (auto ok = check_content_size(content, MAX_DIFF_BYTES); !ok) return sdk_fail(ok.error());
  auto ref = repo_ref(repo);
  if (!ref) return sdk_fail(ref.error());

  Tags tags;
  push(tags, {"a", ref->coordinate});
  if (meta.euc) {
    if (auto ok = check_commit_hex(*meta.euc, "euc"); !ok) return sdk_fail(ok.error());
    // In a patch the euc r tag carries a third text "euc"; the pull-request, update and status
    // builders push it bare.
    push(tags, {"r", *meta.euc, "euc"});
  }
  push(tags, {"p", ref->owner});
  if (auto ok = push_recipients(meta.recipients, tags); !ok) return sdk_fail(ok.error());
  if (meta.reply_to) {
    auto id = check_hex_exact(*meta.reply_to, "reply_to");
    if (!id) return sdk_fail(id.error());
    push(tags, {"e", std::move(*id), "", "reply"});
  }
  // root and root_revision exclude each other; earlier pushed tags are dropped with the error.
  if (meta.root && meta.root_revision) {
    return sdk_fail(SdkError::invalid_input("patch cannot be both --root and --root-revision"));
  }
  if (meta.root) push(tags, {"t", "root"});
  if (meta.root_revision) push(tags, {"t", "root-revision"});
  if (meta.commit) {
    if (auto ok = check_commit_hex(*meta.commit, "commit"); !ok) return sdk_fail(ok.error());
    push(tags, {"commit", *meta.commit});
    // The commit id goes in twice: as a commit tag and as a plain r tag.
    push(tags, {"r", *meta.commit});
  }
  if (meta.parent_commit) {
    if (auto ok = check_commit_hex(*meta.parent_commit, "parent_commit"); !ok) {
      return sdk_fail(ok.error());
    }
    push(tags, {"parent-commit", *meta.parent_commit});
  }
  if (meta.commit_pgp_sig) push(tags, {"commit-pgp-sig", *meta.commit_pgp_sig});
  if (meta.committer) {
    const auto& c = *meta.committer;
    // The four committer texts go in as given, unchecked.
    push(tags, {"committer", c.name, c.email, c.timestamp, c.offset});
  }
  return event(KIND_GIT_PATCH, std::move(tags), content);
}

BuildResult build_git_pull_request(const GitRepoCoord& repo, std::string_view content,
                                   const GitPullRequestMeta& meta) {
  if (auto ok = check_content_size(content, MAX_CONTENT_BYTES); !ok) return sdk_fail(ok.error());
  if (auto ok = check_subject(meta.subject); !ok) return sdk_fail(ok.error());
  if (auto ok = check_commit_hex(meta.commit, "commit"); !ok) return sdk_fail(ok.error());
  // This check comes before repo validation, so a missing clone URL is reported even when the
  // repository is also bad.
  if (meta.clone_urls.empty()) {
    return sdk_fail(SdkError::invalid_input(
        "a pull request needs at least one --clone url where the tip commit can be fetched"));
  }
  auto ref = repo_ref(repo);
  if (!ref) return sdk_fail(ref.error());

  Tags tags;
  push(tags, {"a", ref->coordinate});
  if (meta.euc) {
    if (auto ok = check_commit_hex(*meta.euc, "euc"); !ok) return sdk_fail(ok.error());
    push(tags, {"r", *meta.euc});
  }
  push(tags, {"p", ref->owner});
  if (auto ok = push_recipients(meta.recipients, tags); !ok) return sdk_fail(ok.error());
  push(tags, {"subject", meta.subject});
  for (const auto& label : meta.labels) push(tags, {"t", label});
  push(tags, {"c", meta.commit});
  push(tags, clone_tag(meta.clone_urls));
  if (meta.branch_name) push(tags, {"branch-name", *meta.branch_name});
  if (meta.merge_base) {
    if (auto ok = check_commit_hex(*meta.merge_base, "merge_base"); !ok) {
      return sdk_fail(ok.error());
    }
    push(tags, {"merge-base", *meta.merge_base});
  }
  if (meta.revision_of) {
    auto id = check_hex_exact(*meta.revision_of, "revision_of");
    if (!id) return sdk_fail(id.error());
    push(tags, {"e", std::move(*id)});
  }
  return event(KIND_GIT_PULL_REQUEST, std::move(tags), content);
}

// Points at an existing pull request: its event id and author go in uppercase E and P tags after
// the recipients, both lowercased.
BuildResult build_git_pr_update(const GitRepoCoord& repo, std::string_view content,
                                const GitPrUpdateMeta& meta) {
  if (auto ok = check_content_size(content, MAX_CONTENT_BYTES); !ok) return sdk_fail(ok.error());
  auto pr_event = check_hex_exact(meta.pr_event, "pr_event");
  if (!pr_event) return sdk_fail(pr_event.error());
  auto pr_author = check_pubkey_hex(meta.pr_author, "pr_author");
  if (!pr_author) return sdk_fail(pr_author.error());
  if (auto ok = check_commit_hex(meta.commit, "commit"); !ok) return sdk_fail(ok.error());
  if (meta.clone_urls.empty()) {
    return sdk_fail(SdkError::invalid_input(
        "a pull request update needs at least one --clone url where the tip commit can be "
        "fetched"));
  }
  auto ref = repo_ref(repo);
  if (!ref) return sdk_fail(ref.error());

  Tags tags;
  push(tags, {"a", ref->coordinate});
  if (meta.euc) {
    if (auto ok = check_commit_hex(*meta.euc, "euc"); !ok) return sdk_fail(ok.error());
    push(tags, {"r", *meta.euc});
  }
  push(tags, {"p", ref->owner});
  if (auto ok = push_recipients(meta.recipients, tags); !ok) return sdk_fail(ok.error());
  push(tags, {"E", std::move(*pr_event)});
  push(tags, {"P", std::move(*pr_author)});
  push(tags, {"c", meta.commit});
  push(tags, clone_tag(meta.clone_urls));
  if (meta.merge_base) {
    if (auto ok = check_commit_hex(*meta.merge_base, "merge_base"); !ok) {
      return sdk_fail(ok.error());
    }
    push(tags, {"merge-base", *meta.merge_base});
  }
  return event(KIND_GIT_PR_UPDATE, std::move(tags), content);
}

// Unlike the other git builders, no owner p tag is added and the repository is optional. The root
// event tag carries the "root" marker and an accepted revision root carries "reply".
BuildResult build_git_status(GitStatus status, std::string_view content,
                             const GitStatusMeta& meta) {
  if (auto ok = check_content_size(content, MAX_CONTENT_BYTES); !ok) return sdk_fail(ok.error());

  Tags tags;
  auto root = check_hex_exact(meta.root_event, "root_event");
  if (!root) return sdk_fail(root.error());
  push(tags, {"e", std::move(*root), "", "root"});
  if (meta.accepted_revision_root) {
    auto id = check_hex_exact(*meta.accepted_revision_root, "accepted_revision_root");
    if (!id) return sdk_fail(id.error());
    push(tags, {"e", std::move(*id), "", "reply"});
  }
  if (auto ok = push_recipients(meta.recipients, tags); !ok) return sdk_fail(ok.error());
  if (meta.repo) {
    auto coordinate = meta.repo->to_a_tag_value();
    if (!coordinate) return sdk_fail(coordinate.error());
    push(tags, {"a", std::move(*coordinate)});
  }
  if (meta.euc) {
    if (auto ok = check_commit_hex(*meta.euc, "euc"); !ok) return sdk_fail(ok.error());
    push(tags, {"r", *meta.euc});
  }
  // Applied-patch references, merge commit and applied-as commits are accepted only for the
  // Applied status; any of them with another status fails.
  if (status == GitStatus::Applied) {
    for (const auto& patch : meta.applied_patches) {
      auto id = check_hex_exact(patch.id, "applied_patch");
      if (!id) return sdk_fail(id.error());
      // A q tag takes the id, then the relay hint, then the pubkey; a pubkey without a relay hint
      // has no slot and is refused.
      if (!patch.relay_url && !patch.pubkey) {
        push(tags, {"q", std::move(*id)});
      } else if (patch.relay_url && !patch.pubkey) {
        push(tags, {"q", std::move(*id), *patch.relay_url});
      } else if (patch.relay_url && patch.pubkey) {
        auto key = check_pubkey_hex(*patch.pubkey, "applied_patch pubkey");
        if (!key) return sdk_fail(key.error());
        push(tags, {"q", std::move(*id), *patch.relay_url, std::move(*key)});
      } else {
        return sdk_fail(
            SdkError::invalid_input("applied_patch pubkey hint requires a relay-url hint"));
      }
    }
  } else if (!meta.applied_patches.empty() || meta.merge_commit ||
             !meta.applied_as_commits.empty()) {
    return sdk_fail(SdkError::invalid_input(
        "applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved "
        "status"));
  }
  if (meta.merge_commit) {
    if (auto ok = check_commit_hex(*meta.merge_commit, "merge_commit"); !ok) {
      return sdk_fail(ok.error());
    }
    push(tags, {"merge-commit", *meta.merge_commit});
    push(tags, {"r", *meta.merge_commit});
  }
  if (!meta.applied_as_commits.empty()) {
    // Every commit is checked before the tag is built, so a bad one leaves no partial
    // applied-as-commits tag; each commit then also gets its own r tag.
    for (const auto& c : meta.applied_as_commits) {
      if (auto ok = check_commit_hex(c, "applied_as_commit"); !ok) return sdk_fail(ok.error());
    }
    std::vector<std::string> texts{"applied-as-commits"};
    texts.insert(texts.end(), meta.applied_as_commits.begin(), meta.applied_as_commits.end());
    push(tags, std::move(texts));
    for (const auto& c : meta.applied_as_commits) push(tags, {"r", c});
  }
  // The kind is KIND_GIT_STATUS_OPEN plus the enumerator's numeric value: an enumerator with value
  // 2 gives KIND_GIT_STATUS_OPEN + 2. The GitStatus order must therefore match the order of the
  // consecutive status kinds.
  const auto kind = static_cast<std::uint16_t>(KIND_GIT_STATUS_OPEN + static_cast<int>(status));
  return event(kind, std::move(tags), content);
}

}  // namespace tessary_pruv_sdk::builders
