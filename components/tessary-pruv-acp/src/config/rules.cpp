/*
 * Loads subscription rules from TOML text in four stages: a pre-scan bounds dotted-key length and
 * bracket nesting, toml++ parses the text, each table in the `rules` array is read into a
 * SubscriptionRule with type checks only, and the rules are then validated in file order.
 * Validation requires non-blank, unique names, a filter within the length limit that compiles, and
 * a string `channels` scope of exactly "all"; each rule also gets a fresh timeout counter. Every
 * stage stops at the first problem and returns it as a config-file ConfigError. A missing or empty
 * `rules` array is still a success, but a warning is logged. load_rules reads the file with a size
 * cap and passes the text to load_rules_from_text.
 */
#include "tessary_pruv_acp/config/rules.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <set>
#include <sstream>

#include "config/text_util.hpp"
#include "nostr/util.hpp"
#include "tessary_pruv_acp/config/logging.hpp"

namespace tessary_pruv_acp::config {

namespace {

// Carries a fully formatted message from read_rule; load_rules_from_text wraps it unchanged into a
// config-file error.
struct LayoutError {
  std::string message;
};

// Produces the type word used in "invalid type" messages; any node type not listed is reported as
// "value".
std::string_view type_of(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

// Builds a location suffix for error messages. When the node's begin line is 0 it returns an empty
// string, so the message then carries no position.
std::string at(const toml::node& n) {
  const auto& src = n.source();
  if (src.begin.line == 0) return {};
  return fmt::format(" at line {} column {}", src.begin.line, src.begin.column);
}

// One rule table into a rule (types only; the checks come later).
std::expected<filter::SubscriptionRule, LayoutError> read_rule(const toml::table& t, std::size_t index) {
  auto err = [&](std::string what, const toml::node& where) {
    return std::unexpected(LayoutError{fmt::format("rules[{}]: {}{}", index, what, at(where))});
  };
  filter::SubscriptionRule rule;

  const toml::node* name = t.get("name");
  if (name == nullptr) return err("missing field `name`", t);
  if (!name->is_string())
    return err(fmt::format("invalid type: {}, expected a string for `name`", type_of(*name)), *name);
  rule.name = **name->as_string();

  const toml::node* channels = t.get("channels");
  if (channels == nullptr) return err("missing field `channels`", t);
  // `channels` is either a single string, checked against "all" later, or an array whose elements
  // are all strings. A mixed array, or any other type, falls through to the error branch.
  if (channels->is_string()) {
    rule.channels.value = **channels->as_string();
  } else if (const auto* arr = channels->as_array();
             arr != nullptr && std::all_of(arr->begin(), arr->end(),
                                           [](const toml::node& e) { return e.is_string(); })) {
    std::vector<std::string> list;
    for (const auto& e : *arr) {
      const std::string& entry = **e.as_string();
      // Channel identifiers compare as canonical text, so a rule that names a
      // channel in another spelling still covers it.
      auto canonical = nostr::parse_uuid(entry);
      // Entries that nostr::parse_uuid does not accept are kept exactly as written.
      list.push_back(canonical ? *canonical : entry);
    }
    rule.channels.value = std::move(list);
  } else {
    return err("data did not match any variant of untagged enum ChannelScope for `channels`",
               *channels);
  }

  if (const toml::node* kinds = t.get("kinds")) {
    const auto* arr = kinds->as_array();
    if (arr == nullptr)
      return err(fmt::format("invalid type: {}, expected an array of integers for `kinds`",
                             type_of(*kinds)),
                 *kinds);
    for (const auto& e : *arr) {
      const auto* i = e.as_integer();
      if (i == nullptr)
        return err(fmt::format("invalid type: {}, expected u32 in `kinds`", type_of(e)), e);
      const std::int64_t v = **i;
      // Values must fit in u32: for example, -1 and 4294967296 are both rejected.
      if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX))
        return err(fmt::format("invalid value: integer `{}`, expected u32 in `kinds`", v), e);
      rule.kinds.push_back(static_cast<std::uint32_t>(v));
    }
  }
  // The remaining fields are optional. When a field is absent, the rule keeps its
  // default-constructed value.
  if (const toml::node* mention = t.get("require_mention")) {
    if (!mention->is_boolean())
      return err(fmt::format("invalid type: {}, expected a boolean for `require_mention`",
                             type_of(*mention)),
                 *mention);
    rule.require_mention = **mention->as_boolean();
  }
  if (const toml::node* f = t.get("filter")) {
    if (!f->is_string())
      return err(fmt::format("invalid type: {}, expected a string for `filter`", type_of(*f)), *f);
    rule.filter = **f->as_string();
  }
  if (const toml::node* tag = t.get("prompt_tag")) {
    if (!tag->is_string())
      return err(fmt::format("invalid type: {}, expected a string for `prompt_tag`", type_of(*tag)),
                 *tag);
    rule.prompt_tag = **tag->as_string();
  }
  return rule;
}

// The TOML library recurses once per key part and per nested array or
// inline table, so a key of many thousand dotted parts overflows the stack
// inside it. This scan bounds both before the library sees the text: it
// skips comments and strings, counts the dots of each run of key parts (a
// value holds at most one: a float or a time) and the open brackets.
constexpr std::size_t kMaxTomlKeyParts = 32;
constexpr std::size_t kMaxTomlNesting = 32;

// Returns an error in the same "TOML parse error at line, column" form the parser uses, or
// nullopt. It tracks line and line_start itself so the column can be computed as an offset from
// the last newline.
std::optional<std::string> toml_shape_error(std::string_view text) {
  std::size_t line = 1, line_start = 0, nesting = 0, dots = 0;
  auto error = [&](std::size_t i, std::string_view what) {
    return fmt::format("TOML parse error at line {}, column {}: {}", line, i - line_start + 1, what);
  };
  // Skips a string opened at i; returns the index just past its end.
  auto skip_string = [&](std::size_t i) {
    const char quote = text[i];
    // Three identical quotes open a multi-line string. Only basic (double-quoted) strings treat a
    // backslash as an escape.
    const bool multi = text.substr(i, 3) == std::string(3, quote);
    const bool escapes = quote == '"';
    for (i += multi ? 3 : 1; i < text.size(); ++i) {
      const char c = text[i];
      if (escapes && c == '\\') {
        // Steps over the escaped character, so `\"` does not end the string.
        ++i;
      } else if (c == '\n') {
        if (!multi) return i;  // unterminated: the library reports it
        ++line;
        line_start = i + 1;
      } else if (c == quote) {
        if (!multi) return i + 1;
        if (text.substr(i, 3) == std::string(3, quote)) {
          i += 3;
          // Up to two quotes right before the closing three belong to the text.
          for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
          return i;
        }
      }
    }
    return text.size();
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        continue;
      case '"':
      case '\'':
        i = skip_string(i);
        continue;
      case '[':
      case '{':
        // Arrays and inline tables both count toward the same nesting limit, and entering either
        // starts a new key run.
        if (++nesting > kMaxTomlNesting)
          return error(i, fmt::format("arrays and tables nested deeper than {} levels", kMaxTomlNesting));
        dots = 0;
        break;
      case ']':
      case '}':
        // Stray closers never drive the count below zero.
        if (nesting > 0) --nesting;
        dots = 0;
        break;
      case '.':
        // dots resets at newlines, `=`, `,` and brackets, so it counts one run of key parts at a
        // time. With a limit of 32, the 32nd dot in a run (a key of 33 parts) is rejected.
        if (++dots >= kMaxTomlKeyParts)
          return error(i, fmt::format("key of more than {} dotted parts", kMaxTomlKeyParts));
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        dots = 0;
        break;
      case '=':
      case ',':
        dots = 0;
        break;
      default:
        break;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<filter::SubscriptionRule>, ConfigError> load_rules_from_text(
    std::string_view text, const std::string& path) {
  auto fail = [](std::string message) {
    return std::unexpected(ConfigError::config_file(std::move(message)));
  };

  // 1-2. Parse and read the layout.
  if (auto shape = toml_shape_error(text)) return fail(std::move(*shape));
  // The shape check runs first so that overly deep input never reaches the recursive parser.
  toml::table doc;
  try {
    doc = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return fail(fmt::format("TOML parse error at line {}, column {}: {}", src.begin.line,
                            src.begin.column, e.description()));
  }
  std::vector<filter::SubscriptionRule> rules;
  // A document without a `rules` key leaves the list empty and takes the zero-rules warning path
  // below.
  if (const toml::node* node = doc.get("rules")) {
    const auto* arr = node->as_array();
    if (arr == nullptr)
      return fail(fmt::format("invalid type: {}, expected an array of tables for `rules`{}",
                              type_of(*node), at(*node)));
    std::size_t index = 0;
    for (const auto& element : *arr) {
      const auto* table = element.as_table();
      if (table == nullptr)
        return fail(fmt::format("rules[{}]: invalid type: {}, expected a table{}", index,
                                type_of(element), at(element)));
      auto rule = read_rule(*table, index);
      if (!rule) return fail(rule.error().message);
      rules.push_back(std::move(*rule));
      ++index;
    }
  }

  // 3-4. Count.
  if (rules.size() > kMaxRules) return fail(fmt::format("too many rules ({}, max {})", rules.size(), kMaxRules));
  // Zero rules is not an error, and the per-rule checks below are skipped.
  if (rules.empty()) {
    logging::warn(logging::kTargetConfig,
                  "config file contains zero rules — agent will receive no events in Config mode",
                  {{"path", path}});
    return rules;
  }

  // 5. Each rule, in file order.
  std::set<std::string> names;
  for (auto& rule : rules) {
    if (detail::trim(rule.name).empty()) return fail("rule name must not be empty");
    // Only the emptiness check trims the name. Duplicates are compared exactly, so "a" and "a "
    // count as different names.
    if (!names.insert(rule.name).second) return fail(fmt::format("duplicate rule name: {}", rule.name));
    if (rule.filter) {
      // The length limit is checked before compiling, so an oversized expression is never handed
      // to the compiler.
      if (rule.filter->size() > filter::kMaxExpressionBytes)
        return fail(fmt::format("rule '{}': filter too long ({} bytes, max {})", rule.name,
                                rule.filter->size(), filter::kMaxExpressionBytes));
      auto compiled = filter::compile_expression(*rule.filter);
      if (!compiled)
        return fail(fmt::format("rule '{}': invalid filter expression: {}", rule.name, compiled.error()));
      rule.compiled_filter = std::move(*compiled);
    }
    // A string scope must be exactly "all". List scopes were already normalised in read_rule.
    if (const auto* scope = std::get_if<std::string>(&rule.channels.value); scope && *scope != "all")
      return fail(fmt::format("rule '{}': channels must be \"all\" or a list, got {}", rule.name,
                              nostr::quoted(*scope)));
    // Each rule gets its own counter starting at 0. Because it is held in a shared_ptr, copies of
    // the same rule share one counter.
    rule.consecutive_timeouts = std::make_shared<std::atomic<std::uint32_t>>(0);
  }
  return rules;
}

std::expected<std::vector<filter::SubscriptionRule>, ConfigError> load_rules(const std::string& path) {
  // Errors from reading the file, including exceeding kMaxRulesFileBytes, are returned as they
  // are.
  auto text = read_text_file(path, kMaxRulesFileBytes);
  if (!text) return std::unexpected(text.error());
  return load_rules_from_text(*text, path);
}

}  // namespace tessary_pruv_acp::config
