// The `emoji` group. Each member keeps one own set (kind 30030 with a fixed
// `d` tag); the workspace palette is the union of all sets, computed on
// every read. Every change rewrites the whole own set.
#include "tessary_pruv_cli/commands/emoji.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <limits>
#include <map>
#include <ostream>
#include <set>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/commands/versions.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/profile.hpp"

namespace tessary_pruv_cli::commands::emoji {

namespace {

using platform::json;
using platform::ordered_json;
namespace builders = tessary_pruv_sdk::builders;
using builders::CustomEmoji;

// Filter for the caller's own set: one event of kind 30030, authored by the caller's key, with the
// fixed `d` value.
json own_set_filter(const TessaryPruvClient& client) {
  return {{"kinds", json::array({30030})},
          {"#d", json::array({std::string(builders::CUSTOM_EMOJI_SET_D)})},
          {"authors", json::array({client.keys().public_key().to_hex()})},
          {"limit", 1}};
}

// The same kind and `d` value as the own-set filter but with no author or limit, so every member's
// set comes back.
json palette_filter() {
  return {{"kinds", json::array({30030})}, {"#d", json::array({std::string(builders::CUSTOM_EMOJI_SET_D)})}};
}

// Formats an errno value as its strerror text followed by the number in parentheses, matching the
// fixed directory message in read_source.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Emits {"emojis":[{"shortcode":…,"url":…},…]} in the given order; ordered_json keeps shortcode
// before url in each entry.
std::string document(const std::vector<EmojiEntry>& entries) {
  ordered_json list = ordered_json::array();
  for (const auto& e : entries) list.push_back({{"shortcode", e.shortcode}, {"url", e.url}});
  ordered_json doc = ordered_json::object();
  doc["emojis"] = std::move(list);
  return platform::dump(doc);
}

// The caller's stored set as the relay holds it, or none.
CliResult<std::optional<nostr::Event>> fetch_own_set(const TessaryPruvClient& client) {
  const auto& me = client.keys().public_key();
  // The VersionOf triple (kind, author, `d`) names which stored event counts as the current
  // version of this set.
  return fetch_current_version(client, own_set_filter(client),
                               VersionOf{builders::KIND_CUSTOM_EMOJI_SET, me, std::string(builders::CUSTOM_EMOJI_SET_D)},
                               "failed to parse own emoji set");
}

// Requiring at least three values guarantees values[1] and values[2] exist for entries_of and
// shortcode_is.
bool is_emoji_tag(const nostr::Tag& tag) { return tag.values.size() >= 3 && tag.values[0] == "emoji"; }

// The entries of the own set, shortcodes as stored.
std::vector<EmojiEntry> entries_of(const std::vector<nostr::Tag>& tags) {
  std::vector<EmojiEntry> out;
  for (const auto& tag : tags)
    if (is_emoji_tag(tag)) out.push_back({tag.values[1], tag.values[2]});
  return out;
}
// No stored set gives an empty list.
std::vector<EmojiEntry> entries_of(const std::optional<nostr::Event>& set) {
  return set ? entries_of(set->tags) : std::vector<EmojiEntry>{};
}

CliResult<std::vector<EmojiEntry>> fetch_palette(const TessaryPruvClient& client) {
  auto body = client.query_multi({palette_filter()});
  if (!body) return fail(body.error());
  auto parsed = platform::parse(*body);
  // Unlike the channel reads, a body that is not a JSON array is an error here, with either the
  // parser message or "expected a JSON array".
  if (!parsed || !parsed->is_array())
    return fail(CliError::other(fmt::format("failed to parse emoji set query: {}",
                                            parsed ? std::string("expected a JSON array") : parsed.error())));
  // union_custom_emoji settles conflicts between members' sets and returns entries ordered by
  // shortcode.
  return union_custom_emoji(*parsed);
}

// The stored set edited in place: everything this client did not touch
// (other tags, the content, extra elements of `emoji` tags, shortcodes as
// another client wrote them) is kept. `drop` says which stored entries go;
// `added` (the user's own input, already normalized) is checked by the set
// builder and appended. The owner attestation is not copied: signing adds
// the current one.
CliResult<nostr::UnsignedEvent> edited_set(const std::optional<nostr::Event>& stored,
                                           const std::function<bool(const nostr::Tag&)>& drop,
                                           const std::vector<CustomEmoji>& added) {
  // The added entries are always run through the builder first, so they are checked even when a
  // stored set exists.
  auto built = builders::build_custom_emoji_set(added);
  if (!built) return fail(CliError::other(fmt::format("build_custom_emoji_set failed: {}", built.error().message())));
  if (!stored) return std::move(*built);
  nostr::UnsignedEvent event = std::move(*built);
  std::vector<nostr::Tag> tags;
  // Stored `auth` tags are left out, and drop is consulted only for emoji tags, so it may index
  // values[1] without a size check.
  for (const auto& tag : stored->tags)
    if (tag.name() != "auth" && !(is_emoji_tag(tag) && drop(tag))) tags.push_back(tag);
  // Only the built event's emoji tags are taken; every other tag of the result comes from the
  // stored set, and the added entries land after all kept tags.
  for (auto& tag : event.tags)
    if (is_emoji_tag(tag)) tags.push_back(std::move(tag));
  event.tags = std::move(tags);
  event.content = stored->content;
  return event;
}

CliResult<std::string> normalized_shortcode(const std::string& shortcode) {
  auto normalized = builders::normalize_custom_emoji_shortcode(shortcode);
  if (!normalized) return fail(CliError::other(fmt::format("invalid shortcode: {}", normalized.error().message())));
  return *normalized;
}

std::function<bool(const nostr::Tag&)> shortcode_is(const std::string& shortcode) {
  // Compares the stored shortcode byte for byte with the normalized input, so a stored variant
  // written in another form is not matched.
  return [shortcode](const nostr::Tag& tag) { return tag.values[1] == shortcode; };
}

CliResult<void> cmd_set(const TessaryPruvClient& client, const EmojiCmd::Set& cmd, Io io) {
  auto shortcode = normalized_shortcode(cmd.shortcode);
  if (!shortcode) return fail(shortcode.error());
  auto stored = fetch_own_set(client);
  if (!stored) return fail(stored.error());
  // Any stored entry with this shortcode is dropped and the new one appended. For example, stored
  // [party, wave] with wave set gives party, then the new wave at the end.
  auto event = edited_set(*stored, shortcode_is(*shortcode), {{*shortcode, cmd.url}});
  if (!event) return fail(event.error());
  return submit_replacement(client, std::move(*event), *stored, io);
}

CliResult<void> cmd_rm(const TessaryPruvClient& client, const EmojiCmd::Rm& cmd, Io io) {
  auto shortcode = normalized_shortcode(cmd.shortcode);
  if (!shortcode) return fail(shortcode.error());
  auto stored = fetch_own_set(client);
  if (!stored) return fail(stored.error());
  const auto held = entries_of(*stored);
  // Removing a shortcode the set does not hold prints an accepted reply and publishes nothing.
  if (std::none_of(held.begin(), held.end(), [&](const EmojiEntry& e) { return e.shortcode == *shortcode; })) {
    io.out << R"({"accepted":true,"message":"not present"})" << '\n';
    return {};
  }
  auto event = edited_set(*stored, shortcode_is(*shortcode), {});
  if (!event) return fail(event.error());
  return submit_replacement(client, std::move(*event), *stored, io);
}

CliResult<void> cmd_export(const TessaryPruvClient& client, const EmojiCmd::Export& cmd, Io io) {
  std::vector<EmojiEntry> entries;
  if (cmd.scope == EmojiScope::Own) {
    auto stored = fetch_own_set(client);
    if (!stored) return fail(stored.error());
    entries = entries_of(*stored);
    // The own set is sorted by shortcode, then url, so the output does not depend on stored tag
    // order; the palette already arrives ordered by shortcode.
    std::sort(entries.begin(), entries.end(), [](const EmojiEntry& a, const EmojiEntry& b) {
      return std::tie(a.shortcode, a.url) < std::tie(b.shortcode, b.url);
    });
  } else {
    auto palette = fetch_palette(client);
    if (!palette) return fail(palette.error());
    entries = std::move(*palette);
  }
  std::string text;
  // A serialization throw is turned into an error result instead of leaving the command.
  try {
    text = document(entries);
  } catch (const std::exception& e) {
    return fail(CliError::other(fmt::format("serialization failed: {}", e.what())));
  }
  return write_output(text, cmd.file, io);
}

CliResult<void> cmd_import(const TessaryPruvClient& client, const EmojiCmd::Import& cmd, Io io) {
  auto text = read_source(cmd.file, io);
  if (!text) return fail(text.error());
  // A strict parse is used for user input, and its failure is a user error rather than an internal
  // one.
  auto parsed = platform::parse_strict(*text);
  if (!parsed) return fail(CliError::user(fmt::format("invalid JSON: {}", parsed.error())));
  const json* list = nullptr;
  if (parsed->is_object())
    if (auto it = parsed->find("emojis"); it != parsed->end() && it->is_array()) list = &*it;
  if (list == nullptr) return fail(CliError::user("input must be a JSON object with an \"emojis\" array"));

  std::vector<CustomEmoji> imported;
  std::set<std::string> seen;
  // The first element without a string shortcode or url, or with a shortcode that fails
  // normalization, aborts the whole import with its index in the message.
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& element = (*list)[i];
    auto text_of = [&](const char* name) -> const json* {
      if (!element.is_object()) return nullptr;
      auto it = element.find(name);
      return it != element.end() && it->is_string() ? &*it : nullptr;
    };
    const json* shortcode = text_of("shortcode");
    if (shortcode == nullptr) return fail(CliError::user(fmt::format("emojis[{}]: missing \"shortcode\" field", i)));
    const json* url = text_of("url");
    if (url == nullptr) return fail(CliError::user(fmt::format("emojis[{}]: missing \"url\" field", i)));
    auto normalized = builders::normalize_custom_emoji_shortcode(shortcode->get_ref<const std::string&>());
    if (!normalized)
      return fail(CliError::user(fmt::format("emojis[{}]: invalid shortcode: {}", i, normalized.error().message())));
    // Duplicates are detected after normalization, so two inputs that normalize to the same
    // shortcode keep only the first one's url.
    if (!seen.insert(*normalized).second) continue;  // the first occurrence wins
    imported.push_back({std::move(*normalized), url->get<std::string>()});
  }

  // With --replace every stored entry goes (the rest of the set stays); a
  // merge keeps them all and adds only shortcodes the set does not hold
  // yet, so it never changes one.
  auto own = fetch_own_set(client);
  if (!own) return fail(own.error());
  const std::optional<nostr::Event> stored = std::move(*own);
  std::vector<CustomEmoji> added;
  if (cmd.replace) {
    added = std::move(imported);
  } else {
    std::set<std::string> existing;
    for (const auto& e : entries_of(stored)) existing.insert(e.shortcode);
    for (auto& e : imported)
      if (!existing.count(e.shortcode)) added.push_back(std::move(e));
  }
  // The drop predicate ignores the tag: with --replace every stored emoji tag goes, otherwise none
  // do.
  auto event = edited_set(stored, [&](const nostr::Tag&) { return cmd.replace; }, added);
  if (!event) return fail(event.error());
  if (cmd.dry_run) {
    // A dry run shows the emoji entries of the would-be event, stored ones first, and writes its
    // note to io.err so io.out stays valid JSON.
    io.out << document(entries_of(event->tags)) << '\n';
    io.err << "(dry run — not published)\n";
    return {};
  }
  return submit_replacement(client, std::move(*event), stored, io);
}

}  // namespace

std::vector<EmojiEntry> emoji_tags_of(const nlohmann::json& event) {
  std::vector<EmojiEntry> out;
  if (!event.is_object()) return out;
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return out;
  for (const auto& tag : *tags)
    if (tag.is_array() && tag.size() >= 3 && tag[0] == "emoji" && tag[1].is_string() && tag[2].is_string())
      out.push_back({tag[1].get<std::string>(), tag[2].get<std::string>()});
  return out;
}

std::vector<EmojiEntry> union_custom_emoji(const nlohmann::json& events) {
  struct Kept {
    std::string url;
    std::int64_t created_at;
  };
  std::map<std::string, Kept> kept;  // ordered by shortcode bytes
  if (!events.is_array()) return {};
  for (const auto& event : events) {
    // Events without a usable created_at count as time 0; unsigned values above the int64 range
    // also fall back to 0, while negative integers are kept as they are.
    std::int64_t created_at = 0;
    if (event.is_object()) {
      auto it = event.find("created_at");
      if (it != event.end()) {
        if (it->is_number_unsigned()) {
          auto v = it->get<std::uint64_t>();
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            created_at = static_cast<std::int64_t>(v);
        } else if (it->is_number_integer()) {
          created_at = it->get<std::int64_t>();
        }
      }
    }
    for (auto& entry : emoji_tags_of(event)) {
      auto found = kept.find(entry.shortcode);
      if (found == kept.end()) {
        kept.emplace(std::move(entry.shortcode), Kept{std::move(entry.url), created_at});
        continue;
      }
      Kept& k = found->second;
      // The newer set wins; on equal created_at the byte-wise smaller url wins, so the result does
      // not depend on event order. For example, "a" with "x" at 100 and then "a" with "b" at 100
      // keeps "b".
      if (created_at > k.created_at || (created_at == k.created_at && entry.url < k.url))
        k = Kept{std::move(entry.url), created_at};
    }
  }
  std::vector<EmojiEntry> out;
  out.reserve(kept.size());
  for (auto& [shortcode, k] : kept) out.push_back({shortcode, std::move(k.url)});
  return out;
}

CliResult<std::string> read_source(const std::optional<std::string>& path, Io io) {
  if (path) {
    auto failure = [&](const std::string& why) {
      return fail(CliError::other(fmt::format("failed to read file '{}': {}", *path, why)));
    };
    std::error_code ec;
    // A directory is reported with a fixed message before opening, because opening a directory as
    // a stream gives no useful errno.
    if (std::filesystem::is_directory(*path, ec)) return failure("Is a directory (os error 21)");
    std::ifstream file(*path, std::ios::binary);
    if (!file) return failure(os_error(errno));
    std::string text;
    char buffer[65536];
    // One byte past the limit tells an over-long file from one at the limit.
    while (text.size() <= MAX_IMPORT_BYTES) {
      file.read(buffer, sizeof buffer);
      auto got = file.gcount();
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
      // A short read sets eof or fail, which ends the loop; a chunk may carry the text past the
      // limit, which only matters for the size check below.
      if (!file) break;
    }
    // Only a hard stream error fails here; the eof and fail bits from reaching the end of the file
    // are normal.
    if (file.bad()) return failure(os_error(errno));
    if (text.size() > MAX_IMPORT_BYTES)
      return failure(fmt::format("file exceeds the {}-byte import limit", MAX_IMPORT_BYTES));
    if (!validate::is_valid_utf8(text)) return failure("stream did not contain valid UTF-8");
    return text;
  }
  std::string text;
  char buffer[65536];
  // Stdin is read up to exactly MAX_IMPORT_BYTES and no further, so unlike the file path no size
  // error is raised and any later input stays unread.
  while (text.size() < MAX_IMPORT_BYTES) {
    std::size_t want = std::min(sizeof buffer, MAX_IMPORT_BYTES - text.size());
    io.in.read(buffer, static_cast<std::streamsize>(want));
    auto got = io.in.gcount();
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (io.in.bad()) return fail(CliError::other("stdin read failed: input stream error"));
  if (!validate::is_valid_utf8(text)) return fail(CliError::other("stdin read failed: stream did not contain valid UTF-8"));
  // Empty input is checked last, so a stream error or invalid UTF-8 is reported ahead of it.
  if (text.empty()) return fail(CliError::user("no input: provide --file or pipe JSON to stdin"));
  return text;
}

CliResult<void> write_output(const std::string& text, const std::optional<std::string>& path, Io io) {
  if (!path) {
    // Standard output gets a trailing newline, while a file receives the text exactly.
    io.out << text << '\n';
    return {};
  }
  // An existing file is truncated and overwritten.
  std::ofstream file(*path, std::ios::binary | std::ios::trunc);
  if (!file) return fail(CliError::other(fmt::format("failed to write file '{}': {}", *path, os_error(errno))));
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so this check also catches write errors that show up only at flush
  // time.
  file.close();
  if (!file) return fail(CliError::other(fmt::format("failed to write file '{}': {}", *path, os_error(errno))));
  return {};
}

CliResult<void> dispatch(EmojiCmd cmd, const TessaryPruvClient& client, Io io) {
  using E = EmojiCmd;
  return std::visit(
      [&](auto& c) -> CliResult<void> {
        using T = std::decay_t<decltype(c)>;
        // The List alternative is handled inline; each other alternative hits exactly one of the
        // constexpr branches below, so every instantiation returns a value.
        if constexpr (std::is_same_v<T, E::List>) {
          auto palette = fetch_palette(client);
          if (!palette) return fail(palette.error());
          io.out << document(*palette) << '\n';
          return {};
        }
        if constexpr (std::is_same_v<T, E::Set>) return cmd_set(client, c, io);
        if constexpr (std::is_same_v<T, E::Rm>) return cmd_rm(client, c, io);
        if constexpr (std::is_same_v<T, E::Export>) return cmd_export(client, c, io);
        if constexpr (std::is_same_v<T, E::Import>) return cmd_import(client, c, io);
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::emoji
