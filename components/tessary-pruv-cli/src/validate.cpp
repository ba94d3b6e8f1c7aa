/*
 * Checks and reads user input for the CLI: UUIDs, event IDs, 64-digit hex strings and repo IDs are
 * validated. Text arguments or files are read, with "-" meaning stdin, and strings are quoted for
 * messages. Diffs are cut to a byte budget, a language is guessed from a file extension, and SDK
 * errors are mapped to CLI errors. Validation failures come back as CliError::user. Failed stdin
 * reads come back as CliError::other, while failed file reads are user errors. uuid_canonical is
 * the shared core of the three UUID entry points, which differ only in their error text and return
 * type. Both readers reject text that is not valid UTF-8 rather than repairing it.
 */
#include "tessary_pruv_cli/validate.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "nostr/hex.hpp"
#include "nostr/nip19.hpp"
#include "tessary_pruv_sdk/error.hpp"

namespace tessary_pruv_cli::validate {

namespace {

// ASCII hex digits only, in either case.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII-only lowering, so bytes of multi-byte UTF-8 characters pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns the canonical form or the reason the text is not a UUID.
std::expected<std::string, std::string> uuid_canonical(std::string_view text) {
  // At most one wrapper is removed. The "urn:uuid:" prefix matches in any case because each input
  // char is lowered before comparing with the lowercase literal, so "URN:UUID:..." is accepted.
  // Braces are removed only when the whole text is 38 characters, so "urn:uuid:{...}" keeps its
  // braces and then fails the length check.
  std::string_view body = text;
  if (body.size() >= 9 && std::equal(body.begin(), body.begin() + 9, "urn:uuid:",
                                     [](char a, char b) { return lower(a) == b; })) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  std::string digits;
  // For the 8-4-4-4-12 form, dashes must sit at 0-based indexes 8, 13, 18 and 23. Positions in
  // messages are 1-based, so an underscore at index 8 is reported as "position 9".
  if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_pos) {
        if (body[i] != '-')
          return std::unexpected(fmt::format("invalid group separator at position {}", i + 1));
        continue;
      }
      if (!is_hex_digit(body[i]))
        return std::unexpected(fmt::format("invalid character at position {}: expected a hex digit", i + 1));
      digits += lower(body[i]);
    }
  } else if (body.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      if (!is_hex_digit(body[i]))
        return std::unexpected(fmt::format("invalid character at position {}: expected a hex digit", i + 1));
      digits += lower(body[i]);
    }
  } else {
    // The length reported is that of the body after any prefix or braces were removed.
    return std::unexpected(fmt::format("invalid length: expected 32 hex digits or 36 characters, found {}",
                                       body.size()));
  }
  // digits always holds exactly 32 lowercase hex digits here, so the substrings are in range. For
  // example, "7E57C0DE000040008000000000000000" becomes "7e57c0de-0000-4000-8000-000000000000".
  // Only shape and digits are checked.
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4), digits.substr(12, 4),
                     digits.substr(16, 4), digits.substr(20));
}

// Reads to end of stream. Only bad() counts as a read error, because reaching the end is the
// normal way to finish.
CliResult<std::string> read_all_stdin(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(CliError::other("failed to read stdin: read error"));
  if (!is_valid_utf8(text))
    return fail(CliError::other("failed to read stdin: stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::string lossy_utf8(std::string_view raw) { return platform::lossy_utf8(raw); }

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The doubled braces are fmt's escape for literal braces around the formatted hex value.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The message carries the reason, e.g. "invalid UUID: invalid length: expected 32 hex digits or 36
// characters, found 5".
CliResult<std::string> parse_uuid(std::string_view text) {
  auto r = uuid_canonical(text);
  if (!r) return fail(CliError::user(fmt::format("invalid UUID: {}", r.error())));
  return *r;
}

// The text is canonicalized first, then parsed by the SDK; a second failure quotes the original
// text, not a reason.
CliResult<tessary_pruv_sdk::Uuid> read_uuid(std::string_view text) {
  auto canonical = parse_uuid(text);
  if (!canonical) return fail(canonical.error());
  auto uuid = tessary_pruv_sdk::Uuid::parse(*canonical);
  if (!uuid) return fail(CliError::user(fmt::format("invalid UUID: {}", text)));
  return *uuid;
}

// This gives the same canonical string as parse_uuid, but the error echoes the input instead of
// the reason.
CliResult<std::string> validate_uuid(std::string_view text) {
  auto r = uuid_canonical(text);
  if (!r) return fail(CliError::user(fmt::format("invalid UUID: {}", text)));
  return *r;
}

// Exactly 64 characters are decoded as raw hex. Any other length goes through NIP-19 decoding,
// with a leading "nostr:" sent to the URI decoder. Only a bare event ID or an event pointer is
// accepted; any other decoded entity is rejected.
CliResult<nostr::EventId> parse_event_id(std::string_view text) {
  nostr::EventId id{};
  // A 64-character input that is not valid hex fails here and is not retried as NIP-19.
  if (text.size() == 64) {
    auto r = nostr::from_hex_into(text, id);
    if (!r) return fail(CliError::user(fmt::format("invalid event ID: {}", r.error().message)));
    return id;
  }
  auto entity = text.starts_with("nostr:") ? nostr::nip19::decode_uri(text) : nostr::nip19::decode(text);
  if (!entity) return fail(CliError::user(fmt::format("invalid event ID: {}", entity.error().message)));
  if (auto* e = std::get_if<nostr::EventId>(&*entity)) return *e;
  if (auto* p = std::get_if<nostr::nip19::EventPointer>(&*entity)) return p->id;
  return fail(CliError::user("invalid event ID: the text names no event"));
}

// The result is exactly 64 ASCII hex digits, returned lowercased. The loop stops at the first bad
// character because ok is part of its condition.
CliResult<std::string> validate_hex64(std::string_view text) {
  bool ok = text.size() == 64;
  for (std::size_t i = 0; ok && i < text.size(); ++i) ok = is_hex_digit(text[i]);
  if (!ok) return fail(CliError::user(fmt::format("must be a 64-character hex string: {}", text)));
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

// Checks run in order, so "..x" reports the leading-dot rule, not the ".." rule. Length is counted
// in bytes, and only ASCII letters, digits, '.', '_' and '-' are allowed.
CliResult<void> validate_repo_id(std::string_view id) {
  if (id.empty() || id.size() > 64)
    return fail(CliError::user(fmt::format("repo ID must be 1-64 characters (got {})", id.size())));
  if (id.front() == '.') return fail(CliError::user("repo ID must not start with '.'"));
  if (id.find("..") != std::string_view::npos) return fail(CliError::user("repo ID must not contain '..'"));
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok)
      return fail(CliError::user(
          fmt::format("repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): {}", id)));
  }
  return {};
}

// Length is counted in bytes, and content of exactly MAX_CONTENT_BYTES is allowed.
CliResult<void> validate_content_size(std::string_view content) {
  if (content.size() > MAX_CONTENT_BYTES)
    return fail(CliError::user(
        fmt::format("content exceeds maximum size ({} > {} bytes)", content.size(), MAX_CONTENT_BYTES)));
  return {};
}

// Only the exact value "-" reads stdin; anything else, including " -", is returned as literal
// text.
CliResult<std::string> read_or_stdin(std::string_view value, std::istream& in) {
  if (value == "-") return read_all_stdin(in);
  return std::string(value);
}

CliResult<std::string> read_or_stdin(std::string_view value) { return read_or_stdin(value, std::cin); }

// A directory is rejected up front with a fixed message in the OS-error style. An error from
// is_directory is swallowed into ec, and the open below then reports it. errno is read right after
// the failed open, before later calls can change it.
CliResult<std::string> read_file_or_stdin(std::string_view path, std::istream& in) {
  if (path == "-") return read_all_stdin(in);
  auto failure = [&](std::string_view reason) {
    return fail(CliError::user(fmt::format("failed to read {}: {}", validate::quoted(path), reason)));
  };
  std::error_code ec;
  std::filesystem::path p{std::string(path)};
  if (std::filesystem::is_directory(p, ec)) return failure("Is a directory (os error 21)");
  std::ifstream file(p, std::ios::binary);
  if (!file) {
    int err = errno;
    return failure(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return failure("read error");
  if (!is_valid_utf8(text)) return failure("stream did not contain valid UTF-8");
  return text;
}

CliResult<std::string> read_file_or_stdin(std::string_view path) { return read_file_or_stdin(path, std::cin); }

// Returns the text plus whether it was cut. Past the limit, the budget is max_bytes minus the
// marker length (0 if the marker is longer), moved back off UTF-8 continuation bytes. The cut is
// the last "\n@@" hunk start past offset 0, else the last newline, else the budget itself.
// Example: with max_bytes 100 and a 20-byte marker, the budget is 80; a hunk header at byte 50
// keeps bytes 0..49 and then appends the marker.
std::pair<std::string, bool> truncate_diff(std::string_view diff, std::size_t max_bytes) {
  if (diff.size() <= max_bytes) return {std::string(diff), false};
  std::size_t budget = max_bytes >= DIFF_TRUNCATED_MARKER.size() ? max_bytes - DIFF_TRUNCATED_MARKER.size() : 0;
  // Back up to a character boundary (never inside a UTF-8 sequence).
  while (budget > 0 && budget < diff.size() && (static_cast<unsigned char>(diff[budget]) & 0xC0) == 0x80)
    --budget;
  std::string_view head = diff.substr(0, budget);
  std::size_t cut = head.size();
  auto hunk = head.rfind("\n@@");
  // A hunk header at offset 0 would leave nothing, so that case falls back to the last newline.
  if (hunk != std::string_view::npos && hunk > 0) {
    cut = hunk;
  } else {
    auto newline = head.rfind('\n');
    if (newline != std::string_view::npos) cut = newline;
  }
  std::string out(diff.substr(0, cut));
  out += DIFF_TRUNCATED_MARKER;
  return {out, true};
}

// Takes the text after the last '.' and matches it case-sensitively. "app.test.ts" gives
// typescript. A path with no dot is compared whole, so "dockerfile" matches but "Dockerfile" does
// not. A trailing dot gives an empty extension and no language.
std::optional<std::string> infer_language(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"rs", "rust"},       {"ts", "typescript"}, {"tsx", "typescript"}, {"js", "javascript"},
      {"jsx", "javascript"}, {"py", "python"},    {"go", "go"},          {"rb", "ruby"},
      {"java", "java"},     {"kt", "kotlin"},     {"kts", "kotlin"},     {"swift", "swift"},
      {"scala", "scala"},   {"c", "c"},           {"h", "c"},            {"cc", "cpp"},
      {"cpp", "cpp"},       {"cxx", "cpp"},       {"hpp", "cpp"},        {"cs", "csharp"},
      {"sh", "bash"},       {"bash", "bash"},     {"zsh", "bash"},       {"sql", "sql"},
      {"html", "html"},     {"htm", "html"},      {"css", "css"},        {"scss", "css"},
      {"sass", "css"},      {"json", "json"},     {"yaml", "yaml"},      {"yml", "yaml"},
      {"toml", "toml"},     {"xml", "xml"},       {"md", "markdown"},    {"markdown", "markdown"},
      {"dockerfile", "dockerfile"},
  };
  if (ext.empty()) return std::nullopt;
  for (const auto& [key, name] : table)
    if (key == ext) return std::string(name);
  return std::nullopt;
}

// Invalid-input SDK errors become user errors built from detail(). Every other kind becomes an
// other error built from message().
CliError sdk_err(const tessary_pruv_sdk::SdkError& error) {
  if (error.kind() == tessary_pruv_sdk::SdkError::Kind::InvalidInput) return CliError::user(error.detail());
  return CliError::other(error.message());
}

}  // namespace tessary_pruv_cli::validate
