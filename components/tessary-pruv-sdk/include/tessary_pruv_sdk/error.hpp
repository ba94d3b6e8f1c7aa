#pragma once
#include <cstddef>
#include <expected>
#include <string>

namespace tessary_pruv_sdk {

// The one error of the event builders. The variants keep their declared
// order; message() is the fixed display text of each.
class SdkError {
 public:
  enum class Kind {
    ContentTooLarge,      // limit and actual size, in bytes
    InvalidTag,           // carries a message
    EmojiTooLong,         // nothing carried
    TooManyMentions,      // nothing carried
    InvalidDiffMetadata,  // carries a message
    InvalidInput,         // carries a message
  };

  static SdkError content_too_large(std::size_t limit, std::size_t actual) {
    SdkError e(Kind::ContentTooLarge);
    e.limit_ = limit;
    e.actual_ = actual;
    return e;
  }
  static SdkError invalid_tag(std::string text) { return SdkError(Kind::InvalidTag, std::move(text)); }
  static SdkError emoji_too_long() { return SdkError(Kind::EmojiTooLong); }
  static SdkError too_many_mentions() { return SdkError(Kind::TooManyMentions); }
  static SdkError invalid_diff_metadata(std::string text) {
    return SdkError(Kind::InvalidDiffMetadata, std::move(text));
  }
  static SdkError invalid_input(std::string text) { return SdkError(Kind::InvalidInput, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried message (InvalidTag, InvalidDiffMetadata, InvalidInput);
  // empty for the other variants.
  const std::string& detail() const { return detail_; }
  // ContentTooLarge only.
  std::size_t limit() const { return limit_; }
  std::size_t actual() const { return actual_; }

  // The display text, e.g. "invalid input: {detail}".
  std::string message() const;

  bool operator==(const SdkError&) const = default;

 private:
  explicit SdkError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::size_t limit_ = 0;
  std::size_t actual_ = 0;
};

template <class T>
using SdkResult = std::expected<T, SdkError>;

inline std::unexpected<SdkError> sdk_fail(SdkError e) { return std::unexpected(std::move(e)); }

}  // namespace tessary_pruv_sdk
