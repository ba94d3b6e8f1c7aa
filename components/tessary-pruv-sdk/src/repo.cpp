/*
 * Builds repository announcement events, either from typed fields or from a tag list the caller
 * supplies. The typed builder runs every check before it writes any tag. It then puts the tags in
 * a fixed order into an UnsignedEvent built directly rather than through EventDraft.
 */
#include "tessary_pruv_sdk/repo.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tessary_pruv_sdk/git.hpp"
#include "text_util.hpp"

namespace tessary_pruv_sdk::builders {
namespace {

std::unexpected<SdkError> invalid(std::string text) {
  return sdk_fail(SdkError::invalid_input(std::move(text)));
}

// Appends the built tag; every caller in this file passes a list that starts with a tag name.
void push(Tags& tags, std::vector<std::string> texts) { tags.push_back(*tag(std::move(texts))); }

}  // namespace

BuildResult build_repo_announcement(std::string_view repo_id,
                                    const std::optional<std::string>& name,
                                    const std::optional<std::string>& description,
                                    const std::vector<std::string>& clone_urls,
                                    const std::optional<std::string>& web_url,
                                    const std::vector<std::string>& relays) {
  if (auto ok = check_repo_id(repo_id); !ok) return sdk_fail(ok.error());
  // Limits compare size(), so they count bytes.
  if (name && name->size() > MAX_REPO_NAME_BYTES) {
    return invalid(fmt::format("name exceeds {} characters (got {})", MAX_REPO_NAME_BYTES,
                               name->size()));
  }
  if (description && description->size() > MAX_REPO_DESCRIPTION_BYTES) {
    return invalid(fmt::format("description exceeds {} characters (got {})",
                               MAX_REPO_DESCRIPTION_BYTES, description->size()));
  }
  if (clone_urls.size() > MAX_REPO_CLONE_URLS) {
    return invalid(fmt::format("too many clone_urls (max {}, got {})", MAX_REPO_CLONE_URLS,
                               clone_urls.size()));
  }
  // Clone URLs are only checked for being non-empty and within the byte limit; any scheme is
  // accepted.
  for (const auto& url : clone_urls) {
    if (url.empty()) return invalid("clone_url must not be empty");
    if (url.size() > MAX_REPO_CLONE_URL_BYTES) {
      return invalid(fmt::format("clone_url exceeds {} characters (got {})",
                                 MAX_REPO_CLONE_URL_BYTES, url.size()));
    }
  }
  if (web_url) {
    // The prefix is checked before the length, so an over-long URL with a bad scheme reports the
    // scheme.
    if (!web_url->starts_with("http://") && !web_url->starts_with("https://")) {
      return invalid(fmt::format("web_url must start with http:// or https:// (got {})",
                                 detail::quoted(*web_url)));
    }
    if (web_url->size() > MAX_REPO_WEB_URL_BYTES) {
      return invalid(fmt::format("web_url exceeds {} characters (got {})", MAX_REPO_WEB_URL_BYTES,
                                 web_url->size()));
    }
  }
  if (relays.size() > MAX_REPO_RELAYS) {
    return invalid(
        fmt::format("too many relays (max {}, got {})", MAX_REPO_RELAYS, relays.size()));
  }
  for (const auto& relay : relays) {
    if (!relay.starts_with("ws://") && !relay.starts_with("wss://")) {
      return invalid(fmt::format("relay must start with ws:// or wss:// (got {})",
                                 detail::quoted(relay)));
    }
    if (relay.size() > MAX_REPO_RELAY_BYTES) {
      return invalid(fmt::format("relay exceeds {} characters (got {})", MAX_REPO_RELAY_BYTES,
                                 relay.size()));
    }
  }

  Tags tags;
  push(tags, {"d", std::string(repo_id)});
  if (name) push(tags, {"name", *name});
  if (description) push(tags, {"description", *description});
  // All clone URLs go into one tag after the name, as in {"clone", url1, url2}; an empty list
  // writes no tag.
  if (!clone_urls.empty()) {
    std::vector<std::string> texts{"clone"};
    texts.insert(texts.end(), clone_urls.begin(), clone_urls.end());
    push(tags, std::move(texts));
  }
  if (web_url) push(tags, {"web", *web_url});
  if (!relays.empty()) {
    std::vector<std::string> texts{"relays"};
    texts.insert(texts.end(), relays.begin(), relays.end());
    push(tags, std::move(texts));
  }
  // The content stays empty; only the tags carry the announcement.
  nostr::UnsignedEvent ev;
  ev.kind = KIND_REPO_ANNOUNCEMENT;
  ev.tags = std::move(tags);
  return ev;
}

BuildResult build_repo_announcement_with_tags(std::string_view repo_id, std::string_view content,
                                              std::vector<nostr::Tag> tags) {
  if (auto ok = check_repo_id(repo_id); !ok) return sdk_fail(ok.error());
  // Caller tags named d are removed, so the repo_id d tag pushed first is the only d tag.
  std::erase_if(tags, [](const nostr::Tag& t) { return t.name() == "d" && !t.values.empty(); });
  Tags out;
  out.reserve(tags.size() + 1);
  push(out, {"d", std::string(repo_id)});
  // The remaining caller tags keep their order and are not validated; neither is the content size.
  for (auto& t : tags) out.push_back(std::move(t));
  nostr::UnsignedEvent ev;
  ev.kind = KIND_REPO_ANNOUNCEMENT;
  ev.tags = std::move(out);
  ev.content = std::string(content);
  return ev;
}

}  // namespace tessary_pruv_sdk::builders
