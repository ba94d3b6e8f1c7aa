#pragma once
// JSON conventions shared by every component:
//  - `json` (nlohmann::json) keeps object members sorted by name; use it for
//    generic objects. `ordered_json` keeps insertion order; use it for records
//    with a declared field order.
//  - dump() writes compact JSON without ASCII escaping (UTF-8 as is).
//  - parse_strict() bounds size and depth and rejects duplicate keys.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct JsonLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  std::size_t max_depth = 128;
};

// Reads one JSON document. Errors: not valid JSON (with the reader's text),
// a duplicate key ("duplicate key: \"k\""), over the size or depth limit.
// Invalid UTF-8 is an error, never replaced.
std::expected<json, std::string> parse_strict(std::string_view text, JsonLimits limits = {});
std::expected<ordered_json, std::string> parse_strict_ordered(std::string_view text,
                                                              JsonLimits limits = {});

// Lenient reading (duplicate keys: the last wins), still bounded.
std::expected<json, std::string> parse(std::string_view text, JsonLimits limits = {});

// Compact, no ASCII escaping; invalid UTF-8 in strings is replaced by U+FFFD
// rather than throwing.
std::string dump(const json& value);
std::string dump(const ordered_json& value);
// Two-space indentation, for the few outputs that are indented.
std::string dump_pretty(const json& value);
std::string dump_pretty(const ordered_json& value);

}  // namespace platform
