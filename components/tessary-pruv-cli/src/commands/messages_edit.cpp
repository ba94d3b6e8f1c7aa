// Edit, delete and vote: each acts on a message named only by its id, so
// the message is read back first to learn its channel (its first `h` tag).
#include <fmt/format.h>

#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/messages.hpp"
#include "tessary_pruv_cli/commands/messages_internal.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/message.hpp"

namespace tessary_pruv_cli::commands::messages {

using platform::json;
namespace b = tessary_pruv_sdk::builders;

namespace {

// The channel and target of an existing message.
struct Target {
  // Parsed from the message's first `h` tag whose value is text.
  tessary_pruv_sdk::Uuid channel;
  // Parsed from the hex id given on the command line, not from the relay's answer.
  nostr::EventId id;
};

// Looks up the channel on the relay first, then parses the channel and the id; any step's error is
// returned as it is.
CliResult<Target> resolve_target(const TessaryPruvClient& client, std::string_view event_hex) {
  auto channel_text = resolve_channel_id(client, event_hex);
  if (!channel_text) return fail(channel_text.error());
  auto channel = validate::read_uuid(*channel_text);
  if (!channel) return fail(channel.error());
  auto id = validate::parse_event_id(event_hex);
  if (!id) return fail(id.error());
  return Target{*channel, *id};
}

}  // namespace

// Queries by id with no limit and reads only the first event returned. Tags are scanned in order,
// and the first `h` tag with a text value decides: if that value is not a valid UUID the lookup
// fails, without trying any later `h` tags.
CliResult<std::string> resolve_channel_id(const TessaryPruvClient& client, std::string_view event_id) {
  auto body = client.query_multi({json{{"ids", json::array({std::string(event_id)})}}});
  if (!body) return fail(body.error());
  auto parsed = platform::parse(*body);
  if (!parsed) return fail(CliError::other(fmt::format("failed to parse query response: {}", parsed.error())));
  if (!parsed->is_array()) return fail(CliError::other("query response is not an array"));
  if (parsed->empty()) return fail(CliError::other(fmt::format("event {} not found", event_id)));
  const json& event = parsed->front();
  auto tags = event.is_object() ? event.find("tags") : event.end();
  if (!event.is_object() || tags == event.end() || !tags->is_array())
    return fail(CliError::other("event missing 'tags' field"));
  for (const auto& t : *tags) {
    if (!t.is_array() || t.size() < 2 || !t[0].is_string() || t[0].get_ref<const std::string&>() != "h" ||
        !t[1].is_string())
      continue;
    const auto& value = t[1].get_ref<const std::string&>();
    auto uuid = validate::parse_uuid(value);
    if (!uuid) return fail(CliError::other(fmt::format("event h-tag is not a valid UUID: {}", value)));
    return *uuid;
  }
  return fail(CliError::other(fmt::format("event {} has no h-tag — cannot determine channel", event_id)));
}

// The id format and the content size are checked before the relay is asked for the message's
// channel.
CliResult<void> cmd_edit(const TessaryPruvClient& client, const MessagesCmd::Edit& params, Io io) {
  auto event = validate::validate_hex64(params.event);
  if (!event) return fail(event.error());
  if (auto ok = validate::validate_content_size(params.content); !ok) return fail(ok.error());
  auto target = resolve_target(client, *event);
  if (!target) return fail(target.error());
  return submit_built(client, b::build_edit(target->channel, target->id, params.content), "build_edit", io);
}

CliResult<void> cmd_delete(const TessaryPruvClient& client, const MessagesCmd::Delete& params, Io io) {
  auto event = validate::validate_hex64(params.event);
  if (!event) return fail(event.error());
  auto target = resolve_target(client, *event);
  if (!target) return fail(target.error());
  b::DeleteOptions options;
  // Without an action id, the options keep their default action_id.
  if (params.action_id) {
    // The parser hands over a canonical UUID; anything else is a parser fault.
    auto action = tessary_pruv_sdk::Uuid::parse(*params.action_id);
    if (!action) return fail(CliError::user(fmt::format("invalid UUID: {}", *params.action_id)));
    options.action_id = *action;
  }
  // The reason code and public reason are passed through as given, whether or not they are set.
  options.reason_code = params.reason_code;
  options.public_reason = params.public_reason;
  return submit_built(client, b::build_delete_message_with_options(target->channel, target->id, options),
                           "build_delete_message", io);
}

CliResult<void> cmd_vote(const TessaryPruvClient& client, const MessagesCmd::Vote& params, Io io) {
  auto event = validate::validate_hex64(params.event);
  if (!event) return fail(event.error());
  // Only the exact lowercase words "up" and "down" are accepted, and this check runs before any
  // relay query.
  b::VoteDirection direction;
  if (params.direction == "up") direction = b::VoteDirection::Up;
  else if (params.direction == "down") direction = b::VoteDirection::Down;
  else
    return fail(CliError::user(fmt::format("--direction must be 'up' or 'down' (got: {})", params.direction)));
  auto target = resolve_target(client, *event);
  if (!target) return fail(target.error());
  return submit_built(client, b::build_vote(target->channel, target->id, direction), "build_vote", io);
}

}  // namespace tessary_pruv_cli::commands::messages
