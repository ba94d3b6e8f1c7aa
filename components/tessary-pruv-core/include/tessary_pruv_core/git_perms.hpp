#pragma once
// Branch and tag protection rules carried on a repository announcement. A
// rule is one tag ["tessary-pruv-protect", pattern, word, ...] naming a
// pattern of git refs and what is restricted for matching refs. This module
// parses and validates rules; enforcing them is the hosting side's job.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "tessary_pruv_sdk/channel.hpp"

namespace tessary_pruv_core::git_perms {

inline constexpr std::string_view PROTECT_TAG_NAME = "tessary-pruv-protect";
inline constexpr std::size_t MAX_PATTERN_LEN = 256;  // bytes
inline constexpr std::size_t MAX_WILDCARDS = 3;
inline constexpr std::size_t MAX_RULES_PER_REPO = 50;

// One '/'-separated piece of a ref pattern.
struct PatternSegment {
  enum class Kind {
    Literal,     // the segment text itself
    Star,        // "*": exactly one whole segment
    DoubleStar,  // "**": the rest of the ref; only as the last segment
  };
  Kind kind = Kind::Literal;
  std::string text;  // Literal only

  static PatternSegment literal(std::string text) { return {Kind::Literal, std::move(text)}; }
  static PatternSegment star() { return {Kind::Star, {}}; }
  static PatternSegment double_star() { return {Kind::DoubleStar, {}}; }
  bool operator==(const PatternSegment&) const = default;
};

class PatternError {
 public:
  enum class Kind {
    Empty,             // "pattern is empty"
    TooLong,           // "pattern exceeds 256 chars"
    MissingPrefix,     // "pattern must start with 'refs/'"
    InvalidSegment,    // "invalid segment: <quoted text>"
    TooManyWildcards,  // "pattern exceeds 3 wildcards"
  };
  explicit PatternError(Kind kind, std::string segment = {})
      : kind_(kind), segment_(std::move(segment)) {}
  Kind kind() const { return kind_; }
  // The carried text of InvalidSegment.
  const std::string& segment() const { return segment_; }
  std::string message() const;
  bool operator==(const PatternError&) const = default;

 private:
  Kind kind_;
  std::string segment_;
};

struct RefPattern {
  std::string text;  // the whole pattern as given
  std::vector<PatternSegment> segments;

  static std::expected<RefPattern, PatternError> parse(std::string_view pattern);
  bool operator==(const RefPattern&) const = default;
};

class RuleParseError {
 public:
  enum class Kind {
    NeedsPatternAndRule,  // "tessary-pruv-protect tag needs pattern + at least one rule"
    TooManyRules,         // "exceeds max 50 rules per repo"
    InvalidPattern,       // "invalid pattern: <pattern error>"
    InvalidRole,          // "invalid role in push rule: <quoted role>"
  };
  static RuleParseError needs_pattern_and_rule() { return RuleParseError(Kind::NeedsPatternAndRule); }
  static RuleParseError too_many_rules() { return RuleParseError(Kind::TooManyRules); }
  static RuleParseError invalid_pattern(PatternError e) {
    RuleParseError r(Kind::InvalidPattern);
    r.pattern_error_ = std::move(e);
    return r;
  }
  static RuleParseError invalid_role(std::string role) {
    RuleParseError r(Kind::InvalidRole);
    r.role_ = std::move(role);
    return r;
  }
  Kind kind() const { return kind_; }
  const std::optional<PatternError>& pattern_error() const { return pattern_error_; }
  const std::string& role() const { return role_; }
  std::string message() const;
  bool operator==(const RuleParseError&) const = default;

 private:
  explicit RuleParseError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<PatternError> pattern_error_;
  std::string role_;
};

struct ProtectionRule {
  RefPattern pattern;
  // Minimum role allowed to push: owner, admin or member; absent when the
  // tag has no push word.
  std::optional<tessary_pruv_sdk::channel::MemberRole> push;
  bool no_force_push = false;
  bool no_delete = false;
  bool require_patch = false;
  bool operator==(const ProtectionRule&) const = default;
};

struct ParsedRule {
  ProtectionRule rule;
  std::vector<std::string> warnings;  // unknown words, in order
};

struct ParsedRules {
  std::vector<ProtectionRule> rules;   // in tag order
  std::vector<std::string> warnings;   // in tag order
};

// `values` is one protection tag without its name: pattern, then words.
std::expected<ParsedRule, RuleParseError> parse_protection_tag_with_warnings(
    std::span<const std::string> values);
std::expected<ProtectionRule, RuleParseError> parse_protection_tag(
    std::span<const std::string> values);
// Every protection tag among an announcement's tags; others are skipped.
std::expected<ParsedRules, RuleParseError> parse_protection_tags(std::span<const nostr::Tag> tags);

}  // namespace tessary_pruv_core::git_perms
