/*
 * Holds the shared builder pieces: UUID parsing and printing, tag construction, hex checks that
 * return lowercased copies, the content size check, and helpers that append thread, mention and
 * attachment tags to a caller's list. The append helpers push as they go, so on failure the list
 * may already be partly grown; builders return the error and drop it.
 */
#include "tessary_pruv_sdk/builders.hpp"

#include <fmt/format.h>

#include <set>

#include "nostr/hex.hpp"
#include "nostr/util.hpp"
#include "text_util.hpp"

namespace tessary_pruv_sdk {

// Accepts only the 36-character 8-4-4-4-12 form, with dashes at offsets 8, 13, 18 and 23 and hex
// digits of either case. Every group has an even length, so each two-digit step begins right after
// a dash or pair and never straddles one, and text[i + 1] stays inside the 36 characters.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return Uuid(bytes);
}

// Splits the 32 hex digits of the 16 bytes into 8-4-4-4-12 groups, the same layout parse reads.
std::string Uuid::to_string() const {
  std::string hex = nostr::to_hex(bytes_);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

}  // namespace tessary_pruv_sdk

namespace tessary_pruv_sdk::builders {

namespace {

bool all_hex(std::string_view value) {
  for (char c : value) {
    if (!detail::is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

// An empty list is refused because a tag needs at least its name; any non-empty list is taken as
// is.
SdkResult<nostr::Tag> tag(std::vector<std::string> texts) {
  if (texts.empty()) return sdk_fail(SdkError::invalid_tag("Empty tag"));
  return nostr::Tag(std::move(texts));
}

// Exactly 64 hex digits of either case; the lowercased copy is returned, so callers store one
// spelling per key.
SdkResult<std::string> check_pubkey_hex(std::string_view value, std::string_view label) {
  if (value.size() != 64 || !all_hex(value)) {
    return sdk_fail(SdkError::invalid_input(fmt::format("{} must be a 64-character hex pubkey", label)));
  }
  return detail::ascii_lower(value);
}

SdkResult<std::string> check_hex_exact(std::string_view value, std::string_view label) {
  if (value.size() != 64 || !all_hex(value)) {
    return sdk_fail(SdkError::invalid_input(fmt::format("{} must be a {}-character hex string", label, 64)));
  }
  return detail::ascii_lower(value);
}

// Full commit ids only, 40 or 64 hex digits; nothing is returned, so callers keep the caller's own
// spelling.
SdkResult<void> check_commit_hex(std::string_view value, std::string_view label) {
  if ((value.size() != 40 && value.size() != 64) || !all_hex(value)) {
    return sdk_fail(SdkError::invalid_input(
        fmt::format("{} must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got {})",
                    label, nostr::quoted(value))));
  }
  return {};
}

// Sets only a lower bound: with minimum 7, both "abc1234" and a 64-digit id pass, while "abc12"
// fails.
SdkResult<void> check_hex_len(std::string_view value, std::size_t minimum, std::string_view label) {
  if (value.size() < minimum || !all_hex(value)) {
    return sdk_fail(SdkError::invalid_diff_metadata(fmt::format(
        "{} must be at least {} hex characters (got {})", label, minimum, nostr::quoted(value))));
  }
  return {};
}

SdkResult<void> check_content_size(std::string_view content, std::size_t limit) {
  if (content.size() > limit) return sdk_fail(SdkError::content_too_large(limit, content.size()));
  return {};
}

std::string event_id_hex(const nostr::EventId& id) { return nostr::to_hex(id); }

// A reply directly to the root gets only the reply tag; when the two differ, the root tag goes
// first.
SdkResult<void> thread_tags(const ThreadRef& thread, Tags& tags) {
  std::string root = event_id_hex(thread.root);
  std::string reply = event_id_hex(thread.reply);
  if (root != reply) {
    auto root_tag = tag({"e", root, "", "root"});
    if (!root_tag) return sdk_fail(root_tag.error());
    tags.push_back(std::move(*root_tag));
  }
  auto reply_tag = tag({"e", reply, "", "reply"});
  if (!reply_tag) return sdk_fail(reply_tag.error());
  tags.push_back(std::move(*reply_tag));
  return {};
}

// The limit counts the given entries before duplicates are dropped. Entries are compared after
// ASCII lowercasing and keep first-appearance order; they are not checked as hex here.
SdkResult<void> mention_tags(const std::vector<std::string>& mentions, Tags& tags) {
  if (mentions.size() > MAX_MENTIONS) return sdk_fail(SdkError::too_many_mentions());
  std::set<std::string, std::less<>> seen;
  for (const auto& mention : mentions) {
    std::string key = detail::ascii_lower(mention);
    if (!seen.insert(key).second) continue;
    auto t = tag({"p", std::move(key)});
    if (!t) return sdk_fail(t.error());
    tags.push_back(std::move(*t));
  }
  return {};
}

SdkResult<void> imeta_tags(const std::vector<AttachmentTag>& attachments, Tags& tags) {
  for (const auto& attachment : attachments) {
    auto t = tag(attachment);
    if (!t) return sdk_fail(t.error());
    tags.push_back(std::move(*t));
  }
  return {};
}

}  // namespace tessary_pruv_sdk::builders
