#pragma once
// Repository announcements (kind 30617, addressed by the repository id in
// their `d` tag). Protection rules ride on them as extra tags; the
// republishing builder carries such tags over untouched.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_sdk::builders {

inline constexpr std::size_t MAX_REPO_NAME_BYTES = 128;
inline constexpr std::size_t MAX_REPO_DESCRIPTION_BYTES = 1024;
inline constexpr std::size_t MAX_REPO_CLONE_URLS = 5;
inline constexpr std::size_t MAX_REPO_CLONE_URL_BYTES = 512;
inline constexpr std::size_t MAX_REPO_WEB_URL_BYTES = 512;
inline constexpr std::size_t MAX_REPO_RELAYS = 10;
inline constexpr std::size_t MAX_REPO_RELAY_BYTES = 256;

// Tags: ["d", id], then name, description, one clone tag, web, one relays
// tag, each only when given (an empty list gives no tag).
BuildResult build_repo_announcement(std::string_view repo_id,
                                    const std::optional<std::string>& name,
                                    const std::optional<std::string>& description,
                                    const std::vector<std::string>& clone_urls,
                                    const std::optional<std::string>& web_url,
                                    const std::vector<std::string>& relays);

// Republishes with the given tags: every "d" tag is dropped and ["d", id]
// put first; the other tags keep their order.
BuildResult build_repo_announcement_with_tags(std::string_view repo_id, std::string_view content,
                                              std::vector<nostr::Tag> tags);

}  // namespace tessary_pruv_sdk::builders
