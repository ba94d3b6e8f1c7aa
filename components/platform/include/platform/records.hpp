#pragma once
// Typed records from JSON, with one fixed set of reason texts for every
// reader of outside arguments (ACP request parameters, MCP tool arguments):
//
//   missing field `name`
//   unknown field `name`, expected `a` or `b`   (records that refuse extras)
//   unknown field `name`, there are no fields
//   invalid type: integer `5`, expected a string
//   invalid value: integer `-1`, expected u64
//   invalid length 1, expected struct Item with 2 elements
//
// A record is read by a short function that names its fields in declaration
// order:
//
//   std::expected<Shell, std::string> read_shell(const platform::json& v) {
//     Shell s;
//     platform::records::Reader r(v, "Shell");
//     r.required("command", s.command).optional("workdir", s.workdir);
//     return r.finish(std::move(s));
//   }
//
// The outcome is the same as reading the members in ascending byte order of
// their names and stopping at the first bad one: of several bad members the
// one whose name sorts first is reported, and a missing field (the first in
// declaration order) only when every present member was acceptable.
//
// Field kinds: `required` (absent: missing field; null is refused by the
// value's own type), `optional` into std::optional (absent or null: not
// given), `defaulted` (absent: the value already in `out` stays; null is
// refused unless the type takes null). Values: std::string, bool, unsigned
// integers of 8 to 64 bits, json (any value), std::vector of any of these,
// std::optional<T> as an element, and nested records of a type T that has
// `static std::expected<T, std::string> read(const json&)`. Any field may
// instead take an explicit read function of that signature.
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace platform::records {

template <class T>
using Result = std::expected<T, std::string>;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"" (long strings cut), "sequence", "map".
std::string describe(const json& value);
std::string invalid_type(const json& value, std::string_view expected);
std::string invalid_value(const json& value, std::string_view expected);

template <class T>
struct Value;  // Value<T>::read(const json&) -> Result<T>

template <class T>
concept HasRead = requires(const json& v) {
  { T::read(v) } -> std::same_as<Result<T>>;
};

template <class T>
Result<T> read_value(const json& value) {
  if constexpr (HasRead<T>) {
    return T::read(value);
  } else {
    return Value<T>::read(value);
  }
}

template <>
struct Value<std::string> {
  static Result<std::string> read(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get_ref<const std::string&>();
  }
};

template <>
struct Value<bool> {
  static Result<bool> read(const json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct Value<json> {
  static Result<json> read(const json& v) { return v; }
};

namespace detail {
Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, std::string_view expected);
}

template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct Value<T> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
  static Result<T> read(const json& v) {
    auto n = detail::read_unsigned(v, std::numeric_limits<T>::max(), name());
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  }
};

template <class T>
struct Value<std::optional<T>> {
  static Result<std::optional<T>> read(const json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = read_value<T>(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Value<std::vector<T>> {
  static Result<std::vector<T>> read(const json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto r = read_value<T>(element);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

enum class Unknown { ignore, refuse };

struct Options {
  // Members the record does not name: skipped, or refused with the
  // unknown-field reason.
  Unknown unknown = Unknown::ignore;
  // Also accept the record as an array of its field values in declaration
  // order (trailing defaulted and optional fields may be left out).
  bool positional = false;
};

class Reader {
 public:
  // `record` names the record in the reason for a value that is not an
  // object ("invalid type: null, expected struct SessionNewParams").
  Reader(const json& value, std::string_view record, Options options = {});

  template <class T>
  Reader& required(std::string_view name, T& out) {
    return required(name, out, read_value<T>);
  }
  template <class T, class F>
  Reader& required(std::string_view name, T& out, F&& read) {
    if (const json* v = take(name)) {
      assign(name, out, read(*v));
    } else {
      missing(name);
    }
    return *this;
  }

  template <class T>
  Reader& optional(std::string_view name, std::optional<T>& out) {
    return optional(name, out, read_value<T>);
  }
  template <class T, class F>
  Reader& optional(std::string_view name, std::optional<T>& out, F&& read) {
    const json* v = take(name);
    if (v == nullptr || v->is_null()) {
      out.reset();
    } else if (auto r = read(*v)) {
      out = std::move(*r);
    } else {
      fail(name, std::move(r.error()));
    }
    return *this;
  }

  template <class T>
  Reader& defaulted(std::string_view name, T& out) {
    return defaulted(name, out, read_value<T>);
  }
  template <class T, class F>
  Reader& defaulted(std::string_view name, T& out, F&& read) {
    if (const json* v = take(name)) assign(name, out, read(*v));
    return *this;
  }

  // True while nothing has failed so far (a record whose later fields depend
  // on an earlier one, such as a tag selecting a variant, checks this).
  [[nodiscard]] bool ok() const { return !error_ && !missing_; }

  // The first reason by the rules above, or nothing when the record fits.
  [[nodiscard]] std::optional<std::string> error() const;

  template <class R>
  Result<R> finish(R&& record) const {
    if (auto e = error()) return std::unexpected(std::move(*e));
    return std::forward<R>(record);
  }

 private:
  const json* take(std::string_view name);
  void fail(std::string_view name, std::string reason);
  void missing(std::string_view name);

  template <class T, class R>
  void assign(std::string_view name, T& out, R&& result) {
    if (result) {
      out = std::move(*result);
    } else {
      fail(name, std::move(result.error()));
    }
  }

  struct Error {
    std::string member;  // empty in positional mode
    std::string reason;
  };

  const json* value_;
  std::string record_;
  Options options_;
  bool positional_ = false;
  std::size_t next_ = 0;                  // positional: next element
  std::vector<std::string> fields_;       // declaration order
  std::optional<Error> error_;
  std::optional<std::string> missing_;    // the first missing field
};

}  // namespace platform::records
