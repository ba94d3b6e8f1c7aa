/*
 * Turns an SdkError into its user-facing text, filling in the limit, size or detail its kind
 * carries.
 */
#include "tessary_pruv_sdk/error.hpp"

#include <fmt/format.h>

namespace tessary_pruv_sdk {

std::string SdkError::message() const {
  switch (kind_) {
    case Kind::ContentTooLarge:
      return fmt::format("content exceeds maximum size of {} bytes (got {})", limit_, actual_);
    case Kind::InvalidTag:
      return fmt::format("invalid tag: {}", detail_);
    case Kind::EmojiTooLong:
      return "emoji exceeds maximum length of 64 characters";
    case Kind::TooManyMentions:
      return "too many mentions (max 50)";
    case Kind::InvalidDiffMetadata:
      return fmt::format("invalid diff metadata: {}", detail_);
    case Kind::InvalidInput:
      return fmt::format("invalid input: {}", detail_);
  }
  // Reached for a kind value the switch does not handle; gives the empty text.
  return {};
}

}  // namespace tessary_pruv_sdk
