#pragma once
// Checks and readers that the command groups run on raw option values
// before anything is built or sent. Failures come back as CliError with
// fixed message prefixes.
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nostr/event.hpp"
#include "platform/utf8.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_sdk {
class SdkError;
}

namespace tessary_pruv_cli::validate {

inline constexpr std::size_t MAX_CONTENT_BYTES = 65536;
// Two line feeds and "[diff truncated — exceeded size limit]": 42 bytes.
inline constexpr std::string_view DIFF_TRUNCATED_MARKER = "\n\n[diff truncated — exceeded size limit]";

// Accepts the standard UUID text forms (hyphenated, 32 bare digits, braced,
// "urn:uuid:"), digits of either case. Returns the canonical lowercase
// hyphenated form, which is what goes to the relay.
CliResult<std::string> parse_uuid(std::string_view text);
// Same acceptance; the error quotes the input itself. Returns the canonical
// lowercase form, so callers need not lowercase again.
CliResult<std::string> validate_uuid(std::string_view text);
// As parse_uuid, giving the builders' value. The canonical lowercase form
// matters: the relay keeps ids lowercase, so an id typed in capitals must
// still find its channel.
CliResult<tessary_pruv_sdk::Uuid> read_uuid(std::string_view text);

// 64 hex digits, a NIP-19 note/nevent, or the same behind "nostr:".
CliResult<nostr::EventId> parse_event_id(std::string_view text);

// 64 hex digits of either case. Returns the lowercase form (the canonical
// form of ids and keys on the relay).
CliResult<std::string> validate_hex64(std::string_view text);

CliResult<void> validate_repo_id(std::string_view id);
CliResult<void> validate_content_size(std::string_view content);

// "-" reads standard input to its end (UTF-8); any other text is returned.
CliResult<std::string> read_or_stdin(std::string_view value);
CliResult<std::string> read_or_stdin(std::string_view value, std::istream& in);
// "-" reads standard input; anything else is a path to a UTF-8 text file.
CliResult<std::string> read_file_or_stdin(std::string_view path);
CliResult<std::string> read_file_or_stdin(std::string_view path, std::istream& in);

// Cuts an over-long diff before a hunk header or at a line end and appends
// the marker. Returns the text and whether it was cut.
std::pair<std::string, bool> truncate_diff(std::string_view diff, std::size_t max_bytes);

// Language name from the text after the last full stop of the path.
std::optional<std::string> infer_language(std::string_view path);

// InvalidInput becomes a User error with its bare message; every other
// variant an Other error with the full text.
CliError sdk_err(const tessary_pruv_sdk::SdkError& error);

// The quoted form of a value inside a message. The std::string and
// const char* overloads win over std::quoted, which argument-dependent
// lookup would otherwise find for an unqualified call.
std::string quoted(std::string_view value);
inline std::string quoted(const std::string& value) { return quoted(std::string_view(value)); }
inline std::string quoted(const char* value) { return quoted(std::string_view(value)); }

// Strict UTF-8: overlong forms, surrogates and values above U+10FFFF fail.
using platform::is_valid_utf8;

// The text as it can be shown: each byte that does not begin a valid UTF-8
// sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view raw);

}  // namespace tessary_pruv_cli::validate
