/*
 * Parses branch-protection tags from a repository's tags into ref patterns and rules. Each protect
 * tag's values are a refs/ pattern followed by rule words. `RefPattern::parse` splits the pattern
 * at slashes into literal, * and final ** segments, and it caps the length and the number of
 * wildcards. `parse_protection_tag_with_warnings` reads push:role, no-delete, no-force-push and
 * require-patch, keeps the highest push role, and collects unknown words as warnings instead of
 * failing. `parse_protection_tags` applies this to every tag named `PROTECT_TAG_NAME`, and one bad
 * tag or too many tags fails the whole set.
 */
#include "tessary_pruv_core/git_perms.hpp"

#include <fmt/format.h>

namespace tessary_pruv_core::git_perms {
namespace {

using tessary_pruv_sdk::channel::MemberRole;

// The quoted form used in these messages: between double quotes, a backslash
// before each double quote and backslash, \n \r \t, and \u{hex} for the other
// control characters (C0, DEL and C1).
std::string quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < value.size() &&
               static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // U+0080..U+009F, encoded as C2 80..C2 9F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[i + 1]));
      ++i;
    } else {
      out.push_back(value[i]);
    }
  }
  out.push_back('"');
  return out;
}

// ASCII letters of both cases, digits, '.', '_' and '-' are allowed. Wildcards are never literal
// characters.
bool segment_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Rank for keeping the highest push role: owner over admin over member.
int push_rank(MemberRole role) {
  switch (role) {
    case MemberRole::Owner: return 3;
    case MemberRole::Admin: return 2;
    case MemberRole::Member: return 1;
    default: return 0;
  }
}

}  // namespace

std::string PatternError::message() const {
  switch (kind_) {
    case Kind::Empty: return "pattern is empty";
    case Kind::TooLong: return fmt::format("pattern exceeds {} chars", MAX_PATTERN_LEN);
    case Kind::MissingPrefix: return "pattern must start with 'refs/'";
    case Kind::InvalidSegment: return fmt::format("invalid segment: {}", quoted(segment_));
    case Kind::TooManyWildcards: return fmt::format("pattern exceeds {} wildcards", MAX_WILDCARDS);
  }
  return {};
}

std::string RuleParseError::message() const {
  switch (kind_) {
    case Kind::NeedsPatternAndRule:
      return fmt::format("{} tag needs pattern + at least one rule", PROTECT_TAG_NAME);
    case Kind::TooManyRules: return fmt::format("exceeds max {} rules per repo", MAX_RULES_PER_REPO);
    case Kind::InvalidPattern:
      return fmt::format("invalid pattern: {}", pattern_error_ ? pattern_error_->message() : "");
    case Kind::InvalidRole: return fmt::format("invalid role in push rule: {}", quoted(role_));
  }
  return {};
}

std::expected<RefPattern, PatternError> RefPattern::parse(std::string_view pattern) {
  using K = PatternError::Kind;
  if (pattern.empty()) return std::unexpected(PatternError(K::Empty));
  if (pattern.size() > MAX_PATTERN_LEN) return std::unexpected(PatternError(K::TooLong));
  // The "refs" part of the prefix also becomes the first literal segment.
  if (!pattern.starts_with("refs/")) return std::unexpected(PatternError(K::MissingPrefix));

  RefPattern out;
  out.text = std::string(pattern);
  std::size_t wildcards = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = pattern.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view seg =
        pattern.substr(start, last ? std::string_view::npos : slash - start);
    if (seg == "*") {
      // The * and ** segments both count toward `MAX_WILDCARDS`.
      if (++wildcards > MAX_WILDCARDS) return std::unexpected(PatternError(K::TooManyWildcards));
      out.segments.push_back(PatternSegment::star());
    } else if (seg == "**") {
      if (!last) {
        return std::unexpected(PatternError(K::InvalidSegment, "** must be the last segment"));
      }
      if (++wildcards > MAX_WILDCARDS) return std::unexpected(PatternError(K::TooManyWildcards));
      out.segments.push_back(PatternSegment::double_star());
    } else if (seg.empty()) {
      return std::unexpected(PatternError(K::InvalidSegment, ""));
    } else if (seg.find_first_of("*?[]") != std::string_view::npos) {
      return std::unexpected(PatternError(K::InvalidSegment, std::string(seg)));
    } else {
      for (const char c : seg) {
        if (!segment_char_ok(c)) {
          return std::unexpected(PatternError(K::InvalidSegment, std::string(seg)));
        }
      }
      out.segments.push_back(PatternSegment::literal(std::string(seg)));
    }
    if (last) break;
    start = slash + 1;
  }
  return out;
}

std::expected<ParsedRule, RuleParseError> parse_protection_tag_with_warnings(
    std::span<const std::string> values) {
  // At least one word must follow the pattern, but the words may all be unknown. The rule then
  // restricts nothing and only warns.
  if (values.size() < 2) return std::unexpected(RuleParseError::needs_pattern_and_rule());
  auto pattern = RefPattern::parse(values[0]);
  if (!pattern) return std::unexpected(RuleParseError::invalid_pattern(std::move(pattern.error())));

  ParsedRule out;
  out.rule.pattern = std::move(*pattern);
  for (const auto& word : values.subspan(1)) {
    if (std::string_view(word).starts_with("push:")) {
      // The text after "push:" is the role name.
      const std::string role_text = word.substr(5);
      const auto role = tessary_pruv_sdk::channel::member_role_from_str(role_text);
      if (!role || push_rank(*role) == 0) {
        return std::unexpected(RuleParseError::invalid_role(role_text));
      }
      // The highest push role wins whatever the order of the words. For example, push:member
      // followed by push:admin gives admin.
      if (!out.rule.push || push_rank(*role) > push_rank(*out.rule.push)) out.rule.push = *role;
    } else if (word == "no-delete") {
      out.rule.no_delete = true;
    } else if (word == "no-force-push") {
      out.rule.no_force_push = true;
    } else if (word == "require-patch") {
      out.rule.require_patch = true;
    } else {
      // Unknown words are kept as warnings so that a newer rule word does not make the whole tag
      // fail.
      out.warnings.push_back(word);
    }
  }
  return out;
}

// The same as `parse_protection_tag_with_warnings`, except that the warnings are dropped.
std::expected<ProtectionRule, RuleParseError> parse_protection_tag(
    std::span<const std::string> values) {
  auto parsed = parse_protection_tag_with_warnings(values);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->rule);
}

std::expected<ParsedRules, RuleParseError> parse_protection_tags(std::span<const nostr::Tag> tags) {
  ParsedRules out;
  for (const auto& t : tags) {
    // Only tags whose first value is the protect name count; other tags are skipped.
    if (t.values.empty() || t.values.front() != PROTECT_TAG_NAME) continue;
    // The cap is checked before parsing, so the tag one past `MAX_RULES_PER_REPO` fails as too
    // many rules even if it is well formed.
    if (out.rules.size() >= MAX_RULES_PER_REPO) {
      return std::unexpected(RuleParseError::too_many_rules());
    }
    auto parsed =
        parse_protection_tag_with_warnings(std::span<const std::string>(t.values).subspan(1));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.rules.push_back(std::move(parsed->rule));
    for (auto& w : parsed->warnings) out.warnings.push_back(std::move(w));
  }
  return out;
}

}  // namespace tessary_pruv_core::git_perms
