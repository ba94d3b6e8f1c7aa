/*
 * Parses JSON text for the pack readers. Both parse functions refuse text that starts with the
 * byte-order mark. parse_document hands the text to the platform parser, strict or not. The
 * manifest parser drives nlohmann's SAX interface with ManifestSax, which passes every event on to
 * the DOM builder. ManifestSax also keeps a stack of frames: they tell which objects are records,
 * where a repeated key fails, and they cap nesting. describe and type_name give the value text
 * used in error messages.
 */
#include "json_read.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace tessary_pruv_persona::json_read {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Objects and arrays count alike: the 129th nested container fails.
constexpr std::size_t kMaxDepth = 128;

// Builds the document with nlohmann's DOM builder and refuses a key given
// twice in a record object. Which objects are records follows from the key
// that leads to them.
class ManifestSax {
 public:
  using json = platform::json;
  // The false argument keeps the DOM builder from throwing; errors come back as a false return,
  // which ends sax_parse.
  explicit ManifestSax(json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }

  // The new frame's kind is chosen before it is pushed, because it depends on the parent's frame
  // and last key.
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    Frame frame;
    frame.record = kind_of_new_container();
    frames_.push_back(std::move(frame));
    return dom_.start_object(n);
  }
  // Only record frames check for repeats; a repeated key inside an unknown key's object passes
  // here.
  bool key(json::string_t& k) {
    Frame& top = frames_.back();
    if (top.record != Record::None && !top.keys.insert(k).second) {
      error_ = fmt::format("duplicate key: \"{}\"", k);
      return false;
    }
    // Remembered so that the next container opened under this key can be given its kind.
    top.last_key = k;
    return dom_.key(k);
  }
  // Pairs with enter(): each container start raises depth_ and each end lowers it.
  bool end_object() {
    frames_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    frames_.push_back(Frame{});
    frames_.back().array = true;
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    --depth_;
    return dom_.end_array();
  }
  // nlohmann's message begins with a bracketed exception id; everything up to and including the
  // first "] " is dropped, leaving the position and the reason.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    if (auto pos = error_.find("] "); error_.starts_with("[json.exception") && pos != std::string::npos)
      error_ = error_.substr(pos + 2);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  enum class Record { None, Top, Engines, Defaults, Triggers };
  struct Frame {
    Record record = Record::None;
    bool array = false;
    std::set<std::string> keys;
    std::string last_key;
  };

  // For {"defaults":{"respond_to":{}}}, the outer object is Top, the one under "defaults" is
  // Defaults, and the innermost is Triggers. An object inside any array is None, and "triggers" at
  // the top level is None too.
  Record kind_of_new_container() const {
    if (frames_.empty()) return Record::Top;
    const Frame& parent = frames_.back();
    if (parent.array) return Record::None;
    if (parent.record == Record::Top) {
      if (parent.last_key == "engines") return Record::Engines;
      if (parent.last_key == "defaults") return Record::Defaults;
    }
    if (parent.record == Record::Defaults &&
        (parent.last_key == "triggers" || parent.last_key == "respond_to"))
      return Record::Triggers;
    return Record::None;
  }
  // Raises depth_ before the check, so a refused container still counts; parsing stops there
  // anyway.
  bool enter() {
    if (++depth_ > kMaxDepth) {
      error_ = fmt::format("JSON nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::string error_;
};

std::string bom_error() {
  return "parse error at line 1, column 1: syntax error while parsing value - a byte-order mark "
         "is not allowed";
}

}  // namespace

// Integers and floats show their dump() text; strings use platform::dump, so the text appears
// quoted. Types not listed, such as binary, read as "value".
std::string describe(const platform::json& v) {
  using T = platform::json::value_t;
  switch (v.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case T::number_integer:
    case T::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case T::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case T::string:
      return fmt::format("string {}", platform::dump(v));
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    default:
      return "value";
  }
}

// With strict, the platform's parse_strict refuses a key given twice in any object.
std::expected<platform::json, std::string> parse_document(std::string_view text, bool strict) {
  if (text.starts_with(kBom)) return std::unexpected(bom_error());
  return strict ? platform::parse_strict(text) : platform::parse(text);
}

std::expected<platform::json, std::string> parse_manifest_document(std::string_view text) {
  if (text.starts_with(kBom)) return std::unexpected(bom_error());
  // The JSON lexer ends its input at a NUL byte; nothing may hide behind one.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("NUL byte in JSON text at offset " + std::to_string(nul));
  platform::json result;
  ManifestSax sax(result);
  // The last argument, true, makes content after the first value an error instead of being
  // ignored.
  bool ok = platform::json::sax_parse(text.begin(), text.end(), &sax,
                                      nlohmann::detail::input_format_t::json, /*strict=*/true);
  // An empty message is possible when the DOM builder itself returns false without a parse_error
  // call.
  if (!ok) return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return result;
}

// All numeric types, integer, unsigned and float, map to "number".
std::string_view type_name(const platform::json& v) {
  switch (v.type()) {
    case platform::json::value_t::null:
      return "null";
    case platform::json::value_t::boolean:
      return "bool";
    case platform::json::value_t::string:
      return "string";
    case platform::json::value_t::array:
      return "array";
    case platform::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace tessary_pruv_persona::json_read
