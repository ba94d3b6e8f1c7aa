/*
 * Turns problems met while reading records out of JSON values into single error messages. A Reader
 * wraps one value: take hands out field values by name, or by position when a positional record
 * arrives as an array, fail and missing note problems, and error picks the one to report. For
 * objects that is the problem at the smallest member name, refused unknown keys included, and
 * otherwise the first missing field; for arrays it is the first failure, then a length mismatch.
 * describe phrases a value as "integer `5`" or "string "abc"" for these messages.
 */
#include "platform/records.hpp"

#include <algorithm>

#include <fmt/format.h>


namespace platform::records {
namespace {

// A reason quotes the offending value; a string is cut so that a huge
// argument cannot make a huge error message.
constexpr std::size_t kQuotedStringMax = 64;

// Strings over 64 bytes are cut at byte 64, stepping back over UTF-8 continuation bytes (10xxxxxx)
// so no character is split, and "…" goes just before the closing quote.
std::string quoted_prefix(const std::string& s) {
  if (s.size() <= kQuotedStringMax) return dump(json(s));
  std::size_t end = kQuotedStringMax;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  std::string cut = dump(json(s.substr(0, end)));
  cut.insert(cut.size() - 1, "…");
  return cut;
}

// Text already holding a point, an exponent or the 'n' of nan or inf is kept as it is.
std::string float_text(double d) {
  std::string t = fmt::format("{}", d);
  if (t.find_first_of(".eEn") == std::string::npos) t += ".0";  // 10.0, not 10
  return t;
}

// Three or more names give "expected one of `a`, `b`, `c`".
std::string expected_fields(const std::vector<std::string>& fields) {
  switch (fields.size()) {
    case 0:
      return "there are no fields";
    case 1:
      return fmt::format("expected `{}`", fields[0]);
    case 2:
      return fmt::format("expected `{}` or `{}`", fields[0], fields[1]);
    default: {
      std::string out = "expected one of ";
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", fields[i]);
      }
      return out;
    }
  }
}

}  // namespace

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string:
      return "string " + quoted_prefix(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

namespace detail {

// Non-negative integers up to max pass; negatives and values over max are invalid values, anything
// else, floats included, an invalid type.
Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(v, expected));
    return n;
  }
  if (v.is_number_integer()) {  // only negative values stay signed
    if (v.get<std::int64_t>() < 0) return std::unexpected(invalid_value(v, expected));
    auto n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (n > max) return std::unexpected(invalid_value(v, expected));
    return n;
  }
  return std::unexpected(invalid_type(v, expected));
}

}  // namespace detail

Reader::Reader(const json& value, std::string_view record, Options options)
    : value_(&value), record_(record), options_(options) {
  if (value.is_object()) return;
  if (options.positional && value.is_array()) {
    positional_ = true;
    return;
  }
  // An empty member marks an error that error reports as it stands.
  error_ = Error{"", invalid_type(value, fmt::format("struct {}", record))};
}

const json* Reader::take(std::string_view name) {
  // Every requested name is recorded, found or not, for the unknown-field and length messages.
  fields_.emplace_back(name);
  if (positional_) {
    if (next_ < value_->size()) return &(*value_)[next_++];
    return nullptr;
  }
  if (!value_->is_object()) return nullptr;
  auto it = value_->find(name);
  return it == value_->end() ? nullptr : &*it;
}

void Reader::fail(std::string_view name, std::string reason) {
  if (positional_) {
    // In a positional record only the first failure counts, and none after a missing element.
    if (!error_ && !missing_) error_ = Error{"", std::move(reason)};
    return;
  }
  // The member whose name sorts first wins, as if members were read in order.
  if (!error_ || std::string_view(name) < std::string_view(error_->member)) {
    error_ = Error{std::string(name), std::move(reason)};
  }
}

void Reader::missing(std::string_view name) {
  if (positional_ && error_) return;  // reading stopped at an earlier element
  if (!missing_) missing_ = std::string(name);
}

// An array of 2 read with three takes gives "invalid length 2, expected struct X with 3 elements";
// unread elements give the fewer-elements message. For objects, unknown keys are sought only among
// keys sorting before the failed member, so with a failure at "port" and an unknown "host", the
// unknown "host" is reported.
std::optional<std::string> Reader::error() const {
  if (positional_) {
    if (error_) return error_->reason;
    if (missing_) {
      return fmt::format("invalid length {}, expected struct {} with {} elements", value_->size(),
                         record_, fields_.size());
    }
    if (next_ < value_->size()) {
      return fmt::format("invalid length {}, expected fewer elements in array", value_->size());
    }
    return std::nullopt;
  }
  if (error_ && error_->member.empty()) return error_->reason;  // not an object

  std::optional<Error> first = error_;
  if (options_.unknown == Unknown::refuse && value_->is_object()) {
    for (const auto& [key, _] : value_->items()) {  // ascending byte order
      if (first && key >= first->member) break;
      if (std::find(fields_.begin(), fields_.end(), key) == fields_.end()) {
        first = Error{key, fmt::format("unknown field `{}`, {}", key, expected_fields(fields_))};
        break;
      }
    }
  }
  if (first) return first->reason;
  // A missing field is reported only when nothing else is wrong.
  if (missing_) return fmt::format("missing field `{}`", *missing_);
  return std::nullopt;
}

}  // namespace platform::records
