#include "json_read.hpp"

#include <fmt/format.h>

namespace tessary_pruv_persona::json_read {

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

std::expected<platform::json, std::string> parse_document(std::string_view text, bool strict) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(
        "parse error at line 1, column 1: syntax error while parsing value - a byte-order mark "
        "is not allowed");
  return strict ? platform::parse_strict(text) : platform::parse(text);
}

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
