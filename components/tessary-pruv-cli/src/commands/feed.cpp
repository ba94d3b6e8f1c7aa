/*
 * Builds the `feed get` query and prints its answer. cmd_get_feed turns the options into a single
 * relay filter tagged with the client's own public key under "#p". That filter carries a limit (20
 * by default, capped at 50), an optional since, and an optional comma list of feed types checked
 * against four known names. It sends the filter through query_multi and keeps the answer's
 * elements only when the body parses as a JSON array. The events are ordered newest first and
 * printed either as normalized JSON or in the compact form the message commands share. dispatch
 * unpacks the Get variant and forwards its fields.
 */
#include "tessary_pruv_cli/commands/feed.hpp"

#include <algorithm>
#include <array>
#include <ostream>

#include "nostr/util.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/messages.hpp"

namespace tessary_pruv_cli::commands::feed {
namespace {

// A request without --limit asks for 20 events.
constexpr std::uint32_t kDefaultLimit = 20;
// A larger --limit is cut down, so --limit 80 asks for 50.
constexpr std::uint32_t kMaxLimit = 50;
// The only names a --types list may hold; the error text in cmd_get_feed spells them out again, so
// both must change together.
constexpr std::array<std::string_view, 4> kFeedTypes = {"mentions", "needs_action", "activity",
                                                        "agent_activity"};

// Returns the view without leading and trailing ASCII whitespace, so " activity " becomes
// "activity" and "  " becomes empty.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Sort key from created_at. A missing field, a negative number or a non-integer gives 0, so such
// events sort after every dated one.
std::int64_t sort_time(const platform::json& event) {
  const auto it = event.find("created_at");
  if (it == event.end()) return 0;
  // An unsigned value above INT64_MAX is clamped to INT64_MAX instead of wrapping negative.
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(
      it->get<std::uint64_t>(), static_cast<std::uint64_t>(INT64_MAX)));
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return 0;
}

}  // namespace

// The feed prints its compact form as the message reads do.
std::string compact_events(std::string_view normalized) {
  return messages::format_events(normalized, OutputFormat::Compact);
}

CliResult<void> cmd_get_feed(const TessaryPruvClient& client, OutputFormat format,
                             std::optional<std::int64_t> since, std::optional<std::uint32_t> limit,
                             std::optional<std::string> types, Io io) {
  platform::json filter = platform::json::object();
  filter["#p"] = platform::json::array({client.keys().public_key().to_hex()});
  // With no --limit the value is 20; --limit 80 becomes 50, while --limit 0 passes through as 0.
  filter["limit"] = limit ? std::min(*limit, kMaxLimit) : kDefaultLimit;
  if (since) filter["since"] = *since;
  if (types) {
    platform::json wanted = platform::json::array();
    std::string_view rest = *types;
    // Splits on commas. Each piece must be a known type, including the empty pieces from "a,,b" or
    // a trailing comma, and the first bad piece fails the command before any query is sent.
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = trim(rest.substr(0, comma));
      if (std::find(kFeedTypes.begin(), kFeedTypes.end(), piece) == kFeedTypes.end())
        return fail(CliError::user("invalid feed type " + nostr::quoted(piece) +
                                   " — must be one of: mentions, needs_action, activity, agent_activity"));
      wanted.push_back(std::string(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    filter["feed_types"] = std::move(wanted);
  }

  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  std::vector<platform::json> events;
  // A body that does not parse, or parses to something other than an array, counts as no events
  // rather than an error, and the empty result is still printed.
  if (auto parsed = platform::parse(*body); parsed && parsed->is_array())
    events.assign(parsed->begin(), parsed->end());
  // stable_sort keeps the relay's order among events with equal times, including all those whose
  // time counts as 0.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return sort_time(a) > sort_time(b);
  });
  std::string normalized = normalize_events(events);
  // Json prints the normalized text as is; every other format goes through the compact formatter.
  io.out << (format == OutputFormat::Json ? normalized : compact_events(normalized)) << '\n';
  return {};
}

CliResult<void> dispatch(FeedCmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io) {
  // This dispatcher handles only the Get alternative; std::get throws bad_variant_access for any
  // other.
  auto& get = std::get<FeedCmd::Get>(cmd.cmd);
  return cmd_get_feed(client, format, get.since, get.limit, std::move(get.types), io);
}

}  // namespace tessary_pruv_cli::commands::feed
