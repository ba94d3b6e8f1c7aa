#pragma once
// Typed reading of strict JSON documents for the manifest: the rules shared
// by every record (unknown keys skipped, null as "not set", texts must be
// strings, integers must be whole and in range).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace tessary_pruv_persona::json_read {

// How a JSON value reads in an "invalid type" message.
std::string describe(const platform::json& value);

// Parses a whole document; a leading byte-order mark is refused (only
// space, tab, line feed and carriage return are white space). With
// `strict`, a key given twice in any object is refused.
std::expected<platform::json, std::string> parse_document(std::string_view text, bool strict);

// Parses the manifest: a key given twice is refused in the objects read as
// records (the top level, `engines`, `defaults` and its trigger settings);
// values of keys the manifest does not know are skipped whole, as any JSON.
std::expected<platform::json, std::string> parse_manifest_document(std::string_view text);

// The JSON type names used in validation messages.
std::string_view type_name(const platform::json& value);

}  // namespace tessary_pruv_persona::json_read
