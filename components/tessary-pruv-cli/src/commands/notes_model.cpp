/*
 * Converts between NIP-23 long-form note events and the CLI's NoteSnapshot, checks slugs and note
 * addresses, and prints notes as text or JSON. NoteSnapshot::from_event reads a fetched event's
 * tags into a snapshot. build_set_event works the other way: it lays new option values over an
 * existing snapshot and produces an unsigned event with its creation time. Addresses arrive either
 * as "kind:pubkey:identifier" text or as an naddr string, and parse_naddr accepts both. The output
 * helpers sort snapshots into version order and render each one as a line of text or as a JSON
 * object with a fixed key order.
 */
#include "tessary_pruv_cli/commands/notes_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ostream>

#include "nostr/event_json.hpp"
#include "nostr/hex.hpp"
#include "nostr/nip19.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/versions.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_cli::commands::notes {

namespace {

using platform::ordered_json;

// "+17" reads as 17; anything but an optional '+' and digits, or a value
// past 64 bits, reads as nothing.
std::optional<std::uint64_t> read_published_at(std::string_view text) {
  // from_chars does not accept a leading '+', so the sign is stripped first. A lone "+" then
  // becomes empty and is rejected on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partial parse such as "12abc" stops at 'a' and fails the end-pointer check. A value above
  // the 64-bit maximum makes from_chars report out of range.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The character at `i` (one UTF-8 sequence) written as a character literal.
std::string char_literal(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::string out = "'";
  if (c >= 0x80) {
    // The sequence length comes from the lead byte's high bits: 110xxxxx gives 2, 1110xxxx gives 3
    // and 11110xxx gives 4. For example, 0xC3 >> 5 == 6 gives 2 bytes. A stray continuation byte
    // gives 1.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // A sequence cut short by the end of the text is clipped to the bytes that remain.
    out += text.substr(i, std::min(len, text.size() - i));
  } else if (c == '\'') {
    out += "\\'";
  } else if (c == '\\') {
    out += "\\\\";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == 0) {
    out += "\\0";
  } else if (c < 0x20 || c == 0x7f) {
    out += fmt::format("\\u{{{:x}}}", c);
  } else {
    out += static_cast<char>(c);
  }
  return out + "'";
}

// The slug alphabet is lowercase ASCII letters, digits, '-', '_' and '.'. Uppercase letters and
// all non-ASCII bytes fail.
bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The text form "kind:pubkey:identifier".
std::optional<Coordinate> parse_coordinate_text(std::string_view text, std::string& why) {
  auto first = text.find(':');
  // If there is no first colon, `second` stays npos, so the one check below covers both missing
  // separators. Only the first two colons split the text, so "30023:<hex>:a:b" has identifier
  // "a:b".
  auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) {
    why = "expected <kind>:<pubkey>:<identifier>";
    return std::nullopt;
  }
  std::string_view kind_text = text.substr(0, first);
  std::uint16_t kind = 0;
  // The kind is parsed straight into 16 bits, so "70000" fails as out of range and is reported as
  // an invalid kind.
  auto [ptr, ec] = std::from_chars(kind_text.data(), kind_text.data() + kind_text.size(), kind);
  if (kind_text.empty() || ec != std::errc{} || ptr != kind_text.data() + kind_text.size()) {
    why = fmt::format("invalid kind {}", validate::quoted(kind_text));
    return std::nullopt;
  }
  auto author = nostr::PublicKey::from_hex(text.substr(first + 1, second - first - 1));
  if (!author) {
    why = fmt::format("invalid public key: {}", author.error().message);
    return std::nullopt;
  }
  // The identifier may be empty at this point. parse_naddr rejects an empty identifier afterwards.
  return Coordinate{kind, *author, std::string(text.substr(second + 1))};
}

std::optional<Coordinate> parse_coordinate(std::string_view text, std::string& why) {
  // The "nostr:" URI prefix is removed, so "nostr:naddr1..." and a bare "naddr1..." are handled
  // alike.
  if (text.starts_with("nostr:")) text.remove_prefix(6);
  if (text.starts_with("naddr1")) {
    auto entity = nostr::nip19::decode(text);
    if (!entity) {
      why = entity.error().message;
      return std::nullopt;
    }
    // A NIP-19 string can decode to other entity types; only an address pointer is accepted.
    auto* pointer = std::get_if<nostr::nip19::AddressPointer>(&*entity);
    if (pointer == nullptr) {
      why = "not an naddr";
      return std::nullopt;
    }
    // The decoded kind field can hold values wider than the 16 bits a Coordinate keeps, so larger
    // kinds are refused rather than truncated.
    if (pointer->kind > 0xffff) {
      why = fmt::format("kind {} is out of range", pointer->kind);
      return std::nullopt;
    }
    // Relay hints are dropped.
    return Coordinate{static_cast<std::uint16_t>(pointer->kind), pointer->pubkey, pointer->identifier};
  }
  return parse_coordinate_text(text, why);
}

// Builds the JSON view of one snapshot. Keys are set in this order and ordered_json keeps
// insertion order, so the output order is fixed. A missing summary or published_at becomes null,
// and updated_at is the event's created_at.
CliResult<ordered_json> note_output(const NoteSnapshot& s) {
  Coordinate coordinate = coord_for(s.author, s.slug);
  std::string naddr;
  // Encoding the naddr may throw; the exception is turned into a CliError instead of escaping.
  try {
    naddr = coordinate.to_naddr();
  } catch (const std::exception& e) {
    return fail(CliError::other(fmt::format("failed to encode naddr: {}", e.what())));
  }
  ordered_json out = ordered_json::object();
  out["id"] = nostr::to_hex(s.id);
  out["pubkey"] = s.author.to_hex();
  out["naddr"] = naddr;
  out["coordinate"] = coordinate.to_string();
  out["slug"] = s.slug;
  out["title"] = s.title;
  out["summary"] = s.summary ? ordered_json(*s.summary) : ordered_json(nullptr);
  out["tags"] = s.tags;
  out["published_at"] = s.published_at ? ordered_json(*s.published_at) : ordered_json(nullptr);
  out["updated_at"] = s.created_at;
  out["content"] = s.content;
  return out;
}

}  // namespace

// Produces the same text form that parse_coordinate_text reads back, with the author as hex.
std::string Coordinate::to_string() const { return fmt::format("{}:{}:{}", kind, author.to_hex(), identifier); }

std::string Coordinate::to_naddr() const {
  nostr::nip19::AddressPointer pointer;
  pointer.identifier = identifier;
  pointer.pubkey = author;
  pointer.kind = kind;
  return nostr::nip19::encode_naddr(pointer);
}

// Only KIND_LONG_FORM events are accepted. For d, title, summary and published_at, a later tag of
// the same name overwrites an earlier one. A tag with only a name counts as an empty value.
CliResult<NoteSnapshot> NoteSnapshot::from_event(const nostr::Event& event) {
  if (event.kind != KIND_LONG_FORM)
    return fail(CliError::other(fmt::format("expected kind:{}, got {}", KIND_LONG_FORM, event.kind)));
  NoteSnapshot s;
  bool has_d = false;
  for (const auto& tag : event.tags) {
    if (tag.values.empty()) continue;
    const std::string& name = tag.values[0];
    std::string value = tag.values.size() >= 2 ? tag.values[1] : std::string();
    if (name == "d") {
      s.slug = std::move(value);
      has_d = true;
    } else if (name == "title") {
      s.title = std::move(value);
    } else if (name == "summary") {
      s.summary = std::move(value);
    } else if (name == "t") {
      // Topic tags accumulate in order, and empty ones are dropped.
      if (!value.empty()) s.tags.push_back(std::move(value));
    } else if (name == "published_at") {
      // An unreadable value leaves published_at unset, even if an earlier published_at tag was
      // readable.
      s.published_at = read_published_at(value);
    }
  }
  // The d tag must be present, but an empty d value still counts as present.
  if (!has_d) return fail(CliError::other("kind:30023 event is missing the required `d` tag"));
  s.id = event.id;
  s.author = event.pubkey;
  s.created_at = static_cast<std::uint64_t>(event.created_at);
  s.content = event.content;
  return s;
}

CliResult<NoteSnapshot> snapshot_from_event(const nostr::Event& event) { return NoteSnapshot::from_event(event); }

// The length check counts bytes. The first disallowed byte is reported through char_literal, so
// "My-note" reports 'M' and a multibyte "é" is shown whole.
CliResult<std::string> parse_slug(std::string_view text) {
  if (text.empty()) return fail(CliError::user("slug cannot be empty"));
  if (text.size() > MAX_SLUG_BYTES)
    return fail(CliError::user(fmt::format("slug too long ({} > {} chars)", text.size(), MAX_SLUG_BYTES)));
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!slug_char(text[i]))
      return fail(CliError::user(
          fmt::format("slug contains invalid character {}; allowed: a-z 0-9 - _ .", char_literal(text, i))));
  return std::string(text);
}

// Accepts either address form, then requires KIND_LONG_FORM and a non-empty identifier. For
// example, "1:<hex>:x" fails with "coordinate kind is 1, expected ...".
CliResult<Coordinate> parse_naddr(std::string_view text) {
  std::string why;
  auto coordinate = parse_coordinate(text, why);
  if (!coordinate) return fail(CliError::user(fmt::format("invalid naddr/coordinate: {}", why)));
  if (coordinate->kind != KIND_LONG_FORM)
    return fail(CliError::user(fmt::format("coordinate kind is {}, expected {}", coordinate->kind, KIND_LONG_FORM)));
  if (coordinate->identifier.empty())
    return fail(CliError::user("kind:30023 coordinate is missing its d-tag/slug"));
  return std::move(*coordinate);
}

Coordinate coord_for(const nostr::PublicKey& author, std::string slug) {
  return Coordinate{KIND_LONG_FORM, author, std::move(slug)};
}

// Title, summary and topics each come from the given option if present, otherwise from the
// existing snapshot. Title has no default, so a first publish needs --title. An engaged but empty
// topics vector clears the existing topics.
CliResult<TimedEvent> build_set_event(const std::optional<NoteSnapshot>& existing, const std::string& slug,
                                      const std::optional<std::string>& title,
                                      const std::optional<std::string>& summary,
                                      const std::optional<std::vector<std::string>>& topics,
                                      const std::string& content, std::uint64_t now) {
  std::string new_title;
  if (title)
    new_title = *title;
  else if (existing)
    new_title = existing->title;
  else
    return fail(CliError::user("--title is required on first publish (NIP-23)"));
  std::optional<std::string> new_summary = summary ? summary : existing ? existing->summary : std::nullopt;
  std::vector<std::string> new_topics = topics ? *topics : existing ? existing->tags : std::vector<std::string>{};
  // An existing published_at is kept so republishing does not move the date. For example, existing
  // 1000 with now 2000 yields a published_at tag of "1000" and created_at 2000; with no existing
  // value, both are 2000.
  std::uint64_t published_at = existing && existing->published_at ? *existing->published_at : now;

  TimedEvent out;
  out.event.kind = KIND_LONG_FORM;
  out.event.content = content;
  auto& tags = out.event.tags;
  // Four fixed slots are reserved (d, title, summary, published_at) plus one per topic.
  tags.reserve(new_topics.size() + 4);
  tags.push_back(nostr::Tag{"d", slug});
  tags.push_back(nostr::Tag{"title", new_title});
  if (new_summary) tags.push_back(nostr::Tag{"summary", *new_summary});
  for (const auto& t : new_topics) tags.push_back(nostr::Tag{"t", t});
  tags.push_back(nostr::Tag{"published_at", std::to_string(published_at)});
  // The creation time is carried next to the event in TimedEvent, not inside the unsigned event.
  out.created_at = static_cast<std::int64_t>(now);
  return out;
}

CliResult<nostr::UnsignedEvent> build_rm_event(const Coordinate& coordinate) {
  nostr::UnsignedEvent event;
  // The event is kind 5 with a single `a` tag holding the coordinate's text form. Its content is
  // left empty.
  event.kind = 5;
  event.tags.push_back(nostr::Tag{"a", coordinate.to_string()});
  return event;
}

void sort_snapshots_newest_first(std::vector<NoteSnapshot>& snapshots) {
  // As relays keep versions: the later creation time, then the smaller id;
  // never the order of the relay's answer.
  std::sort(snapshots.begin(), snapshots.end(), is_newer_version);
}

// The vector is taken by value, so sorting here leaves the caller's order intact. Each line shows
// the author hex, created_at and the title, or "(untitled)" when the title is empty.
std::string format_note_candidates(std::vector<NoteSnapshot> snapshots) {
  sort_snapshots_newest_first(snapshots);
  std::string out;
  for (const auto& s : snapshots)
    out += fmt::format("  {} {} {}\n", s.author.to_hex(), s.created_at, s.title.empty() ? "(untitled)" : s.title);
  return out;
}

// A failure building the JSON is passed through unchanged. A throw while dumping becomes
// CliError::other.
CliResult<void> print_snapshot_json(const NoteSnapshot& snapshot, std::ostream& out) {
  auto value = note_output(snapshot);
  if (!value) return fail(value.error());
  try {
    out << platform::dump_pretty(*value) << '\n';
  } catch (const std::exception& e) {
    return fail(CliError::other(fmt::format("failed to serialize note: {}", e.what())));
  }
  return {};
}

// If any snapshot fails to convert, the whole list is abandoned before anything is written.
CliResult<void> print_snapshot_list_json(const std::vector<NoteSnapshot>& snapshots, std::ostream& out) {
  ordered_json list = ordered_json::array();
  for (const auto& s : snapshots) {
    auto value = note_output(s);
    if (!value) return fail(value.error());
    list.push_back(std::move(*value));
  }
  try {
    out << platform::dump_pretty(list) << '\n';
  } catch (const std::exception& e) {
    return fail(CliError::other(fmt::format("failed to serialize notes: {}", e.what())));
  }
  return {};
}

std::uint64_t now_secs() {
  auto now = nostr::unix_now();
  // A clock reading before the epoch is clamped to 0 instead of wrapping to a huge unsigned value.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace tessary_pruv_cli::commands::notes
