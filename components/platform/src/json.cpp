/*
 * Parses JSON text into nlohmann values under a byte limit and a nesting limit, optionally
 * refusing repeated object keys, and writes values back as compact or indented text. Each public
 * parser goes through parse_with. parse_with refuses oversized text and NUL bytes, then drives the
 * library's SAX parser with a StrictSax. StrictSax applies its own checks to each event before
 * passing it to the library's DOM builder, and it records why it stopped. A false return from any
 * callback ends the parse, and parse_with reports the recorded reason or a generic one.
 */
#include "platform/json.hpp"

#include <set>
#include <vector>

namespace platform {
namespace {

// A SAX front for nlohmann's DOM builder that also bounds depth and refuses
// duplicate object keys, which the DOM builder would silently overwrite.
template <class Json>
class StrictSax {
 public:
  using dom_parser = nlohmann::detail::json_sax_dom_parser<Json>;
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  // The false argument turns the DOM builder's exceptions off, so library errors arrive only
  // through parse_error. The document is built directly into `result`.
  StrictSax(Json& result, std::size_t max_depth, bool reject_duplicates)
      : dom_(result, false), max_depth_(max_depth), reject_duplicates_(reject_duplicates) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }

  // Depth counts objects and arrays together and is checked before the DOM builder sees the event,
  // so an over-deep container is never opened. Each open object gets a fresh key set, so sibling
  // or nested objects may reuse a key.
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (reject_duplicates_) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    // Only the innermost object's set is consulted, and insert().second is false for a key already
    // seen. Example: {"a":1,"a":2} stops at the second "a" with duplicate key: "a".
    if (reject_duplicates_ && !keys_.back().insert(k).second) {
      error_ = "duplicate key: \"" + k + "\"";
      return false;
    }
    return dom_.key(k);
  }
  // Undoes what start_object pushed: the innermost key set and one depth level.
  bool end_object() {
    if (reject_duplicates_) keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // The byte position and last token are ignored; only the exception's message is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = error_.find("] "); error_.starts_with("[json.exception") && pos != std::string::npos)
      error_ = error_.substr(pos + 2);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Pre-increments. With max_depth 2, [[1]] reaches depth 2 and passes, while [[[1]]] fails when
  // its third bracket makes the depth 3.
  bool enter() {
    if (++depth_ > max_depth_) {
      error_ = "JSON nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    return true;
  }

  dom_parser dom_;
  std::size_t max_depth_;
  bool reject_duplicates_;
  std::size_t depth_ = 0;
  // One set per object currently open, innermost last. It stays empty when duplicates are allowed.
  std::vector<std::set<std::string>> keys_;
  // The first failure reason a callback recorded, or empty if none did.
  std::string error_;
};

template <class Json>
std::expected<Json, std::string> parse_with(std::string_view text, JsonLimits limits,
                                            bool reject_duplicates) {
  // Runs before anything scans the text, so oversized input costs no parsing.
  if (text.size() > limits.max_bytes)
    return std::unexpected("JSON text larger than " + std::to_string(limits.max_bytes) + " bytes");
  // The library's lexer takes a NUL byte for the end of the input, so
  // `{"a":1}` NUL `{"a":2}` would read as one document and hide the rest.
  // NUL is never valid JSON (not white space, raw in no string): refuse it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("NUL byte in JSON text at offset " + std::to_string(nul));
  Json result;
  StrictSax<Json> sax(result, limits.max_depth, reject_duplicates);
  // With strict set, anything other than white space after the first value makes the parse fail.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (!ok) {
    std::string error = sax.error();
    // A failure that no callback explained gets this generic message.
    if (error.empty()) error = "invalid JSON";
    return std::unexpected(std::move(error));
  }
  return result;
}

}  // namespace

std::expected<json, std::string> parse_strict(std::string_view text, JsonLimits limits) {
  // Both strict variants refuse duplicate keys. parse() accepts them, and the DOM builder keeps
  // the later value.
  return parse_with<json>(text, limits, true);
}

std::expected<ordered_json, std::string> parse_strict_ordered(std::string_view text,
                                                              JsonLimits limits) {
  return parse_with<ordered_json>(text, limits, true);
}

std::expected<json, std::string> parse(std::string_view text, JsonLimits limits) {
  return parse_with<json>(text, limits, false);
}

std::string dump(const json& value) {
  // An indent of -1 gives one line with no added spaces. The replace handler writes invalid UTF-8
  // inside strings as U+FFFD instead of throwing, and non-ASCII text is written as UTF-8 rather
  // than escaped.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
std::string dump_pretty(const json& value) {
  // Same as dump, but each nesting level is indented by two spaces.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}
std::string dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace platform
