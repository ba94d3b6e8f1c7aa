#pragma once
// Shared conventions of the event builders: kinds, the tag constructor, the
// hexadecimal checks and the tag-list helpers. A builder takes typed input,
// tests it and returns an unsigned event (never signed, no clock, no
// randomness, no I/O) or the first SdkError it meets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "tessary_pruv_sdk/error.hpp"

namespace tessary_pruv_sdk {

// A UUID value (channel identifiers, audit action ids). Written in the
// canonical hyphenated form with lowercase digits.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  // Hyphenated form (8-4-4-4-12) in either case; nothing else.
  static std::optional<Uuid> parse(std::string_view text);
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::string to_string() const;
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tessary_pruv_sdk

namespace tessary_pruv_sdk::builders {

using BuildResult = SdkResult<nostr::UnsignedEvent>;
using Tags = std::vector<nostr::Tag>;
// An attachment given as a ready-made tag (a list of texts).
using AttachmentTag = std::vector<std::string>;

// Every event kind the clients write.
inline constexpr std::uint16_t KIND_PROFILE = 0;
inline constexpr std::uint16_t KIND_TEXT_NOTE = 1;
inline constexpr std::uint16_t KIND_CONTACT_LIST = 3;
inline constexpr std::uint16_t KIND_DELETION = 5;
inline constexpr std::uint16_t KIND_REACTION = 7;
inline constexpr std::uint16_t KIND_CHANNEL_MESSAGE = 9;
inline constexpr std::uint16_t KIND_GIT_PATCH = 1617;
inline constexpr std::uint16_t KIND_GIT_PULL_REQUEST = 1618;
inline constexpr std::uint16_t KIND_GIT_PR_UPDATE = 1619;
inline constexpr std::uint16_t KIND_GIT_ISSUE = 1621;
inline constexpr std::uint16_t KIND_GIT_STATUS_OPEN = 1630;
inline constexpr std::uint16_t KIND_GIT_STATUS_APPLIED = 1631;
inline constexpr std::uint16_t KIND_GIT_STATUS_CLOSED = 1632;
inline constexpr std::uint16_t KIND_GIT_STATUS_DRAFT = 1633;
inline constexpr std::uint16_t KIND_ADD_MEMBER = 9000;
inline constexpr std::uint16_t KIND_REMOVE_MEMBER = 9001;
inline constexpr std::uint16_t KIND_EDIT_CHANNEL_METADATA = 9002;
inline constexpr std::uint16_t KIND_DELETE_MESSAGE = 9005;
inline constexpr std::uint16_t KIND_CREATE_CHANNEL = 9007;
inline constexpr std::uint16_t KIND_DELETE_CHANNEL = 9008;
inline constexpr std::uint16_t KIND_JOIN_REQUEST = 9021;
inline constexpr std::uint16_t KIND_LEAVE_REQUEST = 9022;
inline constexpr std::uint16_t KIND_ARCHIVE_IDENTITY = 9035;
inline constexpr std::uint16_t KIND_UNARCHIVE_IDENTITY = 9036;
inline constexpr std::uint16_t KIND_MODERATION_BAN = 9040;
inline constexpr std::uint16_t KIND_MODERATION_UNBAN = 9041;
inline constexpr std::uint16_t KIND_MODERATION_TIMEOUT = 9042;
inline constexpr std::uint16_t KIND_MODERATION_UNTIMEOUT = 9043;
inline constexpr std::uint16_t KIND_MODERATION_RESOLVE_REPORT = 9044;
inline constexpr std::uint16_t KIND_MUTE_LIST = 10000;
inline constexpr std::uint16_t KIND_PIN_LIST = 10001;
inline constexpr std::uint16_t KIND_RELAY_LIST = 10002;
inline constexpr std::uint16_t KIND_BOOKMARK_LIST = 10003;
inline constexpr std::uint16_t KIND_CHANNEL_ADD_POLICY = 10100;
inline constexpr std::uint16_t KIND_PRESENCE = 20001;
inline constexpr std::uint16_t KIND_TYPING = 20002;
inline constexpr std::uint16_t KIND_AUTH = 22242;
inline constexpr std::uint16_t KIND_OBSERVER_FRAME = 24200;
inline constexpr std::uint16_t KIND_MEDIA_AUTH = 24242;
inline constexpr std::uint16_t KIND_HTTP_AUTH = 27235;
inline constexpr std::uint16_t KIND_FOLLOW_SET = 30000;
inline constexpr std::uint16_t KIND_BOOKMARK_SET = 30003;
inline constexpr std::uint16_t KIND_LONG_FORM = 30023;
inline constexpr std::uint16_t KIND_CUSTOM_EMOJI_SET = 30030;
inline constexpr std::uint16_t KIND_ENGRAM = 30174;
inline constexpr std::uint16_t KIND_REPO_ANNOUNCEMENT = 30617;
inline constexpr std::uint16_t KIND_WORKFLOW_DEFINITION = 30620;
inline constexpr std::uint16_t KIND_MESSAGE_EDIT = 40003;
inline constexpr std::uint16_t KIND_DIFF_MESSAGE = 40008;
inline constexpr std::uint16_t KIND_CANVAS = 40100;
inline constexpr std::uint16_t KIND_DM_OPEN = 41010;
inline constexpr std::uint16_t KIND_DM_ADD_MEMBER = 41011;
inline constexpr std::uint16_t KIND_DM_HIDE = 41012;
inline constexpr std::uint16_t KIND_FORUM_POST = 45001;
inline constexpr std::uint16_t KIND_FORUM_VOTE = 45002;
inline constexpr std::uint16_t KIND_FORUM_COMMENT = 45003;
inline constexpr std::uint16_t KIND_WORKFLOW_TRIGGER = 46020;
inline constexpr std::uint16_t KIND_WORKFLOW_APPROVAL = 46030;
inline constexpr std::uint16_t KIND_WORKFLOW_DENIAL = 46031;

// Size limits, in bytes (inclusive).
inline constexpr std::size_t MAX_CONTENT_BYTES = 65536;
inline constexpr std::size_t MAX_DIFF_BYTES = 61440;
inline constexpr std::size_t MAX_MENTIONS = 50;

// The conversation an event answers: its root and the event answered
// directly (equal for a direct answer to the root).
struct ThreadRef {
  nostr::EventId root{};
  nostr::EventId reply{};
  bool operator==(const ThreadRef&) const = default;
};

// A tag made of exactly these texts; an empty list is InvalidTag "Empty tag".
SdkResult<nostr::Tag> tag(std::vector<std::string> texts);

// 64 hex digits; returns them lowercased. InvalidInput
// "{label} must be a 64-character hex pubkey".
SdkResult<std::string> check_pubkey_hex(std::string_view value, std::string_view label);
// 64 hex digits (an event id or digest); returns them lowercased.
// InvalidInput "{label} must be a 64-character hex string".
SdkResult<std::string> check_hex_exact(std::string_view value, std::string_view label);
// 40 or 64 hex digits, case kept. InvalidInput naming the quoted value.
SdkResult<void> check_commit_hex(std::string_view value, std::string_view label);
// At least `minimum` hex digits, no upper bound, case kept.
// InvalidDiffMetadata naming the quoted value.
SdkResult<void> check_hex_len(std::string_view value, std::size_t minimum, std::string_view label);

// ContentTooLarge when the content is longer than `limit` bytes.
SdkResult<void> check_content_size(std::string_view content, std::size_t limit);

// Appends ["e", root, "", "root"], ["e", reply, "", "reply"]; or one
// ["e", root, "", "reply"] when root and reply are the same event.
SdkResult<void> thread_tags(const ThreadRef& thread, Tags& tags);
// Appends one ["p", key] per distinct (lowercased) key; more than 50 entries
// fail before de-duplication.
SdkResult<void> mention_tags(const std::vector<std::string>& mentions, Tags& tags);
// Appends each attachment as a tag, unchanged and in order.
SdkResult<void> imeta_tags(const std::vector<AttachmentTag>& attachments, Tags& tags);

// 64 lowercase hex digits.
std::string event_id_hex(const nostr::EventId& id);

}  // namespace tessary_pruv_sdk::builders
