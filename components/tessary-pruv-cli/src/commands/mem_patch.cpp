// `mem patch`: a one-file unified diff applied to a slug's current value,
// only where every hunk matches at its declared line, with an optional
// digest guard against edits made since the patch was written.
#include "tessary_pruv_cli/commands/mem_patch.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>

#include "nostr/hex.hpp"
#include "tessary_pruv_cli/commands/mem_internal.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_cli::commands::mem {

namespace engram = tessary_pruv_core::engram;

namespace {

// The marker line is matched as a prefix of the line.
constexpr std::string_view kNoNewline = "\\ No newline at end of file";

// offset is the byte position of the line where parsing stopped; it is absent for errors about the
// diff as a whole, such as hunk order.
struct ParseError {
  std::optional<std::size_t> offset;
  std::string reason;
  std::string text() const {
    if (offset) return fmt::format("error parsing patch at byte {}: {}", *offset, reason);
    return fmt::format("error parsing patch: {}", reason);
  }
};

// The text cut into lines that keep their line feed, with their offsets.
struct Lines {
  // Views into the caller's text, which must outlive this object.
  std::vector<std::string_view> lines;
  // Byte offset of each line's start, parallel to lines.
  std::vector<std::size_t> offsets;
  // Index of the line the parser is on; parsers advance it themselves after peek.
  std::size_t next = 0;
  // The offset reported once every line is consumed.
  std::size_t end_offset = 0;

  // Each line keeps its '\n', and a last line without one is kept as is; "a\nb" gives "a\n" at 0
  // and "b" at 2, and an empty text gives no lines.
  explicit Lines(std::string_view text) : end_offset(text.size()) {
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
      lines.push_back(text.substr(start, end - start));
      offsets.push_back(start);
      start = end;
    }
  }
  bool done() const { return next >= lines.size(); }
  // Callers check done() first.
  std::string_view peek() const { return lines[next]; }
  std::size_t offset() const { return done() ? end_offset : offsets[next]; }
};

std::string_view strip_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

// A file name after "--- " or "+++ ": quoted with C-style escapes, or plain
// up to the end of the line (a tab starts the optional time stamp).
std::optional<std::string> check_filename(std::string_view rest) {
  rest = strip_line_end(rest);
  if (rest.empty()) return "unable to parse filename";
  if (rest.front() != '"') return std::nullopt;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      if (i + 1 >= rest.size()) return "expected escaped character";
      char e = rest[++i];
      // Only the escape letter is checked, so "\0" passes as one escape without any octal digits
      // after it.
      if (std::string_view("\"\\ntr0abfv").find(e) == std::string_view::npos) return "invalid escaped character";
    }
  }
  return "filename unterminated";
}

// Accepts an optional '+' and then decimal digits only; "", "+", "-1", "3x" and values beyond
// uint64 give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

// "5,3" gives start 5 and length 3, while "5" alone gives length 1.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_range(std::string_view text) {
  auto comma = text.find(',');
  auto start = parse_number(text.substr(0, comma));
  std::optional<std::uint64_t> len = comma == std::string_view::npos ? 1 : parse_number(text.substr(comma + 1));
  if (!start || !len) return std::unexpected(std::string("can't parse range"));
  return std::pair{*start, *len};
}

// Reads "@@ -a,b +c,d @@" and ignores anything after the closing " @@", such as a section name.
std::expected<Hunk, std::string> parse_hunk_header(std::string_view line) {
  if (!line.starts_with("@@ ")) return std::unexpected(std::string("unable to parse hunk header"));
  auto rest = line.substr(3);
  auto close = rest.find(" @@");
  if (close == std::string_view::npos) return std::unexpected(std::string("hunk header unterminated"));
  auto ranges = rest.substr(0, close);
  auto space = ranges.find(' ');
  if (space == std::string_view::npos) return std::unexpected(std::string("unable to parse hunk header"));
  // The ranges split at the first space, so an extra space leaves "+c,d x" to fail in parse_range.
  auto old_text = ranges.substr(0, space), new_text = ranges.substr(space + 1);
  if (!old_text.starts_with('-') || !new_text.starts_with('+'))
    return std::unexpected(std::string("unable to parse hunk header"));
  auto old_range = parse_range(old_text.substr(1));
  if (!old_range) return std::unexpected(old_range.error());
  auto new_range = parse_range(new_text.substr(1));
  if (!new_range) return std::unexpected(new_range.error());
  Hunk hunk;
  hunk.old_start = old_range->first;
  hunk.old_len = old_range->second;
  hunk.new_start = new_range->first;
  hunk.new_len = new_range->second;
  return hunk;
}

// Consumes lines up to the next '@' line or the end, storing each with its prefix stripped and its
// newline kept. The no-newline marker removes the '\n' from the line before it and closes that
// line's kind. After it no line of the same kind may follow, and after a context line's marker
// nothing else may follow in the hunk.
std::expected<void, ParseError> parse_hunk_body(Lines& in, Hunk& hunk) {
  bool end_context = false, end_delete = false, end_insert = false;
  while (!in.done()) {
    auto line = in.peek();
    std::size_t at = in.offset();
    auto refuse = [&](const char* reason) { return std::unexpected(ParseError{at, reason}); };
    // An '@' line ends this hunk; parse then reads it as the next header.
    if (line.starts_with('@')) break;
    if (end_context) return refuse("expected end of hunk");
    if (line.starts_with(' ')) {
      hunk.lines.push_back({DiffLine::Op::Context, std::string(line.substr(1))});
    } else if (line.starts_with('\n')) {
      hunk.lines.push_back({DiffLine::Op::Context, std::string(line)});
    } else if (line.starts_with('-')) {
      if (end_delete) return refuse("expected no more deleted lines");
      hunk.lines.push_back({DiffLine::Op::Delete, std::string(line.substr(1))});
    } else if (line.starts_with('+')) {
      if (end_insert) return refuse("expected no more inserted lines");
      hunk.lines.push_back({DiffLine::Op::Insert, std::string(line.substr(1))});
    } else if (line.starts_with(kNoNewline)) {
      if (hunk.lines.empty()) return refuse("unexpected 'No newline at end of file' line");
      auto& last = hunk.lines.back();
      // A second marker in a row finds no newline left to strip and fails here.
      if (!last.text.ends_with('\n')) return refuse("missing newline");
      last.text.pop_back();
      (last.op == DiffLine::Op::Context ? end_context : last.op == DiffLine::Op::Delete ? end_delete : end_insert) =
          true;
    } else {
      return refuse("unexpected line in hunk body");
    }
    ++in.next;
  }
  return {};
}

std::expected<UnifiedDiff, ParseError> parse(std::string_view text) {
  Lines in(text);
  // Lines before the file header (or the first hunk) are skipped.
  while (!in.done()) {
    auto line = in.peek();
    if (line.starts_with("--- ") || line.starts_with("+++ ") || line.starts_with("@@ ")) break;
    ++in.next;
  }
  bool old_name = false, new_name = false;
  while (!in.done()) {
    auto line = in.peek();
    bool is_old = line.starts_with("--- ");
    if (!is_old && !line.starts_with("+++ ")) break;
    bool& seen = is_old ? old_name : new_name;
    if (seen) return std::unexpected(ParseError{in.offset(), is_old ? "multiple '---' lines" : "multiple '+++' lines"});
    if (auto problem = check_filename(line.substr(4))) return std::unexpected(ParseError{in.offset(), *problem});
    seen = true;
    ++in.next;
  }
  UnifiedDiff diff;
  // Every remaining line must start a hunk, so trailing text after the last hunk fails as a header
  // error.
  while (!in.done()) {
    std::size_t at = in.offset();
    auto hunk = parse_hunk_header(in.peek());
    if (!hunk) return std::unexpected(ParseError{at, hunk.error()});
    ++in.next;
    if (auto body = parse_hunk_body(in, *hunk); !body) return std::unexpected(body.error());
    // Context and deleted lines make up the old length, context and inserted lines the new one.
    // One context line, two deletions and one insertion must be declared as -x,3 +y,2.
    std::uint64_t old_count = 0, new_count = 0;
    for (const auto& l : hunk->lines) {
      if (l.op != DiffLine::Op::Insert) ++old_count;
      if (l.op != DiffLine::Op::Delete) ++new_count;
    }
    if (old_count != hunk->old_len || new_count != hunk->new_len)
      return std::unexpected(ParseError{at, "hunk header does not match hunk"});
    diff.hunks.push_back(std::move(*hunk));
  }
  // Each hunk must start at or after the end of the one before on both sides; "-1,3" followed by
  // "-3,..." fails because 1+3 > 3.
  for (std::size_t i = 1; i < diff.hunks.size(); ++i) {
    const auto& a = diff.hunks[i - 1];
    const auto& b = diff.hunks[i];
    if (a.old_start + a.old_len > b.old_start || a.new_start + a.new_len > b.new_start)
      return std::unexpected(ParseError{std::nullopt, "hunks not in order or overlap"});
  }
  return diff;
}

CliError os_error_text(std::string_view path, int err) {
  return CliError::user(fmt::format("failed to read --patch-file {}: {} (os error {})", path, std::strerror(err), err));
}

// Reads at most one byte beyond MAX_PATCH_FILE_BYTES, enough to tell an oversized file without
// reading it all.
CliResult<std::string> read_patch_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail(os_error_text(path, EISDIR));
  std::ifstream file(path, std::ios::binary);
  // errno may still be 0 after a failed open, so ENOENT is reported then.
  if (!file) return fail(os_error_text(path, errno != 0 ? errno : ENOENT));
  std::string text(MAX_PATCH_FILE_BYTES + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return fail(os_error_text(path, errno != 0 ? errno : EIO));
  // The buffer shrinks to the bytes actually read.
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > MAX_PATCH_FILE_BYTES)
    return fail(CliError::user(
        fmt::format("failed to read --patch-file {}: file exceeds {} bytes", path, MAX_PATCH_FILE_BYTES)));
  if (!validate::is_valid_utf8(text))
    return fail(CliError::user(fmt::format("failed to read --patch-file {}: stream did not contain valid UTF-8", path)));
  return text;
}

CliResult<std::string> read_patch_stdin(std::istream& in) {
  auto read = detail::read_stdin_bounded(in, STDIN_READ_LIMIT);
  if (!read) return fail(read.error());
  // A patch cut at the bound could still parse and apply: refuse it whole.
  if (read->more)
    return fail(CliError::user(fmt::format("patch on stdin exceeds {} bytes", STDIN_READ_LIMIT)));
  if (!validate::is_valid_utf8(read->bytes))
    return fail(CliError::other("stdin read failed: stream did not contain valid UTF-8"));
  // An empty --patch-file is not refused like this; it parses to a diff with no hunks, which
  // leaves the value unchanged.
  if (read->bytes.empty())
    return fail(CliError::user("refusing to apply empty patch from stdin (an upstream pipeline step likely failed)"));
  return std::move(read->bytes);
}

// Counts "--- " lines across the whole text, inside hunks too, so a deleted line whose own text
// starts with "-- " also counts.
std::size_t count_file_headers(std::string_view text) {
  std::size_t count = 0;
  for (auto line : Lines(text).lines) {
    line = strip_line_end(line);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("--- ")) ++count;
  }
  return count;
}

// Exactly 64 hex characters; cmd_patch lowers the case before comparing.
bool is_hex_digest(std::string_view text) { return text.size() == 64 && nostr::is_hex(text); }

}  // namespace

// The views point into the hunk's own lines and last only as long as the hunk.
std::vector<std::string_view> Hunk::preimage() const {
  std::vector<std::string_view> out;
  for (const auto& l : lines)
    if (l.op != DiffLine::Op::Insert) out.push_back(l.text);
  return out;
}

std::vector<std::string_view> Hunk::postimage() const {
  std::vector<std::string_view> out;
  for (const auto& l : lines)
    if (l.op != DiffLine::Op::Delete) out.push_back(l.text);
  return out;
}

std::expected<UnifiedDiff, std::string> parse_unified_diff(std::string_view text) {
  auto diff = parse(text);
  if (!diff) return std::unexpected(diff.error().text());
  return std::move(*diff);
}

// The views keep each line's '\n', so comparing them with diff lines also checks whether the last
// line ends with a newline.
std::vector<std::string_view> value_lines(std::string_view value) { return Lines(value).lines; }

namespace {

// Lines before a range of `count` lines that a hunk header says starts at
// `start`: an empty range is named by the line before it.
std::int64_t lines_before(std::uint64_t start, std::size_t count) {
  return count == 0 ? static_cast<std::int64_t>(start) : static_cast<std::int64_t>(start) - 1;
}

}  // namespace

// Checks each hunk's preimage at exactly its old_start. It also checks that its new_start matches
// where it lands once earlier hunks have shifted the text. The first problem is returned as text
// for the user.
std::expected<void, std::string> verify_hunks_at_declared_position(std::string_view value, const UnifiedDiff& diff) {
  auto lines = value_lines(value);
  // Lines added minus lines removed by the hunks before: where a hunk lands
  // in the result follows from where it sits in the value.
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < diff.hunks.size(); ++i) {
    const auto& hunk = diff.hunks[i];
    const std::size_t number = i + 1;
    auto pre = hunk.preimage();
    auto post = hunk.postimage();
    // A hunk with no old lines is accepted only at old_start 0, an insertion at the very top.
    if (pre.empty()) {
      if (hunk.old_start != 0)
        return std::unexpected(fmt::format(
            "hunk #{} has empty preimage at line {}; pure no-context insertions into non-empty values are not "
            "supported (regenerate the patch with `diff -u` to include surrounding context)",
            number, hunk.old_start));
    } else {
      if (hunk.old_start == 0) return std::unexpected(fmt::format("hunk #{} has invalid line number 0", number));
      // Guards old_start + pre.size() - 1 against wrapping past the uint64 maximum.
      if (hunk.old_start > std::numeric_limits<std::uint64_t>::max() - (pre.size() - 1))
        return std::unexpected(fmt::format("hunk #{} line range overflows", number));
      std::uint64_t last = hunk.old_start + pre.size() - 1;
      if (last > lines.size())
        return std::unexpected(
            fmt::format("hunk #{} expects {} preimage line(s) starting at line {}, but the value only has {} line(s)",
                        number, pre.size(), hunk.old_start, lines.size()));
      for (std::size_t k = 0; k < pre.size(); ++k) {
        // Line numbers start at 1, hence the -1.
        const auto& have = lines[hunk.old_start - 1 + k];
        if (pre[k] != have)
          return std::unexpected(fmt::format("hunk #{} preimage mismatch at line {}: patch expects {} but value has {}",
                                             number, hunk.old_start + k, validate::quoted(pre[k]),
                                             validate::quoted(have)));
      }
    }
    // The hunk is applied where it was checked; a new start that says
    // otherwise means the patch was made against another text.
    const std::int64_t landed = lines_before(hunk.old_start, pre.size()) + offset;
    const auto new_start = static_cast<std::int64_t>(hunk.new_start);
    // A hunk that only deletes may also name its first line, as hand-written
    // patches do.
    const bool agrees = lines_before(hunk.new_start, post.size()) == landed || (post.empty() && new_start == landed + 1);
    if (!agrees)
      return std::unexpected(fmt::format(
          "hunk #{} declares new start line {}, but at old start line {} it lands at line {} of the result", number,
          hunk.new_start, hunk.old_start, post.empty() ? landed : landed + 1));
    // Lines added minus removed carry forward to later hunks.
    offset += static_cast<std::int64_t>(post.size()) - static_cast<std::int64_t>(pre.size());
  }
  return {};
}

// Copies value lines up to each hunk's start, emits its postimage and skips its preimage. Fit and
// match are checked again, apart from the verify step.
std::expected<std::string, std::string> apply_unified_diff(std::string_view value, const UnifiedDiff& diff) {
  auto lines = value_lines(value);
  std::string out;
  std::size_t next = 0;  // first line of the value not yet copied
  for (std::size_t i = 0; i < diff.hunks.size(); ++i) {
    const auto& hunk = diff.hunks[i];
    auto pre = hunk.preimage();
    const std::int64_t before = lines_before(hunk.old_start, pre.size());
    // before >= next refuses a hunk that would reach back into text already copied or replaced.
    const bool fits = before >= static_cast<std::int64_t>(next) &&
                      static_cast<std::uint64_t>(before) + pre.size() <= lines.size();
    bool matches = fits;
    for (std::size_t k = 0; matches && k < pre.size(); ++k) matches = lines[before + k] == pre[k];
    if (!matches) return std::unexpected(fmt::format("error applying hunk #{}", i + 1));
    for (; next < static_cast<std::size_t>(before); ++next) out += lines[next];
    for (auto text : hunk.postimage()) out += text;
    next += pre.size();
  }
  // Lines after the last hunk are copied unchanged.
  for (; next < lines.size(); ++next) out += lines[next];
  return out;
}

// The order matters. Flags and patch text are checked before any query, and the current value is
// fetched and its digest compared before parsing. Verification runs before apply, and the size and
// empty checks come before the echo and the write.
CliResult<void> cmd_patch(const TessaryPruvClient& client, const MemCmd::Patch& cmd, Io io) {
  auto slug = normalize_slug(cmd.slug);
  if (!slug) return fail(slug.error());
  // One of --base-hash or --no-base-hash must be given.
  if (!cmd.base_hash && !cmd.no_base_hash)
    return fail(CliError::user(
        "missing --base-hash <hex> (run `tessary-pruv mem hash <slug>` to get it). Pass --no-base-hash to skip "
        "this check at your own risk."));
  if (cmd.base_hash && cmd.no_base_hash)
    return fail(CliError::user("--base-hash and --no-base-hash are mutually exclusive"));
  if (cmd.base_hash && !is_hex_digest(*cmd.base_hash))
    return fail(CliError::user("--base-hash must be a 64-character hex sha256 digest"));

  auto patch_text = cmd.patch_file ? read_patch_file(*cmd.patch_file) : read_patch_stdin(io.in);
  if (!patch_text) return fail(patch_text.error());
  auto owner = resolve_owner(client, cmd.owner);
  if (!owner) return fail(owner.error());
  // The CLI's own key is the agent, so the patch applies to the memory the CLI itself writes for
  // that owner.
  auto current = fetch_value(client, client.keys().public_key(), *owner, *slug);
  if (!current) return fail(current.error());

  if (cmd.base_hash) {
    auto have = sha256_hex(current->text);
    // --base-hash is compared after lowering its case, so an uppercase digest also matches.
    if (nostr::ascii_lower(*cmd.base_hash) != have)
      return fail(CliError::conflict(fmt::format(
          "slug `{}` has changed since patch was generated (expected sha256 {}, got {}). Re-fetch and regenerate "
          "the patch.",
          *slug, *cmd.base_hash, have)));
  }
  // Two or more "--- " lines stop the command before parsing.
  if (auto headers = count_file_headers(*patch_text); headers >= 2)
    return fail(CliError::user(fmt::format(
        "multi-file patch not supported (found {} `--- ` headers); a memory slug is a single virtual file", headers)));
  auto diff = parse_unified_diff(*patch_text);
  if (!diff) return fail(CliError::user(fmt::format("malformed unified diff: {}", diff.error())));
  if (auto strict = verify_hunks_at_declared_position(current->text, *diff); !strict)
    return fail(CliError::user(fmt::format(
        "patch did not apply cleanly to slug `{}`: {}. Context must match the current value verbatim at the "
        "declared line numbers — no fuzz, no offset.",
        *slug, strict.error())));
  auto result = apply_unified_diff(current->text, *diff);
  if (!result)
    return fail(CliError::user(
        fmt::format("patch did not apply cleanly to slug `{}`: {}. Context must match the current value verbatim — "
                    "no fuzz, no offset.",
                    *slug, result.error())));
  if (result->size() >= STDIN_READ_LIMIT)
    return fail(CliError::user(fmt::format("patched value would exceed {}-byte NIP-44 plaintext limit (got {} bytes)",
                                           PLAINTEXT_LIMIT, result->size())));
  // An empty result is refused unless --allow-empty is given.
  if (result->empty() && !cmd.allow_empty)
    return fail(CliError::user(
        "refusing to write empty value (patch result is empty). Pass --allow-empty to confirm, or use "
        "`tessary-pruv mem rm <slug>` to tombstone."));

  auto digest = sha256_hex(*result);
  std::string_view echo = *patch_text;
  while (echo.ends_with('\n')) echo.remove_suffix(1);
  io.err << echo << "\n\n";
  // A dry run passes every check and reports the digest it would write, but publishes nothing.
  if (cmd.dry_run) {
    io.err << fmt::format("(dry run — slug `{}` not modified; would write sha256 {})\n", *slug, digest);
    return {};
  }
  auto event = detail::write_body(client, *owner, detail::text_body(*slug, std::move(*result)),
                                  current->event.created_at);
  if (!event) return fail(event.error());
  io.err << fmt::format("wrote {} (event {}, created_at {}, sha256 {})\n", *slug, event->id_hex(), event->created_at,
                        digest);
  return {};
}

}  // namespace tessary_pruv_cli::commands::mem
