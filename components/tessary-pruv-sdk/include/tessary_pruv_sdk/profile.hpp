#pragma once
// A user's own social identity: profile, text notes, contact list,
// presence, custom emoji set and custom-emoji reactions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_sdk::builders {

inline constexpr std::size_t MAX_CONTACTS = 10000;
inline constexpr std::size_t MAX_CONTACT_RELAY_URL_BYTES = 2048;
inline constexpr std::size_t MAX_PETNAME_BYTES = 256;
inline constexpr std::size_t MAX_EMOJI_SHORTCODE_BYTES = 64;
inline constexpr std::size_t MAX_EMOJI_URL_BYTES = 2048;
// The `d` tag of the user's own emoji set.
inline constexpr std::string_view CUSTOM_EMOJI_SET_D = "tessary-pruv:custom-emoji";

struct ContactEntry {
  std::string pubkey;
  std::optional<std::string> relay_url;
  std::optional<std::string> petname;
};

struct CustomEmoji {
  std::string shortcode;
  std::string url;
};

// Content: a compact JSON object of the given fields, keys in sorted order.
BuildResult build_profile(const std::optional<std::string>& display_name, const std::optional<std::string>& name,
                          const std::optional<std::string>& picture, const std::optional<std::string>& about,
                          const std::optional<std::string>& nip05);
BuildResult build_note(std::string_view content, const std::optional<nostr::EventId>& reply_to);
BuildResult build_contact_list(const std::vector<ContactEntry>& contacts);
// status: exactly "online", "away" or "offline".
BuildResult build_presence_update(std::string_view status);
// Trims white space and surrounding colons, checks the form, lowercases.
SdkResult<std::string> normalize_custom_emoji_shortcode(std::string_view shortcode);
SdkResult<void> check_custom_emoji_url(std::string_view url);
BuildResult build_custom_emoji_set(const std::vector<CustomEmoji>& emojis);
BuildResult build_custom_emoji_reaction(const nostr::EventId& target, std::string_view shortcode,
                                        std::string_view url);

}  // namespace tessary_pruv_sdk::builders
