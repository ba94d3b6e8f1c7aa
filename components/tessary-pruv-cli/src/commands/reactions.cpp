/*
 * Implements the reactions commands, with `dispatch` picking add, remove or get from the parsed
 * command. Add checks the 64-hex event id, decodes it and submits a plain or custom-emoji reaction
 * through the shared publishing path. Remove asks the relay for the caller's own reactions on the
 * event, takes the first whose content equals the emoji and publishes a removal of that reaction's
 * id. Get asks for every reaction on the event and prints the reactor keys grouped by emoji as one
 * JSON object.
 */
#include "tessary_pruv_cli/commands/reactions.hpp"

#include <map>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "nostr/hex.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/message.hpp"
#include "tessary_pruv_sdk/profile.hpp"

namespace tessary_pruv_cli::commands::reactions {

using platform::json;
namespace builders = tessary_pruv_sdk::builders;

namespace {

// Merges several lambdas into one callable, so `std::visit` picks the lambda whose parameter
// matches the active alternative.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// An empty reaction means the plain like.
constexpr std::string_view kDefaultEmoji = "+";

// Decodes into the fixed-size id; on a decode failure the decoder's message is written to
// `*error`, which must point to a string, and no id is returned.
std::optional<nostr::EventId> event_id_from_hex(std::string_view hex, std::string* error) {
  nostr::EventId id{};
  auto decoded = nostr::from_hex_into(hex, id);
  if (!decoded) {
    *error = decoded.error().message;
    return std::nullopt;
  }
  return id;
}

// The returned pointer points into `event` and stays valid only while that JSON lives; it is null
// when `event` is not an object, lacks the key, or holds a non-string there.
const std::string* string_member(const json& event, const char* key) {
  if (!event.is_object()) return nullptr;
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

CliResult<void> cmd_add_reaction(const TessaryPruvClient& client, std::string_view event, std::string_view emoji,
                                 const std::optional<std::string>& emoji_url, Io io) {
  auto hex = validate::validate_hex64(event);
  if (!hex) return fail(hex.error());
  std::string error;
  // The text already passed the 64-hex check, so a failure here can only come from decoding.
  auto id = event_id_from_hex(*hex, &error);
  if (!id) return fail(CliError::user(fmt::format("invalid event ID: {}", error)));
  if (emoji_url) {
    return submit_built(client, builders::build_custom_emoji_reaction(*id, emoji, *emoji_url),
                        "build_custom_emoji_reaction", io);
  }
  return submit_built(client, builders::build_reaction(*id, emoji), "build_reaction", io);
}

CliResult<void> cmd_remove_reaction(const TessaryPruvClient& client, std::string_view event,
                                    std::string_view emoji, Io io) {
  auto hex = validate::validate_hex64(event);
  if (!hex) return fail(hex.error());
  // Only reactions that tag the event, are signed by the caller's own key and have the reaction
  // kind, so other users' reactions are never candidates.
  json filter = {{"#e", json::array({*hex})},
                 {"authors", json::array({client.keys().public_key().to_hex()})},
                 {"kinds", json::array({builders::KIND_REACTION})}};
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  auto parsed = platform::parse(*body);
  if (!parsed) return fail(CliError::other(fmt::format("failed to parse reactions query: {}", parsed.error())));
  if (!parsed->is_array()) return fail(CliError::other("reactions query response is not an array"));

  const std::string* reaction_id = nullptr;
  // The first match in response order wins; if the caller reacted twice with the same emoji, only
  // that one is removed.
  for (const auto& reaction : *parsed) {
    const std::string* content = string_member(reaction, "content");
    // Matching is exact byte comparison against the given emoji, without the empty-to-"+"
    // substitution that get applies.
    if (content && *content == emoji) {
      // A matching reaction without a string id leaves the pointer null; the loop has already
      // stopped, so this ends in the not-found error.
      reaction_id = string_member(reaction, "id");
      break;
    }
  }
  if (!reaction_id)
    return fail(CliError::other(
        fmt::format("no reaction with emoji '{}' found for your pubkey on event {}", emoji, event)));
  std::string error;
  // The id string points into `parsed`, which is still alive here.
  auto id = event_id_from_hex(*reaction_id, &error);
  if (!id) return fail(CliError::other(fmt::format("invalid reaction event ID: {}", error)));
  return submit_built(client, builders::build_remove_reaction(*id), "build_remove_reaction", io);
}

CliResult<void> cmd_get_reactions(const TessaryPruvClient& client, std::string_view event, Io io) {
  auto hex = validate::validate_hex64(event);
  if (!hex) return fail(hex.error());
  json filter = {{"#e", json::array({*hex})}, {"kinds", json::array({builders::KIND_REACTION})}};
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());

  // std::map orders its keys bytewise, which is the order printed.
  std::map<std::string, std::vector<std::string>> by_emoji;
  // A body that does not parse or is not an array is not an error here; it just prints an empty
  // reactions list.
  if (auto parsed = platform::parse(*body); parsed && parsed->is_array())
    for (const auto& reaction : *parsed) {
      const std::string* content = string_member(reaction, "content");
      const std::string* pubkey = string_member(reaction, "pubkey");
      // Missing or empty content counts as "+", so an empty-content reaction and a "+" reaction
      // fall into the same group.
      std::string key = content && !content->empty() ? *content : std::string(kDefaultEmoji);
      // A reaction without a string pubkey still counts, as an empty string in the list.
      by_emoji[key].push_back(pubkey ? *pubkey : std::string());
    }
  json entries = json::array();
  for (auto& [emoji, pubkeys] : by_emoji)
    entries.push_back(json{{"count", pubkeys.size()}, {"emoji", emoji}, {"pubkeys", pubkeys}});
  io.out << platform::dump(json{{"reactions", std::move(entries)}}) << '\n';
  return {};
}

// The command is taken by value so the lambdas can bind its alternatives by non-const reference.
CliResult<void> dispatch(ReactionsCmd cmd, const TessaryPruvClient& client, Io io) {
  return std::visit(
      overloaded{
          [&](ReactionsCmd::Add& c) { return cmd_add_reaction(client, c.event, c.emoji, c.emoji_url, io); },
          [&](ReactionsCmd::Remove& c) { return cmd_remove_reaction(client, c.event, c.emoji, io); },
          [&](ReactionsCmd::Get& c) { return cmd_get_reactions(client, c.event, io); },
      },
      cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::reactions
