/*
 * Builds a tree of Node values from YAML text by driving libyaml's event stream, and classifies
 * scalars afterwards. parse keeps a stack of open sequences and mappings. Each scalar, alias or
 * finished collection is attached to the innermost open one, or becomes the root. Anchors map to
 * the finished node, so aliases share it. Only one document, a bounded depth and the core schema
 * tags are accepted. is_null, as_bool, is_int and is_float judge plain scalars by their text
 * alone, and describe uses them to name a node in messages.
 */
#include "tessary_pruv_persona/yaml.hpp"

#include <yaml.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

namespace tessary_pruv_persona::yaml {
namespace {

// An explicit str tag marks a scalar as not plain, so the classifiers below treat it as a string.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

std::string mark_text(const yaml_mark_t& mark) {
  // libyaml marks count from zero; messages count from one.
  return fmt::format("line {} column {}", mark.line + 1, mark.column + 1);
}

// Owns one libyaml parser and the current event.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    // When initialization fails, ok_ stays false, no input is set and the destructor skips
    // yaml_parser_delete.
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_)
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }
  ~Parser() {
    if (has_event_) yaml_event_delete(&event_);
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool initialized() const { return ok_; }

  // Next event, or the parser's error text.
  std::expected<const yaml_event_t*, std::string> next() {
    // The previous event is freed first, so the returned pointer is valid only until the next
    // call.
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) return std::unexpected(error_text());
    has_event_ = true;
    return &event_;
  }

 private:
  std::string error_text() const {
    std::string out = parser_.problem ? parser_.problem : "unknown YAML error";
    // Scanner and parser errors carry marks; reader errors carry a byte offset instead.
    if (parser_.error == YAML_SCANNER_ERROR || parser_.error == YAML_PARSER_ERROR) {
      out += " at " + mark_text(parser_.problem_mark);
      if (parser_.context)
        out += fmt::format(", {} at {}", parser_.context, mark_text(parser_.context_mark));
    } else if (parser_.error == YAML_READER_ERROR) {
      out += fmt::format(" at byte {}", parser_.problem_offset);
    }
    return out;
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ok_ = false;
  bool has_event_ = false;
};

// A sequence or mapping whose end event has not arrived yet, together with the anchor it will be
// registered under.
struct Open {
  std::shared_ptr<Node> node;
  std::string anchor;
  std::vector<NodePtr> children;  // mapping: key, value, key, value, ...
};

std::string anchor_of(const yaml_char_t* anchor) {
  // A null anchor becomes "", which attach reads as no anchor.
  return anchor ? reinterpret_cast<const char*>(anchor) : "";
}

bool plain_decimal(std::string_view s, std::size_t start) {
  // At least one digit must follow start, so "-" and "" are not decimals.
  if (start >= s.size()) return false;
  for (std::size_t i = start; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool all_of(std::string_view s, std::string_view allowed) {
  // An empty rest is refused, so "0x" alone is not an integer.
  if (s.empty()) return false;
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

// Returns the root, which is null when the text holds no document, so callers must check it.
std::expected<NodePtr, std::string> parse(std::string_view text, Limits limits) {
  Parser parser(text);
  if (!parser.initialized()) return std::unexpected("cannot start the YAML reader");

  std::vector<Open> stack;
  std::map<std::string, NodePtr> anchors;
  NodePtr root;
  int documents = 0;

  // Places a finished node into its parent (or as the document root).
  auto attach = [&](NodePtr node, const std::string& anchor) {
    // The anchor is registered only once the node is finished, so an alias inside its own anchored
    // collection is unknown. A reused anchor name points at the newest node.
    if (!anchor.empty()) anchors[anchor] = node;
    if (stack.empty())
      root = std::move(node);
    else
      stack.back().children.push_back(std::move(node));
  };
  auto check_tag = [](const yaml_char_t* tag, std::string_view allowed,
                      const yaml_mark_t& mark) -> std::expected<void, std::string> {
    // An absent tag is always accepted; a present one must equal the single canonical tag.
    if (!tag) return {};
    std::string_view t = reinterpret_cast<const char*>(tag);
    if (t == allowed) return {};
    return std::unexpected(fmt::format("unsupported YAML tag {} at {}", t, mark_text(mark)));
  };

  for (;;) {
    auto event = parser.next();
    if (!event) return std::unexpected(event.error());
    const yaml_event_t& e = **event;
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        // An empty stream reaches this point with root still null.
        return root;
      case YAML_DOCUMENT_START_EVENT:
        // The second document start event is refused rather than letting it overwrite root.
        if (++documents > 1)
          return std::unexpected(fmt::format(
              "more than one YAML document is not supported (second document at {})",
              mark_text(e.start_mark)));
        break;
      case YAML_ALIAS_EVENT: {
        std::string name = anchor_of(e.data.alias.anchor);
        auto found = anchors.find(name);
        if (found == anchors.end())
          return std::unexpected(
              fmt::format("unknown anchor {} at {}", name, mark_text(e.start_mark)));
        // The alias attaches the very same node, so every occurrence refers to one object.
        attach(found->second, "");
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<Node>();
        node->type = Node::Type::Scalar;
        node->value.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                           e.data.scalar.length);
        // Unquoted scalars and ANY style are plain; quoted, literal and folded scalars are not.
        node->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ||
                      e.data.scalar.style == YAML_ANY_SCALAR_STYLE;
        if (const yaml_char_t* tag = e.data.scalar.tag) {
          std::string_view t = reinterpret_cast<const char*>(tag);
          // "!" and the str tag force a string. Core null, bool, int and float tags are accepted
          // but leave plain as the style set it. Any other tag fails the parse.
          if (t == kStrTag || t == "!")
            node->plain = false;
          else if (t != "tag:yaml.org,2002:null" && t != "tag:yaml.org,2002:bool" &&
                   t != "tag:yaml.org,2002:int" && t != "tag:yaml.org,2002:float")
            return std::unexpected(
                fmt::format("unsupported YAML tag {} at {}", t, mark_text(e.start_mark)));
        }
        node->line = e.start_mark.line + 1;
        node->column = e.start_mark.column + 1;
        attach(std::move(node), anchor_of(e.data.scalar.anchor));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool mapping = e.type == YAML_MAPPING_START_EVENT;
        // This counts open collections: with max_depth 2, a third nested collection fails.
        if (stack.size() >= limits.max_depth)
          return std::unexpected(fmt::format("nesting deeper than {} levels at {}",
                                             limits.max_depth, mark_text(e.start_mark)));
        auto tagged = mapping ? check_tag(e.data.mapping_start.tag, "tag:yaml.org,2002:map",
                                          e.start_mark)
                              : check_tag(e.data.sequence_start.tag, "tag:yaml.org,2002:seq",
                                          e.start_mark);
        if (!tagged) return std::unexpected(tagged.error());
        auto node = std::make_shared<Node>();
        node->type = mapping ? Node::Type::Mapping : Node::Type::Sequence;
        node->line = e.start_mark.line + 1;
        node->column = e.start_mark.column + 1;
        stack.push_back(Open{std::move(node),
                             anchor_of(mapping ? e.data.mapping_start.anchor
                                               : e.data.sequence_start.anchor),
                             {}});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open open = std::move(stack.back());
        stack.pop_back();
        if (open.node->type == Node::Type::Mapping) {
          // Children are taken two at a time, e.g. {a: 1, b: 2} gives the entries (a,1) and (b,2).
          for (std::size_t i = 0; i + 1 < open.children.size(); i += 2)
            open.node->entries.emplace_back(std::move(open.children[i]),
                                            std::move(open.children[i + 1]));
        } else {
          open.node->items = std::move(open.children);
        }
        attach(std::move(open.node), open.anchor);
        break;
      }
    }
  }
}

bool is_null(const Node& n) {
  if (n.type != Node::Type::Scalar || !n.plain) return false;
  const std::string& v = n.value;
  // An empty plain scalar, as in "key:" with nothing after it, is null.
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

std::optional<bool> as_bool(const Node& n) {
  if (n.type != Node::Type::Scalar || !n.plain) return std::nullopt;
  const std::string& v = n.value;
  // Only these six spellings are booleans; yes, on and no remain strings.
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

bool is_int(const Node& n) {
  if (n.type != Node::Type::Scalar || !n.plain) return false;
  std::string_view v = n.value;
  // A sign may precede a base prefix: "-0x1F" and "+0o7" are integers, but "0x" and "+" are not.
  std::size_t start = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  std::string_view rest = v.substr(start);
  if (rest.starts_with("0x")) return all_of(rest.substr(2), "0123456789abcdefABCDEF");
  if (rest.starts_with("0o")) return all_of(rest.substr(2), "01234567");
  return plain_decimal(v, start);
}

bool is_float(const Node& n) {
  // Integers are excluded first, so "12" is an integer and never a float.
  if (n.type != Node::Type::Scalar || !n.plain || is_int(n)) return false;
  std::string_view v = n.value;
  std::size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  std::string_view rest = v.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  // NaN spellings take no sign, while "-.inf" does.
  if (i == 0 && (v == ".nan" || v == ".NaN" || v == ".NAN")) return true;
  // [0-9]+ ( . [0-9]* )? | . [0-9]+ , then an optional exponent.
  std::size_t digits = 0;
  std::size_t k = 0;
  while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k, ++digits;
  if (k < rest.size() && rest[k] == '.') {
    ++k;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k, ++digits;
  }
  // At least one mantissa digit is needed: "." fails, while ".5" and "1." pass.
  if (digits == 0) return false;
  if (k < rest.size() && (rest[k] == 'e' || rest[k] == 'E')) {
    ++k;
    if (k < rest.size() && (rest[k] == '-' || rest[k] == '+')) ++k;
    std::size_t exp_digits = 0;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k, ++exp_digits;
    // An exponent needs digits: "1e3" is a float, "1e" is not.
    if (exp_digits == 0) return false;
  }
  // Any trailing character, as in "1.5x", refuses the whole value.
  return k == rest.size();
}

// Starts with a space so it can be appended straight after a message.
std::string where(const Node& n) { return fmt::format(" at line {} column {}", n.line, n.column); }

std::string describe(const Node& n) {
  switch (n.type) {
    case Node::Type::Sequence:
      return "sequence";
    case Node::Type::Mapping:
      return "map";
    case Node::Type::Scalar:
      break;
  }
  // Null and bool are tried before numbers, so "~" reads as unit value and "true" as a boolean.
  if (is_null(n)) return "unit value";
  if (auto b = as_bool(n)) return fmt::format("boolean `{}`", *b ? "true" : "false");
  if (is_int(n)) return fmt::format("integer `{}`", n.value);
  if (is_float(n)) return fmt::format("floating point `{}`", n.value);
  return fmt::format("string \"{}\"", n.value);
}

}  // namespace tessary_pruv_persona::yaml
