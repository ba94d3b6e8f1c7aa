/*
 * Builds unsigned events for profile metadata, text notes, contact lists, presence status, custom
 * emoji sets and custom emoji reactions. Each builder checks its input first and returns an
 * invalid-input failure before it writes any tag. It then opens an EventDraft with the event kind,
 * adds tags and content, and ends by calling finish() on the moved draft.
 * normalize_custom_emoji_shortcode and check_custom_emoji_url are shared by the emoji set and
 * reaction builders, so both apply the same shortcode and URL rules.
 */
#include "tessary_pruv_sdk/profile.hpp"

#include <fmt/format.h>

#include <set>

#include "build_support.hpp"
#include "platform/json.hpp"
#include "text_util.hpp"

namespace tessary_pruv_sdk::builders {

using detail::EventDraft;

BuildResult build_profile(const std::optional<std::string>& display_name, const std::optional<std::string>& name,
                          const std::optional<std::string>& picture, const std::optional<std::string>& about,
                          const std::optional<std::string>& nip05) {
  // platform::json keeps members sorted by name.
  platform::json object = platform::json::object();
  // Only fields given as present become keys: an absent optional writes nothing, while a present
  // empty string writes the key with an empty value. The JSON text goes into content without a
  // size check.
  if (display_name) object["display_name"] = *display_name;
  if (name) object["name"] = *name;
  if (picture) object["picture"] = *picture;
  if (about) object["about"] = *about;
  if (nip05) object["nip05"] = *nip05;
  EventDraft draft(KIND_PROFILE);
  draft.content(platform::dump(object));
  return std::move(draft).finish();
}

BuildResult build_note(std::string_view content, const std::optional<nostr::EventId>& reply_to) {
  // The size check runs before the draft exists, so oversized content fails without any tags being
  // built.
  TP_TRY(check_content_size(content, MAX_CONTENT_BYTES));
  EventDraft draft(KIND_TEXT_NOTE);
  // The reply tag carries an empty relay hint in the third slot and the marker reply in the
  // fourth.
  if (reply_to) TP_TRY(draft.add({"e", event_id_hex(*reply_to), "", "reply"}));
  draft.content(std::string(content));
  return std::move(draft).finish();
}

BuildResult build_contact_list(const std::vector<ContactEntry>& contacts) {
  if (contacts.size() > MAX_CONTACTS) {
    return sdk_fail(SdkError::invalid_input(fmt::format("contact list exceeds maximum of {} contacts (got {})",
                                                        MAX_CONTACTS, contacts.size())));
  }
  EventDraft draft(KIND_CONTACT_LIST);
  // Lowercased pubkeys already written, used to drop repeats.
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : contacts) {
    bool hex = true;
    for (char c : entry.pubkey) hex = hex && detail::is_hex_digit(c);
    // Every field of an entry is checked before the duplicate test, so an invalid repeat of an
    // accepted key still fails the whole list.
    if (entry.pubkey.size() != 64 || !hex) {
      return sdk_fail(SdkError::invalid_input(
          fmt::format("contact pubkey must be exactly 64 hex chars, got len={}", entry.pubkey.size())));
    }
    if (entry.relay_url && entry.relay_url->size() > MAX_CONTACT_RELAY_URL_BYTES) {
      return sdk_fail(SdkError::invalid_input(
          fmt::format("relay_url exceeds {} bytes (got {})", MAX_CONTACT_RELAY_URL_BYTES, entry.relay_url->size())));
    }
    if (entry.petname && entry.petname->size() > MAX_PETNAME_BYTES) {
      return sdk_fail(SdkError::invalid_input(
          fmt::format("petname exceeds {} bytes (got {})", MAX_PETNAME_BYTES, entry.petname->size())));
    }
    std::string key = detail::ascii_lower(entry.pubkey);
    // Keys compare without regard to case. When two entries differ only in the case of their
    // pubkeys, the first entry's relay_url and petname are kept and the later entry is skipped
    // without error.
    if (!seen.insert(key).second) continue;
    // An absent relay_url or petname becomes an empty string, so every p tag has four slots.
    TP_TRY(draft.add({"p", std::move(key), entry.relay_url.value_or(""), entry.petname.value_or("")}));
  }
  return std::move(draft).finish();
}

BuildResult build_presence_update(std::string_view status) {
  // The match is exact and case-sensitive, so "Online" or " online" is refused.
  if (status != "online" && status != "away" && status != "offline") {
    return sdk_fail(
        SdkError::invalid_input(fmt::format("status must be online, away, or offline (got: {})", status)));
  }
  EventDraft draft(KIND_PRESENCE);
  // The status is written both as the status tag and as the content.
  TP_TRY(draft.add({"status", std::string(status)}));
  draft.content(std::string(status));
  return std::move(draft).finish();
}

SdkResult<std::string> normalize_custom_emoji_shortcode(std::string_view shortcode) {
  // Trimming happens before the colons are stripped, so "  :smile: " becomes smile. Colons inside
  // the name are left for the character check below to refuse.
  std::string_view s = detail::trim_unicode(shortcode);
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  if (s.empty()) return sdk_fail(SdkError::invalid_input("emoji shortcode must not be empty"));
  // The byte limit applies to the stripped name, not to the raw input.
  if (s.size() > MAX_EMOJI_SHORTCODE_BYTES) {
    return sdk_fail(SdkError::invalid_input(
        fmt::format("emoji shortcode exceeds {} bytes (got {})", MAX_EMOJI_SHORTCODE_BYTES, s.size())));
  }
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      return sdk_fail(SdkError::invalid_input(
          "emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores"));
    }
  }
  // The result is lowercased, so Smile and smile normalize to the same shortcode.
  return detail::ascii_lower(s);
}

SdkResult<void> check_custom_emoji_url(std::string_view url) {
  if (url.empty()) return sdk_fail(SdkError::invalid_input("emoji image URL must not be empty"));
  if (url.size() > MAX_EMOJI_URL_BYTES) {
    return sdk_fail(SdkError::invalid_input(
        fmt::format("emoji image URL exceeds {} bytes (got {})", MAX_EMOJI_URL_BYTES, url.size())));
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return sdk_fail(SdkError::invalid_input("emoji image URL must start with http:// or https://"));
  }
  return {};
}

BuildResult build_custom_emoji_set(const std::vector<CustomEmoji>& emojis) {
  EventDraft draft(KIND_CUSTOM_EMOJI_SET);
  TP_TRY(draft.add({"d", std::string(CUSTOM_EMOJI_SET_D)}));
  std::set<std::string, std::less<>> seen;
  for (const auto& emoji : emojis) {
    auto shortcode = normalize_custom_emoji_shortcode(emoji.shortcode);
    if (!shortcode) return sdk_fail(shortcode.error());
    TP_TRY(check_custom_emoji_url(emoji.url));
    // Duplicates are judged after normalization, so :Wave: and wave collide. Unlike in the contact
    // list, a repeat fails the whole set.
    if (!seen.insert(*shortcode).second) {
      return sdk_fail(SdkError::invalid_input(fmt::format("duplicate emoji shortcode: {}", *shortcode)));
    }
    TP_TRY(draft.add({"emoji", *shortcode, emoji.url}));
  }
  return std::move(draft).finish();
}

BuildResult build_custom_emoji_reaction(const nostr::EventId& target, std::string_view shortcode,
                                        std::string_view url) {
  auto normal = normalize_custom_emoji_shortcode(shortcode);
  if (!normal) return sdk_fail(normal.error());
  TP_TRY(check_custom_emoji_url(url));
  EventDraft draft(KIND_REACTION);
  TP_TRY(draft.add({"e", event_id_hex(target)}));
  TP_TRY(draft.add({"emoji", *normal, std::string(url)}));
  // The content wraps the normalized code in colons; for example, shortcode " :Smile: " gives
  // :smile:.
  draft.content(":" + *normal + ":");
  return std::move(draft).finish();
}

}  // namespace tessary_pruv_sdk::builders
