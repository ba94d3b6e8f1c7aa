// The `notes` group: the caller's long-form notes on the relay, addressed by
// author and slug. Writes print labelled lines, reads indented JSON.
#include "tessary_pruv_cli/commands/notes.hpp"

#include <fmt/format.h>

#include <istream>
#include <ostream>

#include "nostr/hex.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/notes_model.hpp"
#include "tessary_pruv_cli/commands/versions.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_cli::commands::notes {

namespace {

using platform::json;

// DEFAULT_LS_LIMIT and MAX_LS_LIMIT bound ls. CROSS_AUTHOR_LIMIT caps how many same-slug notes get
// reads when no author is given. PROFILE_SEARCH_LIMIT caps the profiles fetched for a name lookup.
inline constexpr std::uint32_t DEFAULT_LS_LIMIT = 50;
inline constexpr std::uint32_t MAX_LS_LIMIT = 200;
inline constexpr std::uint32_t CROSS_AUTHOR_LIMIT = 50;
inline constexpr std::uint32_t PROFILE_SEARCH_LIMIT = 100;

// Only A to Z are lowered; every other byte stays as it is.
std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Addresses exactly one note: the long-form kind, one author, the slug as its "d" tag, and limit
// 1.
json coordinate_filter(const Coordinate& c) {
  return {{"kinds", json::array({KIND_LONG_FORM})},
          {"authors", json::array({c.author.to_hex()})},
          {"#d", json::array({c.identifier})},
          {"limit", 1}};
}

// The current version at the coordinate; an answer holding anything else
// is an error, so that no edit is built on it.
CliResult<std::optional<nostr::Event>> fetch_by_coord(const TessaryPruvClient& client, const Coordinate& c) {
  return fetch_current_version(client, coordinate_filter(c), VersionOf{KIND_LONG_FORM, c.author, c.identifier},
                               "failed to parse relay response");
}

// Your own note is the one whose coordinate pairs the signing key's public key with the slug.
CliResult<std::optional<nostr::Event>> fetch_own_note(const TessaryPruvClient& client, const std::string& slug) {
  return fetch_by_coord(client, coord_for(client.keys().public_key(), slug));
}

// The notes of a listing answer; an event that is no note is skipped, so
// one malformed event cannot hide everyone else's notes.
CliResult<std::vector<NoteSnapshot>> listed_notes(std::string_view body) {
  auto events = read_events(body, "failed to parse relay response", BadEvents::Skip);
  if (!events) return fail(events.error());
  std::vector<NoteSnapshot> notes;
  for (const auto& event : *events)
    if (auto note = NoteSnapshot::from_event(event)) notes.push_back(std::move(*note));
  return notes;
}

// Accepts "me", a 64-hex key, or a profile name. Unlike the messages lookup, npub is not accepted.
// Also, name is read only when the display_name member is absent. Example:
// {"display_name":"Bob","name":"alice"} does not match "alice".
CliResult<nostr::PublicKey> resolve_author(const TessaryPruvClient& client, const std::string& text) {
  if (text == "me") return client.keys().public_key();
  if (is_hex64(text)) {
    auto key = nostr::PublicKey::from_hex(text);
    if (!key) return fail(CliError::user(fmt::format("invalid pubkey: {}", key.error().message)));
    return *key;
  }
  json filter = {{"kinds", json::array({0})}, {"search", text}, {"limit", PROFILE_SEARCH_LIMIT}};
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  auto events = read_events(*body, "failed to parse relay response", BadEvents::Skip);
  if (!events) return fail(events.error());
  const std::string wanted = lower_ascii(text);
  // Distinct authors: two versions of one profile are one user.
  std::vector<nostr::PublicKey> matches;
  for (const auto& event : *events) {
    // Once an author has matched, its later profile events are skipped. A version that does not
    // match does not stop another version of the same author from matching.
    if (std::find(matches.begin(), matches.end(), event.pubkey) != matches.end()) continue;
    std::string name;
    if (auto profile = platform::parse(event.content); profile && profile->is_object()) {
      auto it = profile->find("display_name");
      if (it == profile->end()) it = profile->find("name");
      if (it != profile->end() && it->is_string()) name = it->get<std::string>();
    }
    if (lower_ascii(name) == wanted) matches.push_back(event.pubkey);
  }
  if (matches.empty())
    return fail(CliError::user(fmt::format("no user found with display_name {}; pass a 64-hex pubkey or \"me\"",
                                           validate::quoted(text))));
  // More than one distinct author is an error that gives the count, rather than a guess.
  if (matches.size() > 1)
    return fail(CliError::user(fmt::format("{} users match display_name {}; disambiguate with --author <hex-pubkey>",
                                           matches.size(), validate::quoted(text))));
  return matches.front();
}

// Content other than "-" is returned as given, with no size or UTF-8 check. For "-", stdin is read
// until the limit is passed, the stream fails, or it runs out. The checks then run in this order:
// stream failure, size, UTF-8, empty.
CliResult<std::string> read_body(const NotesCmd::Set& cmd, std::istream& in) {
  if (cmd.content != "-") return cmd.content;
  std::string body;
  char buffer[65536];
  while (body.size() <= MAX_STDIN_BODY_BYTES) {
    // At most one byte past the limit is read, so an overlong input is caught without reading all
    // of it. Example: with limit L and L bytes already read, want is 1. That byte makes the size
    // L+1 and ends the loop.
    std::size_t want = std::min(sizeof buffer, MAX_STDIN_BODY_BYTES + 1 - body.size());
    in.read(buffer, static_cast<std::streamsize>(want));
    auto got = in.gcount();
    if (got <= 0) break;
    body.append(buffer, static_cast<std::size_t>(got));
  }
  if (in.bad()) return fail(CliError::other("stdin read failed: input stream error"));
  if (body.size() > MAX_STDIN_BODY_BYTES)
    return fail(CliError::user(fmt::format("stdin body exceeds {}-byte limit", MAX_STDIN_BODY_BYTES)));
  if (!validate::is_valid_utf8(body)) return fail(CliError::other("stdin read failed: stream did not contain valid UTF-8"));
  // An empty body is allowed only with --allow-empty.
  if (body.empty() && !cmd.allow_empty)
    return fail(CliError::user(
        "refusing to publish an empty body from stdin (an upstream pipeline step likely failed). Pass "
        "--allow-empty to confirm."));
  return body;
}

CliResult<void> cmd_set(const TessaryPruvClient& client, const NotesCmd::Set& cmd, Io io) {
  auto slug = parse_slug(cmd.name);
  if (!slug) return fail(slug.error());
  if (cmd.clear_tags && !cmd.tags.empty())
    return fail(CliError::user("--clear-tags is mutually exclusive with --tag; pick one"));
  // Three states go to build_set_event: an empty list for --clear-tags, the given list for --tag,
  // and none when neither flag is set.
  std::optional<std::vector<std::string>> topics;
  if (cmd.clear_tags)
    topics.emplace();
  else if (!cmd.tags.empty())
    topics = cmd.tags;
  // The body is read before anything is fetched, so bad input fails before the relay is contacted.
  auto body = read_body(cmd, io.in);
  if (!body) return fail(body.error());

  auto current = fetch_own_note(client, *slug);
  if (!current) return fail(current.error());
  std::optional<NoteSnapshot> existing;
  if (*current) {
    // A stored version that cannot be read as a snapshot stops the edit instead of being
    // overwritten.
    auto snapshot = NoteSnapshot::from_event(**current);
    if (!snapshot) return fail(snapshot.error());
    existing = std::move(*snapshot);
  }
  auto built = build_set_event(existing, *slug, cmd.title, cmd.summary, topics, *body, now_secs());
  if (!built) return fail(built.error());
  // The printed title is taken from the second value of the built event's second tag, so this line
  // depends on the order in which build_set_event lays out tags.
  std::string title(built->event.tags[1].values[1]);
  // Above the version it replaces, so that the edit wins even when made
  // within the same second.
  auto signed_event = client.sign_event_at(std::move(built->event), replacement_created_at(*current));
  if (!signed_event) return fail(signed_event.error());
  // submit_event sets this flag. judge_replacement then receives it together with the relay's
  // answer and the message used when the event is judged a duplicate.
  bool delivered_by_resend = false;
  auto answer_text = client.submit_event(*signed_event, &delivered_by_resend);
  if (!answer_text) return fail(answer_text.error());
  if (auto judged = judge_replacement(*answer_text, delivered_by_resend,
                                      "relay reported event as duplicate / dominated by a newer head");
      !judged)
    return fail(judged.error());

  Coordinate coordinate = coord_for(signed_event->pubkey, *slug);
  std::string naddr;
  // to_naddr can throw; the exception becomes an ordinary error instead of escaping the command.
  try {
    naddr = coordinate.to_naddr();
  } catch (const std::exception& e) {
    return fail(CliError::other(fmt::format("naddr encoding failed: {}", e.what())));
  }
  // Five lines, each label padded to 11 columns.
  io.out << fmt::format("{:<11}{}\n{:<11}{}\n{:<11}{}\n{:<11}{}\n{:<11}{}\n", "event_id", signed_event->id_hex(),
                        "naddr", naddr, "coordinate", coordinate.to_string(), "slug", *slug, "title", title);
  return {};
}

// content_only prints the raw content and makes sure it ends with exactly one added newline when
// none is present. Otherwise the snapshot is printed as JSON.
CliResult<void> print_note(const nostr::Event& event, bool content_only, Io io) {
  auto snapshot = snapshot_from_event(event);
  if (!snapshot) return fail(snapshot.error());
  if (!content_only) return print_snapshot_json(*snapshot, io.out);
  io.out << snapshot->content;
  if (snapshot->content.empty() || snapshot->content.back() != '\n') io.out << '\n';
  return {};
}

// There are three paths: an naddr, a name with an author, or a name alone searched across every
// author.
CliResult<void> cmd_get(const TessaryPruvClient& client, const NotesCmd::Get& cmd, Io io) {
  if (auto ok = validate_get_args(cmd.naddr.has_value(), cmd.name.has_value(), cmd.author.has_value(), cmd.latest);
      !ok)
    return ok;
  if (cmd.naddr) {
    auto coordinate = parse_naddr(*cmd.naddr);
    if (!coordinate) return fail(coordinate.error());
    auto found = fetch_by_coord(client, *coordinate);
    if (!found) return fail(found.error());
    if (!*found)
      return fail(CliError::not_found(fmt::format("note not found: {}:{}:{}", coordinate->kind,
                                                  coordinate->author.to_hex(), coordinate->identifier)));
    return print_note(**found, cmd.content_only, io);
  }
  auto slug = parse_slug(*cmd.name);
  if (!slug) return fail(slug.error());
  if (cmd.author) {
    auto author = resolve_author(client, *cmd.author);
    if (!author) return fail(author.error());
    auto found = fetch_by_coord(client, coord_for(*author, *slug));
    if (!found) return fail(found.error());
    if (!*found) return fail(CliError::not_found(fmt::format("note not found: {}/{}", author->to_hex(), *slug)));
    return print_note(**found, cmd.content_only, io);
  }
  // With no author, any author's note with this slug qualifies, up to CROSS_AUTHOR_LIMIT.
  json filter = {{"kinds", json::array({KIND_LONG_FORM})}, {"#d", json::array({*slug})}, {"limit", CROSS_AUTHOR_LIMIT}};
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  auto snapshots = listed_notes(*body);
  if (!snapshots) return fail(snapshots.error());
  if (snapshots->empty()) return fail(CliError::not_found(fmt::format("note not found: {}", *slug)));
  // With several notes, --latest picks the newest after sorting. Without it, the candidates are
  // listed in the error. A single result needs no sort.
  if (snapshots->size() > 1) {
    if (!cmd.latest)
      return fail(CliError::user(fmt::format("note name {} is ambiguous; pass --author <pubkey> or --latest\n{}",
                                             validate::quoted(*slug), format_note_candidates(*snapshots))));
    sort_snapshots_newest_first(*snapshots);
  }
  // These lines repeat print_note's output for a snapshot that is already at hand.
  const NoteSnapshot& note = snapshots->front();
  if (!cmd.content_only) return print_snapshot_json(note, io.out);
  io.out << note.content;
  if (note.content.empty() || note.content.back() != '\n') io.out << '\n';
  return {};
}

// "all" drops the author filter. Any other value goes through resolve_author, so it can be "me", a
// hex key or a name. An empty --tag is rejected.
CliResult<void> cmd_ls(const TessaryPruvClient& client, const NotesCmd::Ls& cmd, Io io) {
  std::uint32_t limit = cmd.limit ? std::min(*cmd.limit, MAX_LS_LIMIT) : DEFAULT_LS_LIMIT;
  json filter = {{"kinds", json::array({KIND_LONG_FORM})}, {"limit", limit}};
  if (cmd.author != "all") {
    auto author = resolve_author(client, cmd.author);
    if (!author) return fail(author.error());
    filter["authors"] = json::array({author->to_hex()});
  }
  if (cmd.tag) {
    if (cmd.tag->empty()) return fail(CliError::user("--tag cannot be empty"));
    filter["#t"] = json::array({*cmd.tag});
  }
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  auto snapshots = listed_notes(*body);
  if (!snapshots) return fail(snapshots.error());
  sort_snapshots_newest_first(*snapshots);
  return print_snapshot_list_json(*snapshots, io.out);
}

// Only the caller's own note can be deleted, and it must exist now; otherwise nothing is signed.
CliResult<void> cmd_rm(const TessaryPruvClient& client, const NotesCmd::Rm& cmd, Io io) {
  auto slug = parse_slug(cmd.name);
  if (!slug) return fail(slug.error());
  auto current = fetch_own_note(client, *slug);
  if (!current) return fail(current.error());
  const auto& me = client.keys().public_key();
  if (!*current)
    return fail(CliError::not_found(fmt::format("no note {} found for you ({}); nothing to delete",
                                                validate::quoted(*slug), me.to_hex())));
  Coordinate coordinate = coord_for(me, *slug);
  auto event = build_rm_event(coordinate);
  if (!event) return fail(event.error());
  // Dated like an edit of the note: a deletion dated before the stored
  // version would leave that version standing.
  auto signed_event = client.sign_event_at(std::move(*event), replacement_created_at(*current));
  if (!signed_event) return fail(signed_event.error());
  auto answer_text = client.submit_event(*signed_event);
  if (!answer_text) return fail(answer_text.error());
  // Unlike set, this takes no resend flag. It reads the answer directly and requires it to be
  // accepted.
  auto answer = read_write_answer(*answer_text);
  if (!answer) return fail(answer.error());
  if (!answer->accepted) return fail(CliError::other(fmt::format("relay rejected deletion: {}", answer->message)));
  io.out << fmt::format("{:<11}{}\n{:<11}{}\n", "deleted", coordinate.to_string(), "deletion", signed_event->id_hex());
  return {};
}

}  // namespace

// naddr == name rejects both giving both flags and giving neither. Example: --name x --author y
// --latest fails only at the last check, as mutually exclusive.
CliResult<void> validate_get_args(bool naddr, bool name, bool author, bool latest) {
  if (naddr == name) return fail(CliError::user("exactly one of --naddr or --name is required"));
  if (naddr && author)
    return fail(CliError::user("--author only applies with --name; --naddr already identifies the author"));
  if (naddr && latest)
    return fail(CliError::user("--latest only applies with --name; --naddr already identifies one note"));
  if (author && latest) return fail(CliError::user("--latest and --author are mutually exclusive"));
  return {};
}

// Sends each alternative of NotesCmd to its handler, with the same client and io.
CliResult<void> dispatch(NotesCmd cmd, const TessaryPruvClient& client, Io io) {
  using N = NotesCmd;
  return std::visit(
      [&](auto& c) -> CliResult<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, N::Set>) return cmd_set(client, c, io);
        if constexpr (std::is_same_v<T, N::Get>) return cmd_get(client, c, io);
        if constexpr (std::is_same_v<T, N::Ls>) return cmd_ls(client, c, io);
        if constexpr (std::is_same_v<T, N::Rm>) return cmd_rm(client, c, io);
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::notes
