// The read commands of the messages group: a channel's recent messages, a
// thread, and full-text search (optionally by author key, npub or name).
// Each sends one query, orders what comes back and prints it.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ostream>

#include <fmt/format.h>

#include "nostr/keys.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/messages.hpp"
#include "tessary_pruv_cli/commands/messages_internal.hpp"
#include "tessary_pruv_cli/validate.hpp"

namespace tessary_pruv_cli::commands::messages {

using platform::json;

namespace {

// When no --limit is given the default is used; a given limit is clamped to the maximum. A given 0
// stays 0.
constexpr std::uint32_t GET_DEFAULT_LIMIT = 50;
constexpr std::uint32_t GET_MAX_LIMIT = 200;
constexpr std::uint32_t THREAD_DEFAULT_LIMIT = 100;
constexpr std::uint32_t THREAD_MAX_LIMIT = 500;
constexpr std::uint32_t SEARCH_DEFAULT_LIMIT = 20;
constexpr std::uint32_t SEARCH_MAX_LIMIT = 100;
// Profiles asked for when an author is given by name.
constexpr std::uint32_t PROFILE_SEARCH_LIMIT = 100;
// Matches named in the ambiguity error.
constexpr std::size_t AMBIGUOUS_SHOWN = 5;

// These are sent as the filter's kinds. For get, --kinds replaces GET_KINDS only when at least one
// piece of it parses.
const json GET_KINDS = json::array({9, 40002, 40008, 45001, 45003});
const json THREAD_KINDS = json::array({9, 40002, 40003, 40008, 45003});
const json SEARCH_KINDS = json::array({9, 40002, 45001, 45003});

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

// Trims both ends; empty input or input that is all whitespace gives an empty view. Example: " 9 "
// gives "9".
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(WHITESPACE);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(WHITESPACE) - b + 1);
}

// Example: given 500 with cap 200 gives 200; nothing given gives the fallback.
std::uint32_t capped(std::optional<std::uint32_t> given, std::uint32_t fallback, std::uint32_t cap) {
  return given ? std::min(*given, cap) : fallback;
}

// "--kinds": comma-separated unsigned decimals (optional '+'); pieces that
// do not read are skipped.
json parse_kinds(std::string_view text) {
  json kinds = json::array();
  for (;;) {
    auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t value = 0;
    // After one '+' is removed, a second sign rejects the piece, so "++9" and "-9" are skipped.
    // from_chars must use up the whole piece, so "9x" is skipped, and so is a value too large for
    // uint64. Example: "9, +40002,,x" gives [9,40002].
    if (!piece.empty() && piece.front() != '+' && piece.front() != '-') {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (ec == std::errc() && end == piece.data() + piece.size()) kinds.push_back(value);
    }
    // A trailing comma or an empty middle piece only adds an empty piece, which is skipped.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return kinds;
}

// Only an unsigned integer counts. An event with any other created_at reads as 0 and so sorts as
// the oldest.
std::uint64_t created_at(const json& event) {
  if (!event.is_object()) return 0;
  auto it = event.find("created_at");
  return it != event.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// A body that does not parse, or is not an array, gives no events. It then prints as an empty list
// instead of an error.
std::vector<json> events_of(std::string_view body) {
  auto parsed = platform::parse(body);
  if (!parsed || !parsed->is_array()) return {};
  return std::vector<json>(parsed->begin(), parsed->end());
}

// Queries, orders (oldest first unless told otherwise) and prints.
CliResult<void> query_and_print(const TessaryPruvClient& client, const std::vector<json>& filters,
                                OutputFormat format, Io io, bool oldest_first = true, bool keep_order = false) {
  // A failed query is returned unchanged. stable_sort keeps the relay's order among events with
  // equal timestamps.
  auto body = client.query_multi(filters);
  if (!body) return fail(body.error());
  auto events = events_of(*body);
  if (!keep_order)
    std::stable_sort(events.begin(), events.end(), [&](const json& a, const json& b) {
      return oldest_first ? created_at(a) < created_at(b) : created_at(a) > created_at(b);
    });
  io.out << format_events(normalize_events(events), format) << '\n';
  return {};
}

// The author filter's key for a hex key, an npub or a profile name.
CliResult<std::string> resolve_author(const TessaryPruvClient& client, std::string_view typed) {
  // The order of the checks matters. A hex key is tried first, then anything starting with
  // "npub1". An npub that fails to decode is an error and is never looked up as a name.
  const std::string_view author = trim(typed);
  if (auto hex = validate::validate_hex64(author)) return *hex;
  if (author.starts_with("npub1")) {
    auto key = nostr::PublicKey::from_npub(author);
    if (!key) return fail(CliError::user(fmt::format("invalid npub: {}", author)));
    return key->to_hex();
  }
  // The relay's search only narrows the candidates; match_profiles_by_name then keeps only exact
  // matches, case-folded.
  auto body = client.query_multi(
      {json{{"kinds", json::array({0})}, {"limit", PROFILE_SEARCH_LIMIT}, {"search", std::string(author)}}});
  if (!body) return fail(body.error());
  auto matches = match_profiles_by_name(events_of(*body), author);
  if (matches.empty())
    return fail(CliError::user(
        fmt::format("no user found with name '{}' — pass a hex pubkey or npub instead", author)));
  // Matches are distinct (pubkey, label) pairs, so one user whose profile versions carry different
  // labels is reported as ambiguous.
  if (matches.size() == 1) return matches.front().first;
  std::string list;
  // Example: with 7 matches, the first five are listed, then ", … and 2 more".
  for (std::size_t i = 0; i < matches.size() && i < AMBIGUOUS_SHOWN; ++i) {
    if (i) list += ", ";
    list += fmt::format("{} ({})", matches[i].second, matches[i].first);
  }
  if (matches.size() > AMBIGUOUS_SHOWN) list += fmt::format(", … and {} more", matches.size() - AMBIGUOUS_SHOWN);
  return fail(CliError::user(fmt::format("name '{}' is ambiguous — matches: {}. Pass a pubkey instead", author, list)));
}

}  // namespace

CliResult<void> cmd_get(const TessaryPruvClient& client, const MessagesCmd::Get& params, OutputFormat format,
                        Io io) {
  // The channel must be a UUID; it goes into the "#h" filter.
  auto channel = validate::validate_uuid(params.channel);
  if (!channel) return fail(channel.error());
  json filter = {{"#h", json::array({*channel})},
                 {"kinds", GET_KINDS},
                 {"limit", capped(params.limit, GET_DEFAULT_LIMIT, GET_MAX_LIMIT)}};
  if (params.kinds)
    if (auto kinds = parse_kinds(*params.kinds); !kinds.empty()) filter["kinds"] = std::move(kinds);
  // before and since pass through unchecked as until and since.
  if (params.before) filter["until"] = *params.before;
  if (params.since) filter["since"] = *params.since;
  return query_and_print(client, {filter}, format, io);
}

CliResult<void> cmd_thread(const TessaryPruvClient& client, const MessagesCmd::Thread& params,
                           OutputFormat format, Io io) {
  auto channel = validate::validate_uuid(params.channel);
  if (!channel) return fail(channel.error());
  auto event = validate::validate_hex64(params.event);
  if (!event) return fail(event.error());
  // Two filters go in one query: replies in the channel that reference the event through "#e", and
  // the event itself by id. The id filter does not check the channel. Both results are merged and
  // sorted oldest first.
  json replies = {{"#e", json::array({*event})},
                  {"#h", json::array({*channel})},
                  {"kinds", THREAD_KINDS},
                  {"limit", capped(params.limit, THREAD_DEFAULT_LIMIT, THREAD_MAX_LIMIT)}};
  // depth_limit is sent as given, as an extra filter member.
  if (params.depth_limit) replies["depth_limit"] = *params.depth_limit;
  json root = {{"ids", json::array({*event})}, {"limit", 1}};
  return query_and_print(client, {replies, root}, format, io);
}

CliResult<void> cmd_search(const TessaryPruvClient& client, const MessagesCmd::Search& params,
                           OutputFormat format, Io io) {
  const std::uint32_t limit = capped(params.limit, SEARCH_DEFAULT_LIMIT, SEARCH_MAX_LIMIT);
  // When --author is a name, resolving it queries the relay before the search itself is sent.
  if (!params.query && !params.author)
    return fail(CliError::user("at least one of --query or --author is required"));
  json filter = {{"kinds", SEARCH_KINDS}, {"limit", limit}};
  if (params.query) filter["search"] = *params.query;
  if (params.author) {
    auto key = resolve_author(client, *params.author);
    if (!key) return fail(key.error());
    filter["authors"] = json::array({*key});
  }
  if (params.since) filter["since"] = *params.since;
  // A text search keeps the relay's ranking; an author listing is newest first.
  return query_and_print(client, {filter}, format, io, /*oldest_first=*/false,
                         /*keep_order=*/params.query.has_value());
}

}  // namespace tessary_pruv_cli::commands::messages
