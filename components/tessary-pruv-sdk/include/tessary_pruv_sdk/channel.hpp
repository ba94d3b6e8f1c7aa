#pragma once
// Channel administration events: creation, metadata changes, deletion,
// join/leave, membership and direct-message conversation members.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_sdk::channel {

// A member's role; also the push roles of repository protection rules.
enum class MemberRole { Owner, Admin, Member, Guest, Bot };

// "owner", "admin", "member", "guest", "bot".
std::string_view to_string(MemberRole role);
// Exactly one of the five words; otherwise
// "unknown member role: \"{text}\"" (the text as a quoted literal).
std::expected<MemberRole, std::string> member_role_from_str(std::string_view text);

enum class ChannelVisibility { Open, Private };
enum class ChannelType { Stream, Forum, Dm, Workflow };
std::string_view to_string(ChannelVisibility visibility);
std::string_view to_string(ChannelType type);

// Drops leading white space and "#" signs (in any mix) and trailing white
// space; a trailing "#" stays. The result may be empty.
std::string_view canonical_channel_name(std::string_view name);

}  // namespace tessary_pruv_sdk::channel

namespace tessary_pruv_sdk::builders {

// The three-way change of a channel's time to live.
struct TtlChange {
  enum class Op { Unchanged, Clear, Set };
  Op op = Op::Unchanged;
  std::int32_t seconds = 0;

  static TtlChange unchanged() { return {}; }
  static TtlChange clear() { return {Op::Clear, 0}; }
  static TtlChange set(std::int32_t seconds) { return {Op::Set, seconds}; }
};

BuildResult build_create_channel(const Uuid& channel, std::string_view name,
                                 std::optional<channel::ChannelVisibility> visibility,
                                 std::optional<channel::ChannelType> channel_type,
                                 const std::optional<std::string>& about, std::optional<std::int32_t> ttl);
BuildResult build_update_channel(const Uuid& channel, const std::optional<std::string>& name,
                                 const std::optional<std::string>& about,
                                 const std::optional<std::string>& visibility, TtlChange ttl);
BuildResult build_set_topic(const Uuid& channel, std::string_view topic);
BuildResult build_set_purpose(const Uuid& channel, std::string_view purpose);
BuildResult build_archive(const Uuid& channel);
BuildResult build_unarchive(const Uuid& channel);
BuildResult build_delete_channel(const Uuid& channel);
BuildResult build_join(const Uuid& channel);
BuildResult build_leave(const Uuid& channel);
// The target must be at least 64 hex digits (label "target_pubkey"); it is
// written lowercased.
BuildResult build_add_member(const Uuid& channel, std::string_view target_pubkey,
                             std::optional<channel::MemberRole> role);
BuildResult build_remove_member(const Uuid& channel, std::string_view target_pubkey);
BuildResult build_dm_add_member(const Uuid& channel, std::string_view pubkey);

}  // namespace tessary_pruv_sdk::builders
