/*
 * Names and parses channel roles, visibilities and types, canonicalises channel names, and builds
 * the channel's own events: creation, metadata edits, archive state, deletion, joining, leaving
 * and membership. Each event starts from an EventDraft bound to the channel, so its first tag is
 * the channel's h tag and the rest follow in the order added. Inputs are validated before the
 * draft is made, and TP_TRY hands back the first tag failure.
 */
#include "tessary_pruv_sdk/channel.hpp"

#include <fmt/format.h>

#include "build_support.hpp"
#include "nostr/util.hpp"
#include "text_util.hpp"

namespace tessary_pruv_sdk::channel {

// Returns the empty text for a value outside the five named roles.
std::string_view to_string(MemberRole role) {
  switch (role) {
    case MemberRole::Owner: return "owner";
    case MemberRole::Admin: return "admin";
    case MemberRole::Member: return "member";
    case MemberRole::Guest: return "guest";
    case MemberRole::Bot: return "bot";
  }
  return "";
}

// Exact, case-sensitive match against the texts of to_string: "admin" is accepted, "Admin" is
// refused.
std::expected<MemberRole, std::string> member_role_from_str(std::string_view text) {
  for (MemberRole role : {MemberRole::Owner, MemberRole::Admin, MemberRole::Member, MemberRole::Guest,
                          MemberRole::Bot}) {
    if (text == to_string(role)) return role;
  }
  return std::unexpected(fmt::format("unknown member role: {}", nostr::quoted(text)));
}

// Any value other than Open prints as "private".
std::string_view to_string(ChannelVisibility visibility) {
  return visibility == ChannelVisibility::Open ? "open" : "private";
}

std::string_view to_string(ChannelType type) {
  switch (type) {
    case ChannelType::Stream: return "stream";
    case ChannelType::Forum: return "forum";
    case ChannelType::Dm: return "dm";
    case ChannelType::Workflow: return "workflow";
  }
  return "";
}

// Strips any mix of leading '#' and white space, repeating until neither is in front, then only
// trailing white space, so a final '#' stays. For "  # #general  " the loop removes two spaces,
// '#', a space and '#', then the trailing spaces go, giving "general". The result views into the
// argument and must not outlive it.
std::string_view canonical_channel_name(std::string_view name) {
  for (;;) {
    if (!name.empty() && name.front() == '#') {
      name.remove_prefix(1);
    } else if (std::size_t n = detail::leading_space_len(name)) {
      name.remove_prefix(n);
    } else {
      break;
    }
  }
  while (std::size_t n = detail::trailing_space_len(name)) name.remove_suffix(n);
  return name;
}

}  // namespace tessary_pruv_sdk::channel

namespace tessary_pruv_sdk::builders {

using detail::EventDraft;

namespace {

// Builds an event holding the channel's h tag followed by the given tags in order; the first tag
// failure is returned.
BuildResult channel_only(std::uint16_t kind, const Uuid& channel,
                         std::initializer_list<std::vector<std::string>> more = {}) {
  EventDraft draft(kind, channel);
  for (const auto& texts : more) {
    if (auto r = draft.add(texts); !r) return sdk_fail(r.error());
  }
  return std::move(draft).finish();
}

// check_hex_len sets only a lower bound of 64 hex digits; the accepted text is lowercased.
SdkResult<std::string> member_target(std::string_view target) {
  if (auto r = check_hex_len(target, 64, "target_pubkey"); !r) return sdk_fail(r.error());
  return detail::ascii_lower(target);
}

}  // namespace

BuildResult build_create_channel(const Uuid& channel, std::string_view name,
                                 std::optional<channel::ChannelVisibility> visibility,
                                 std::optional<channel::ChannelType> channel_type,
                                 const std::optional<std::string>& about, std::optional<std::int32_t> ttl) {
  std::string_view canonical = channel::canonical_channel_name(name);
  // A name made only of '#' and white space canonicalises to empty and is refused before any tag
  // is built.
  if (canonical.empty()) return sdk_fail(SdkError::invalid_tag("channel name is required"));
  EventDraft draft(KIND_CREATE_CHANNEL, channel);
  TP_TRY(draft.add({"name", std::string(canonical)}));
  if (visibility) TP_TRY(draft.add({"visibility", std::string(channel::to_string(*visibility))}));
  if (channel_type) TP_TRY(draft.add({"channel_type", std::string(channel::to_string(*channel_type))}));
  if (about) TP_TRY(draft.add({"about", *about}));
  // std::to_string prints the ttl in decimal, with a '-' for negative values.
  if (ttl) TP_TRY(draft.add({"ttl", std::to_string(*ttl)}));
  return std::move(draft).finish();
}

BuildResult build_update_channel(const Uuid& channel, const std::optional<std::string>& name,
                                 const std::optional<std::string>& about,
                                 const std::optional<std::string>& visibility, TtlChange ttl) {
  // An update that changes nothing is refused; a TtlChange of Unchanged counts as no change.
  if (!name && !about && !visibility && ttl.op == TtlChange::Op::Unchanged) {
    return sdk_fail(SdkError::invalid_tag("at least one of name, about, visibility, or ttl must be provided"));
  }
  // Visibility arrives as text here and must be exactly one of the two texts to_string gives.
  if (visibility && *visibility != "open" && *visibility != "private") {
    return sdk_fail(SdkError::invalid_tag("visibility must be \"open\" or \"private\""));
  }
  std::string_view canonical;
  // canonical views into *name, which lives for the whole call, so it is still valid when the name
  // tag is added.
  if (name) {
    canonical = channel::canonical_channel_name(*name);
    if (canonical.empty()) return sdk_fail(SdkError::invalid_tag("channel name is required"));
  }
  EventDraft draft(KIND_EDIT_CHANNEL_METADATA, channel);
  if (name) TP_TRY(draft.add({"name", std::string(canonical)}));
  if (about) TP_TRY(draft.add({"about", *about}));
  if (visibility) TP_TRY(draft.add({"visibility", *visibility}));
  if (ttl.op == TtlChange::Op::Set) TP_TRY(draft.add({"ttl", std::to_string(ttl.seconds)}));
  // Clearing is sent as a ttl tag with an empty value, while Set sends the seconds.
  if (ttl.op == TtlChange::Op::Clear) TP_TRY(draft.add({"ttl", ""}));
  return std::move(draft).finish();
}

BuildResult build_set_topic(const Uuid& channel, std::string_view topic) {
  return channel_only(KIND_EDIT_CHANNEL_METADATA, channel, {{"topic", std::string(topic)}});
}

BuildResult build_set_purpose(const Uuid& channel, std::string_view purpose) {
  return channel_only(KIND_EDIT_CHANNEL_METADATA, channel, {{"purpose", std::string(purpose)}});
}

// Archive and unarchive are metadata edits carrying archived "true" or "false".
BuildResult build_archive(const Uuid& channel) {
  return channel_only(KIND_EDIT_CHANNEL_METADATA, channel, {{"archived", "true"}});
}

BuildResult build_unarchive(const Uuid& channel) {
  return channel_only(KIND_EDIT_CHANNEL_METADATA, channel, {{"archived", "false"}});
}

BuildResult build_delete_channel(const Uuid& channel) { return channel_only(KIND_DELETE_CHANNEL, channel); }
BuildResult build_join(const Uuid& channel) { return channel_only(KIND_JOIN_REQUEST, channel); }
BuildResult build_leave(const Uuid& channel) { return channel_only(KIND_LEAVE_REQUEST, channel); }

BuildResult build_add_member(const Uuid& channel, std::string_view target_pubkey,
                             std::optional<channel::MemberRole> role) {
  auto target = member_target(target_pubkey);
  if (!target) return sdk_fail(target.error());
  EventDraft draft(KIND_ADD_MEMBER, channel);
  TP_TRY(draft.add({"p", *target}));
  // The role tag follows the p tag and is left out when no role is given.
  if (role) TP_TRY(draft.add({"role", std::string(channel::to_string(*role))}));
  return std::move(draft).finish();
}

BuildResult build_remove_member(const Uuid& channel, std::string_view target_pubkey) {
  auto target = member_target(target_pubkey);
  if (!target) return sdk_fail(target.error());
  return channel_only(KIND_REMOVE_MEMBER, channel, {{"p", *target}});
}

// Unlike add and remove, which go through member_target, this needs exactly 64 hex digits via
// check_pubkey_hex.
BuildResult build_dm_add_member(const Uuid& channel, std::string_view pubkey) {
  auto key = check_pubkey_hex(pubkey, "pubkey");
  if (!key) return sdk_fail(key.error());
  return channel_only(KIND_DM_ADD_MEMBER, channel, {{"p", *key}});
}

}  // namespace tessary_pruv_sdk::builders
