#pragma once
// The data side of the `notes` group: a long-form note (kind 30023) read
// from a relay event, slug and coordinate checks, the events that write and
// remove a note, ordering, and the JSON form of a note.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_cli/error.hpp"

namespace tessary_pruv_cli::commands::notes {

inline constexpr std::uint16_t KIND_LONG_FORM = 30023;
inline constexpr std::size_t MAX_SLUG_BYTES = 80;

// The address of an addressable event: kind, author and identifier.
struct Coordinate {
  std::uint16_t kind = 0;
  nostr::PublicKey author;
  std::string identifier;
  // "<kind>:<author hex>:<identifier>"
  std::string to_string() const;
  // NIP-19 naddr without relay hints.
  std::string to_naddr() const;
};

// One parsed version of a note; owns all its text.
struct NoteSnapshot {
  nostr::EventId id{};
  nostr::PublicKey author;
  std::uint64_t created_at = 0;
  std::string slug;
  std::string title;
  std::optional<std::string> summary;
  std::vector<std::string> tags;
  std::optional<std::uint64_t> published_at;
  std::string content;

  static CliResult<NoteSnapshot> from_event(const nostr::Event& event);
};

// An unsigned event with the creation time it must be signed at.
struct TimedEvent {
  nostr::UnsignedEvent event;
  std::int64_t created_at = 0;
};

CliResult<NoteSnapshot> snapshot_from_event(const nostr::Event& event);
CliResult<std::string> parse_slug(std::string_view text);
// The coordinate text form, an naddr, or either behind "nostr:"; kind 30023
// with a non-empty identifier only.
CliResult<Coordinate> parse_naddr(std::string_view text);
Coordinate coord_for(const nostr::PublicKey& author, std::string slug);
// Absent values carry over from `existing`; empty ones are written empty.
CliResult<TimedEvent> build_set_event(const std::optional<NoteSnapshot>& existing, const std::string& slug,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& summary,
                                      const std::optional<std::vector<std::string>>& topics,
                                      const std::string& content, std::uint64_t now);
// A kind-5 deletion that names the note only by its coordinate (`a` tag).
CliResult<nostr::UnsignedEvent> build_rm_event(const Coordinate& coordinate);
// Newest first; equal creation times go to the smaller id.
void sort_snapshots_newest_first(std::vector<NoteSnapshot>& snapshots);
std::string format_note_candidates(std::vector<NoteSnapshot> snapshots);
// Indented JSON and a line feed.
CliResult<void> print_snapshot_json(const NoteSnapshot& snapshot, std::ostream& out);
CliResult<void> print_snapshot_list_json(const std::vector<NoteSnapshot>& snapshots, std::ostream& out);
std::uint64_t now_secs();

}  // namespace tessary_pruv_cli::commands::notes
