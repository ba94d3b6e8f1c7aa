/*
 * Parses a persona markdown file into a PersonaConfig. split_frontmatter finds the YAML block
 * between "---" lines, and the rest of the file becomes the prompt. Both parts are size-checked
 * before any parsing. Reader walks the parsed YAML tree with per-document budgets for nodes
 * visited and text copied, and it throws Invalid on the first problem. parse_persona_md catches
 * that and returns it as a Yaml error, then checks that name, display_name and description are
 * present and not blank. The to_json overloads turn the typed config back into JSON, writing only
 * the optional fields that are set, so they can be merged with pack defaults.
 */
#include "tessary_pruv_persona/persona.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "text.hpp"
#include "tessary_pruv_persona/yaml.hpp"

namespace tessary_pruv_persona::persona {
namespace {

using platform::json;
using yaml::Node;

// A reader failure inside this file; turned into PersonaError at the edge.
struct Invalid {
  // Message text already ends with the node's location from yaml::where.
  std::string message;
};

// Every node the typed reader visits costs one unit, so aliases that share
// one large node many times cannot make reading unbounded.
constexpr std::size_t kVisitBudget = 1'000'000;
// Every byte of text the reader copies out counts too: a few hundred
// references to one long anchored string would otherwise copy gigabytes
// while staying far below the node budget.
constexpr std::size_t kTextBudget = 16 * 1024 * 1024;

// One Reader is meant for one document, because its budget counters only ever grow.
class Reader {
 public:
  void visit(const Node& n) {
    // Counting happens before the type checks, so nodes that fail a check still use up the budget.
    if (++visits_ > kVisitBudget)
      fail(n, "document too complex: more than 1000000 nodes after alias expansion");
  }

  // Throws instead of returning, so the typed reading code can be written without error plumbing.
  // parse_persona_md is the only place the exception is caught.
  [[noreturn]] static void fail(const Node& n, std::string_view message) {
    throw Invalid{fmt::format("{}{}", message, yaml::where(n))};
  }
  [[noreturn]] static void type_error(const Node& n, std::string_view expected) {
    fail(n, fmt::format("invalid type: {}, expected {}", yaml::describe(n), expected));
  }

  // Any scalar gives its text as written.
  std::string scalar_text(const Node& n) {
    visit(n);
    if (n.type != Node::Type::Scalar) type_error(n, "a string");
    // Bytes are counted per copy, so an aliased string read 300 times counts 300 times.
    text_bytes_ += n.value.size();
    if (text_bytes_ > kTextBudget)
      fail(n, fmt::format("document too complex: more than {} bytes of text after alias expansion",
                          kTextBudget));
    return n.value;
  }

  std::optional<std::string> opt_text(const Node& n) {
    // A null value gives nullopt, while any other non-scalar value is a type error in scalar_text.
    if (yaml::is_null(n)) return std::nullopt;
    return scalar_text(n);
  }

  std::optional<bool> opt_bool(const Node& n) {
    visit(n);
    if (yaml::is_null(n)) return std::nullopt;
    // A scalar that is neither null nor a boolean falls through to the type error.
    if (auto b = yaml::as_bool(n)) return b;
    type_error(n, "a boolean");
  }

  std::optional<double> opt_f64(const Node& n) {
    visit(n);
    if (yaml::is_null(n)) return std::nullopt;
    if (yaml::is_int(n)) {
      // Integers that fit in 64 bits convert from their exact magnitude, and the sign is applied
      // afterward. For example, "-0x10" gives -16.0.
      if (auto u = parse_int(n)) return u->negative ? -static_cast<double>(u->magnitude)
                                                    : static_cast<double>(u->magnitude);
      return std::strtod(n.value.c_str(), nullptr);  // beyond 64 bits: still a number
    }
    // Float scalars include the .inf and .nan forms, which parse_float handles.
    if (yaml::is_float(n)) return parse_float(n.value);
    type_error(n, "f64");
  }

  std::optional<std::uint64_t> opt_u64(const Node& n) {
    visit(n);
    if (yaml::is_null(n)) return std::nullopt;
    if (!yaml::is_int(n)) type_error(n, "u64");
    auto v = parse_int(n);
    // Only a negative sign on a nonzero value is refused: "-0" reads as 0, "+5" as 5 and "0x10" as
    // 16, while "-1" fails. Text too long for 64 bits also fails here.
    if (!v || (v->negative && v->magnitude != 0))
      fail(n, fmt::format("invalid value: integer `{}`, expected u64", n.value));
    return v->magnitude;
  }

  // A list that defaults to empty: an empty plain value reads as an empty
  // list, an explicit null (~, null) is a type error.
  template <class F>
  auto list(const Node& n, F&& element) -> std::vector<decltype(element(n))> {
    visit(n);
    std::vector<decltype(element(n))> out;
    // An empty plain scalar is what a key with nothing after it parses to, for example "skills:".
    if (n.type == Node::Type::Scalar && n.plain && n.value.empty()) return out;
    if (n.type != Node::Type::Sequence) type_error(n, "a sequence");
    out.reserve(n.items.size());
    // Each element goes through the element reader, so the element reader charges its own budget.
    for (const auto& item : n.items) out.push_back(element(*item));
    return out;
  }

  std::vector<std::string> text_list(const Node& n) {
    return list(n, [this](const Node& item) { return scalar_text(item); });
  }

  // Walks a mapping as a record: keys must be scalars; a key given twice is
  // an error; `alias_of` maps another name onto a field's own name; keys
  // outside `known` are refused when `deny_unknown`, else skipped.
  template <class F>
  void record(const Node& n, std::string_view record_name,
              std::initializer_list<std::string_view> known, bool deny_unknown,
              std::initializer_list<std::pair<std::string_view, std::string_view>> aliases,
              F&& on_field) {
    visit(n);
    // The record name appears in the type error, for example "expected struct Hooks".
    if (n.type != Node::Type::Mapping) type_error(n, fmt::format("struct {}", record_name));
    std::set<std::string> seen;
    for (const auto& [key_node, value] : n.entries) {
      visit(*key_node);
      if (key_node->type != Node::Type::Scalar) type_error(*key_node, "a field name");
      std::string_view key = key_node->value;
      std::string_view field = key;
      // The alias maps only the field name used for duplicate checks and dispatch. The known check
      // below still uses the raw key, so an alias must also be listed in known.
      for (auto [alias, target] : aliases)
        if (key == alias) field = target;
      bool is_known = false;
      for (auto k : known) is_known = is_known || k == key;
      if (!is_known) {
        if (!deny_unknown) continue;
        std::string list;
        for (auto k : known) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", k);
        fail(*key_node, fmt::format("unknown field `{}`, expected one of {}", key, list));
      }
      // Duplicates are tracked by field name after aliasing. Giving both respond_to and triggers
      // in one front matter is therefore reported as a duplicate of triggers.
      if (!seen.insert(std::string(field)).second)
        fail(*key_node, fmt::format("duplicate field `{}`", field));
      on_field(field, *value);
    }
  }

 private:
  struct Int {
    bool negative = false;
    std::uint64_t magnitude = 0;
  };
  // Accepts an optional sign, then a 0x or 0o prefix, then digits that must fill the rest of the
  // text. For example, "0x1F" gives 31, "-0o17" gives negative 15, and "1_000" or a value past
  // 2^64-1 gives nullopt.
  static std::optional<Int> parse_int(const Node& n) {
    std::string_view v = n.value;
    Int out;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
      out.negative = v[0] == '-';
      v.remove_prefix(1);
    }
    int base = 10;
    if (v.starts_with("0x")) base = 16, v.remove_prefix(2);
    else if (v.starts_with("0o")) base = 8, v.remove_prefix(2);
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out.magnitude, base);
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    return out;
  }
  static double parse_float(std::string_view v) {
    bool negative = v.starts_with('-');
    // Only ".inf" and ".nan" in three cases are special. Any other text goes to strtod with its
    // sign included.
    std::string_view rest = (v.starts_with('-') || v.starts_with('+')) ? v.substr(1) : v;
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF")
      return negative ? -HUGE_VAL : HUGE_VAL;
    if (rest == ".nan" || rest == ".NaN" || rest == ".NAN") return std::nan("");
    return std::strtod(std::string(v).c_str(), nullptr);
  }

  std::size_t visits_ = 0;
  std::size_t text_bytes_ = 0;
};

RespondTo read_respond_to(Reader& r, const Node& n) {
  RespondTo out;
  // Unknown keys are skipped here, and each field may be null.
  r.record(n, "RespondTo", {"mentions", "keywords", "all_messages"}, false, {},
           [&](std::string_view field, const Node& v) {
             if (field == "mentions") out.mentions = r.opt_bool(v);
             else if (field == "keywords") out.keywords = r.text_list(v);
             else out.all_messages = r.opt_bool(v);
           });
  return out;
}

McpServerConfig read_mcp_server(Reader& r, const Node& n) {
  McpServerConfig out;
  bool has_name = false;
  bool has_command = false;
  // Unknown keys are skipped, but name and command must appear. The flags record that, because
  // empty strings are allowed values.
  r.record(n, "McpServerConfig", {"name", "command", "args", "env"}, false, {},
           [&](std::string_view field, const Node& v) {
             if (field == "name") {
               out.name = r.scalar_text(v);
               has_name = true;
             } else if (field == "command") {
               out.command = r.scalar_text(v);
               has_command = true;
             } else if (field == "args") {
               out.args = r.text_list(v);
             } else {
               r.visit(v);
               // An empty env value, such as "env:", leaves env empty.
               if (v.type == Node::Type::Scalar && v.plain && v.value.empty()) return;
               if (v.type != Node::Type::Mapping) Reader::type_error(v, "a map");
               // A name given twice is no error here: the later value wins.
               for (const auto& [key, value] : v.entries)
                 out.env[r.scalar_text(*key)] = r.scalar_text(*value);
             }
           });
  // The missing-field checks run only after all keys are read, so a type error in any field is
  // reported first.
  if (!has_name) Reader::fail(n, "missing field `name`");
  if (!has_command) Reader::fail(n, "missing field `command`");
  return out;
}

Hooks read_hooks(Reader& r, const Node& n) {
  Hooks out;
  // Unlike the other records, Hooks refuses unknown keys.
  r.record(n, "Hooks", {"on_start", "on_stop", "on_message"}, true, {},
           [&](std::string_view field, const Node& v) {
             auto value = r.opt_text(v);
             if (field == "on_start") out.on_start = value;
             else if (field == "on_stop") out.on_stop = value;
             else out.on_message = value;
           });
  return out;
}

// The front matter's own fields; `name`, `display_name` and `description`
// may still be missing here.
struct Frontmatter {
  // These three stay optional here so that a missing one can be reported as MissingField after a
  // successful parse.
  std::optional<std::string> name, display_name, description;
  PersonaConfig config;
};

Frontmatter read_frontmatter(const yaml::NodePtr& root) {
  // A null root comes from empty front matter, which gets a fixed message.
  if (!root) throw Invalid{"EOF while parsing a value: expected struct Frontmatter"};
  Reader r;
  Frontmatter out;
  PersonaConfig& c = out.config;
  r.record(*root, "Frontmatter",
           {"name", "display_name", "avatar", "description", "version", "author", "skills",
            "mcp_servers", "subscribe", "respond_to", "triggers", "model", "runtime",
            "temperature", "max_context_tokens", "thread_replies", "broadcast_replies", "hooks"},
           true, {{"respond_to", "triggers"}}, [&](std::string_view f, const Node& v) {
             if (f == "name") out.name = r.opt_text(v);
             else if (f == "display_name") out.display_name = r.opt_text(v);
             else if (f == "avatar") c.avatar = r.opt_text(v);
             else if (f == "description") out.description = r.opt_text(v);
             else if (f == "version") c.version = r.opt_text(v);
             else if (f == "author") c.author = r.opt_text(v);
             else if (f == "skills") c.skills = r.text_list(v);
             else if (f == "mcp_servers")
               c.mcp_servers = r.list(v, [&](const Node& item) { return read_mcp_server(r, item); });
             else if (f == "subscribe") {
               // A null subscribe leaves the field unset rather than erroring, while skills and
               // mcp_servers treat an explicit null as a type error.
               if (!yaml::is_null(v)) c.subscribe = r.text_list(v);
             } else if (f == "triggers") {
               // Triggers and hooks likewise stay unset on null instead of being read as records.
               if (!yaml::is_null(v)) c.triggers = read_respond_to(r, v);
             } else if (f == "model") c.model = r.opt_text(v);
             else if (f == "runtime") c.runtime = r.opt_text(v);
             else if (f == "temperature") c.temperature = r.opt_f64(v);
             else if (f == "max_context_tokens") c.max_context_tokens = r.opt_u64(v);
             else if (f == "thread_replies") c.thread_replies = r.opt_bool(v);
             else if (f == "broadcast_replies") c.broadcast_replies = r.opt_bool(v);
             else if (f == "hooks") {
               if (!yaml::is_null(v)) c.hooks = read_hooks(r, v);
             }
           });
  return out;
}

// Finds a line that is exactly "---". The match must be followed by the end of the text, '\r' or
// '\n'. A line like "----" or "--- x" is skipped. The returned offset is the newline before the
// dashes.
std::string_view::size_type find_closing(std::string_view rest) {
  std::size_t from = 0;
  for (;;) {
    std::size_t hit = rest.find("\n---", from);
    if (hit == std::string_view::npos) return hit;
    std::size_t after = hit + 4;
    if (after == rest.size() || rest[after] == '\r' || rest[after] == '\n') return hit;
    from = after;
  }
}

}  // namespace

std::string PersonaError::message() const {
  switch (kind) {
    case Kind::MissingDelimiters:
      return "missing `---` frontmatter delimiters";
    case Kind::FrontmatterTooLarge:
      return fmt::format("frontmatter exceeds {} bytes", MAX_FRONTMATTER_BYTES);
    case Kind::BodyTooLarge:
      return fmt::format("body exceeds {} bytes", MAX_BODY_BYTES);
    case Kind::Yaml:
      return fmt::format("failed to parse YAML frontmatter: {}", detail);
    case Kind::MissingField:
      return fmt::format("missing required field: {}", detail);
  }
  return detail;
}

// Example: "---\nname: a\n---\nHi" gives front matter "name: a" and body "Hi". The opening line
// must be exactly "---" followed by "\n" or "\r\n", so "--- " or a leading blank line fails.
std::expected<FrontmatterSplit, PersonaError> split_frontmatter(std::string_view text) {
  const PersonaError missing{PersonaError::Kind::MissingDelimiters, {}};
  if (text.size() < 3 || !text.starts_with("---")) return std::unexpected(missing);
  std::size_t start;
  if (text.size() > 3 && text[3] == '\n')
    start = 4;
  else if (text.size() > 4 && text[3] == '\r' && text[4] == '\n')
    start = 5;
  else
    return std::unexpected(missing);
  std::string_view rest = text.substr(start);
  std::size_t hit = find_closing(rest);
  if (hit == std::string_view::npos) return std::unexpected(missing);
  std::size_t after = hit + 4;
  std::size_t body;
  // The body starts after the closing line's line end, whether that is CRLF or LF. If the text
  // ends right after the dashes, the body is empty.
  if (rest.substr(after).starts_with("\r\n"))
    body = after + 2;
  else if (rest.substr(after).starts_with("\n"))
    body = after + 1;
  else
    body = after;
  return FrontmatterSplit{rest.substr(0, hit), rest.substr(body)};
}

std::expected<PersonaConfig, PersonaError> parse_persona_md(std::string_view text) {
  auto split = split_frontmatter(text);
  if (!split) return std::unexpected(split.error());
  // Sizes are checked before YAML parsing, so oversize input never reaches the parser.
  if (split->frontmatter.size() > MAX_FRONTMATTER_BYTES)
    return std::unexpected(PersonaError{PersonaError::Kind::FrontmatterTooLarge, {}});
  if (split->body.size() > MAX_BODY_BYTES)
    return std::unexpected(PersonaError{PersonaError::Kind::BodyTooLarge, {}});

  Frontmatter fm;
  try {
    auto root = yaml::parse(split->frontmatter);
    if (!root) throw Invalid{root.error()};
    fm = read_frontmatter(*root);
  } catch (const Invalid& invalid) {
    return std::unexpected(PersonaError{PersonaError::Kind::Yaml, invalid.message});
  }

  const std::pair<const std::optional<std::string>*, const char*> required[] = {
      {&fm.name, "name"}, {&fm.display_name, "display_name"}, {&fm.description, "description"}};
  // All presence checks run before any blank check, so a missing field is reported ahead of an
  // empty one.
  for (auto [value, label] : required)
    if (!*value) return std::unexpected(PersonaError{PersonaError::Kind::MissingField, label});
  // A blank value is reported with the field label plus " (empty)", for example "name (empty)".
  for (auto [value, label] : required)
    if (text::is_blank(**value))
      return std::unexpected(
          PersonaError{PersonaError::Kind::MissingField, fmt::format("{} (empty)", label)});

  PersonaConfig config = std::move(fm.config);
  config.name = *fm.name;
  config.display_name = *fm.display_name;
  config.description = *fm.description;
  // The prompt is the body exactly as written after the front matter, with no trimming.
  config.prompt = std::string(split->body);
  return config;
}

json to_json(const McpServerConfig& s) {
  json env = json::object();
  for (const auto& [k, v] : s.env) env[k] = v;
  // env is always written as an object, even when empty.
  return json{{"name", s.name}, {"command", s.command}, {"args", s.args}, {"env", env}};
}

json to_json(const Hooks& h) {
  json out = json::object();
  // Only hooks that are set are written, so an all-unset Hooks gives {}.
  if (h.on_start) out["on_start"] = *h.on_start;
  if (h.on_stop) out["on_stop"] = *h.on_stop;
  if (h.on_message) out["on_message"] = *h.on_message;
  return out;
}

// Required fields are always written, and optional ones only when set. This lets the merge with
// defaults treat an unset field as absent.
json to_json(const PersonaConfig& p) {
  json out = json::object();
  out["name"] = p.name;
  out["display_name"] = p.display_name;
  out["description"] = p.description;
  out["skills"] = p.skills;
  json servers = json::array();
  for (const auto& s : p.mcp_servers) servers.push_back(to_json(s));
  out["mcp_servers"] = std::move(servers);
  out["prompt"] = p.prompt;
  if (p.avatar) out["avatar"] = *p.avatar;
  if (p.version) out["version"] = *p.version;
  if (p.author) out["author"] = *p.author;
  if (p.subscribe) out["subscribe"] = *p.subscribe;
  if (p.triggers) out["triggers"] = tessary_pruv_persona::to_json(*p.triggers);
  if (p.model) out["model"] = *p.model;
  if (p.runtime) out["runtime"] = *p.runtime;
  if (p.temperature)
    out["temperature"] = std::isfinite(*p.temperature) ? json(*p.temperature) : json(nullptr);
  if (p.max_context_tokens) out["max_context_tokens"] = *p.max_context_tokens;
  if (p.thread_replies) out["thread_replies"] = *p.thread_replies;
  if (p.broadcast_replies) out["broadcast_replies"] = *p.broadcast_replies;
  if (p.hooks) out["hooks"] = to_json(*p.hooks);
  return out;
}

}  // namespace tessary_pruv_persona::persona
