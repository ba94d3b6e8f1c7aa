// Memory writes: set and rm, and the publishing shared with patch.
#include <fmt/format.h>

#include <istream>
#include <ostream>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/mem_internal.hpp"
#include "tessary_pruv_cli/commands/versions.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_cli::commands::mem {

namespace engram = tessary_pruv_core::engram;

namespace detail {

// Reads at most `limit` bytes into a buffer sized to `limit`, then shrinks it to the count
// actually read. Reaching end of stream early sets eof and fail but not bad, so a short input is
// not an error; only a real stream error fails. Example with limit 4: input "abcdef" gives bytes
// "abcd" and more = true; input "ab" gives bytes "ab" and more = false.
CliResult<BoundedRead> read_stdin_bounded(std::istream& in, std::size_t limit) {
  BoundedRead out;
  out.bytes.resize(limit);
  in.read(out.bytes.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return fail(CliError::other("stdin read failed: read error"));
  out.bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The peek is only needed when the buffer filled exactly, because a short read has already hit
  // the end of the stream; with limit 4 and input "abcd" the peek sees eof, so more stays false.
  if (out.bytes.size() == limit) out.more = in.peek() != std::char_traits<char>::eof();
  // The peek can itself hit a stream error, so the stream is checked a second time.
  if (in.bad()) return fail(CliError::other("stdin read failed: read error"));
  return out;
}

// The core slug gets the core body shape and carries no slug; every other slug becomes a memory
// body keyed by that slug.
engram::Body text_body(const std::string& slug, std::string text) {
  if (slug == engram::CORE_SLUG) return engram::Body::core(std::move(text));
  return engram::Body::memory(slug, std::move(text));
}

// Takes the timestamp of the current head, or none on a first write, and passes it to
// replacement_created_at to get the new event's created_at. It then signs the event with the
// client's keys for `owner` and submits it. The built event is returned so callers can report its
// id and created_at. A build failure becomes an "other" error; submit errors pass through
// unchanged.
CliResult<nostr::Event> write_body(const TessaryPruvClient& client, const nostr::PublicKey& owner,
                                   const engram::Body& body, std::optional<std::int64_t> head_created_at) {
  auto created_at = replacement_created_at(head_created_at);
  auto event = engram::build_event(client.keys(), owner, body, created_at);
  if (!event) return fail(CliError::other(fmt::format("build event failed: {}", event.error().message())));
  auto submitted = submit_engram(client, *event);
  if (!submitted) return fail(submitted.error());
  return std::move(*event);
}

}  // namespace detail

CliResult<void> submit_engram(const TessaryPruvClient& client, const nostr::Event& event) {
  constexpr std::string_view kDuplicate = "relay reported event as duplicate / dominated by a newer head";
  bool delivered_by_resend = false;
  // The client sets delivered_by_resend, and judge_replacement reads it when an answer comes back.
  auto answer = client.submit_event(event, &delivered_by_resend);
  if (!answer) {
    const auto& error = answer.error();
    // The relay client already reads a 2xx answer that refuses the event:
    // a refused duplicate (a newer head holds the slug) is the write
    // conflict of concurrent writers; any other refusal is a rejection.
    if (error.kind() == CliError::Kind::Conflict) return fail(CliError::conflict(std::string(kDuplicate)));
    // A Relay error that still carries a success status means the relay answered but refused the
    // event. Errors of any other kind or status, such as transport failures or non-2xx answers,
    // are returned as they are.
    if (error.kind() == CliError::Kind::Relay && resp_was_success(error.status()))
      return fail(CliError::other(fmt::format("relay rejected event: {}", error.message())));
    return fail(error);
  }
  // A successful answer still goes to judge_replacement, which gets the same duplicate wording so
  // both paths report a conflict the same way.
  return judge_replacement(*answer, delivered_by_resend, kDuplicate);
}

// The slug is checked before any input is read. The value "-" means read stdin; any other value is
// used literally. Only after that are the owner and the current head looked up, and the write goes
// out last.
CliResult<void> cmd_set(const TessaryPruvClient& client, const MemCmd::Set& cmd, Io io) {
  auto slug = normalize_slug(cmd.slug);
  if (!slug) return fail(slug.error());
  std::string text;
  if (cmd.value == "-") {
    auto read = detail::read_stdin_bounded(io.in, STDIN_READ_LIMIT);
    if (!read) return fail(read.error());
    // A read that filled the whole buffer is refused whether or not more bytes followed, so an
    // accepted stdin value is always shorter than STDIN_READ_LIMIT bytes.
    if (read->bytes.size() >= STDIN_READ_LIMIT)
      return fail(CliError::user(fmt::format("stdin value exceeds {}-byte NIP-44 plaintext limit", PLAINTEXT_LIMIT)));
    if (!validate::is_valid_utf8(read->bytes))
      return fail(CliError::other("stdin read failed: stream did not contain valid UTF-8"));
    // Only stdin input is held to the allow_empty rule; an empty literal argument is written
    // without this check.
    if (read->bytes.empty() && !cmd.allow_empty)
      return fail(CliError::user(
          "refusing to write empty value from stdin (an upstream pipeline step likely failed). Pass "
          "--allow-empty to confirm, or use `tessary-pruv mem rm <slug>` to tombstone."));
    text = std::move(read->bytes);
  } else {
    text = cmd.value;
  }
  auto owner = resolve_owner(client, cmd.owner);
  if (!owner) return fail(owner.error());
  auto body = detail::text_body(*slug, std::move(text));
  const auto& me = client.keys().public_key();
  // The head is an optional inside a result: a failed lookup fails the command, while a missing
  // head just means no timestamp is passed to write_body.
  auto head = fetch_head(client, me, *owner, *slug);
  if (!head) return fail(head.error());
  auto event = detail::write_body(client, *owner, body,
                                  *head ? std::optional<std::int64_t>((*head)->event.created_at) : std::nullopt);
  if (!event) return fail(event.error());
  io.err << fmt::format("wrote {} (event {}, created_at {})\n", *slug, event->id_hex(), event->created_at);
  return {};
}

CliResult<void> cmd_rm(const TessaryPruvClient& client, const MemCmd::Rm& cmd, Io io) {
  auto slug = normalize_slug(cmd.slug);
  if (!slug) return fail(slug.error());
  // This refusal comes before the owner is resolved or anything is fetched, so no relay call is
  // made for it.
  if (*slug == engram::CORE_SLUG)
    return fail(CliError::user("core cannot be tombstoned; overwrite it with `tessary-pruv mem set core ''` instead"));
  auto owner = resolve_owner(client, cmd.owner);
  if (!owner) return fail(owner.error());
  // The tombstone is a memory body with no text, in contrast to `set`, which always carries a
  // string even if it is empty.
  auto body = engram::Body::memory(*slug, std::nullopt);
  const auto& me = client.keys().public_key();
  auto head = fetch_head(client, me, *owner, *slug);
  if (!head) return fail(head.error());
  auto event = detail::write_body(client, *owner, body,
                                  *head ? std::optional<std::int64_t>((*head)->event.created_at) : std::nullopt);
  if (!event) return fail(event.error());
  io.err << fmt::format("tombstoned {} (event {}, created_at {})\n", *slug, event->id_hex(), event->created_at);
  return {};
}

}  // namespace tessary_pruv_cli::commands::mem
