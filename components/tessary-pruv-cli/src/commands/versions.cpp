/*
 * Shared helpers for commands that rewrite a replaceable event. fetch_current_version queries and
 * checks the stored versions and returns the newest. submit_replacement then signs the new event
 * with a created_at derived from that version and prints the relay's answer. read_events parses
 * query answers into events, and judge_replacement turns a write answer into success, rejection or
 * conflict.
 */
#include "tessary_pruv_cli/commands/versions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "nostr/event_json.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_core/engram.hpp"

namespace tessary_pruv_cli::commands {

using platform::json;

// A negative clock reading is clamped to 0. It is passed, together with the replaced version's
// created_at if there is one, to the engram rule that picks the timestamp.
std::int64_t replacement_created_at(std::optional<std::int64_t> replaced) {
  // The memory entries' rule, shared by every rewrite.
  auto now = nostr::unix_now();
  return tessary_pruv_core::engram::monotonic_created_at(now < 0 ? 0 : now, replaced);
}

std::int64_t replacement_created_at(const std::optional<nostr::Event>& replaced) {
  return replacement_created_at(replaced ? std::optional<std::int64_t>(replaced->created_at) : std::nullopt);
}

// The answer is parsed under MAX_ANSWER_BYTES. With BadEvents::Fail, an unreadable event fails the
// call, naming its index; otherwise such events are silently dropped.
CliResult<std::vector<nostr::Event>> read_events(std::string_view body, std::string_view what, BadEvents bad) {
  auto failure = [&](const std::string& why) { return fail(CliError::other(fmt::format("{}: {}", what, why))); };
  // Any answer the client accepted is read whole.
  auto parsed = platform::parse(body, platform::JsonLimits{MAX_ANSWER_BYTES});
  if (!parsed) return failure(parsed.error());
  if (!parsed->is_array())
    return failure(fmt::format("expected an array of events, found {}", parsed->type_name()));
  std::vector<nostr::Event> events;
  events.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto event = nostr::event_from_json((*parsed)[i]);
    if (event)
      events.push_back(std::move(*event));
    else if (bad == BadEvents::Fail)
      return failure(fmt::format("event {}: {}", i, event.error().message));
  }
  return events;
}

CliResult<std::optional<nostr::Event>> fetch_current_version(const TessaryPruvClient& client, const json& filter,
                                                             const VersionOf& expected, std::string_view what) {
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  auto events = read_events(*body, what, BadEvents::Fail);
  if (!events) return fail(events.error());
  auto failure = [&](const nostr::Event& e, const std::string& why) {
    return fail(CliError::other(fmt::format("{}: event {} {}", what, e.id_hex(), why)));
  };
  // Any event with the wrong kind, author or d tag fails the whole fetch instead of being skipped.
  // Among the rest, is_newer_version picks the winner. newest points into events and is copied out
  // before return.
  const nostr::Event* newest = nullptr;
  for (const auto& event : *events) {
    if (event.kind != expected.kind) return failure(event, fmt::format("is kind {}, not {}", event.kind, expected.kind));
    if (event.pubkey != expected.author)
      return failure(event, fmt::format("is by {}, not {}", event.pubkey.to_hex(), expected.author.to_hex()));
    if (expected.d) {
      auto d = std::find_if(event.tags.begin(), event.tags.end(), [](const nostr::Tag& t) { return t.name() == "d"; });
      std::string_view value = d != event.tags.end() && d->value() ? *d->value() : std::string_view();
      if (value != *expected.d) return failure(event, fmt::format("has d tag \"{}\", not \"{}\"", value, *expected.d));
    }
    if (newest == nullptr || is_newer_version(event, *newest)) newest = &event;
  }
  // An empty answer is a success carrying no stored version, not an error.
  if (newest == nullptr) return std::optional<nostr::Event>{};
  return std::optional<nostr::Event>(*newest);
}

CliResult<void> submit_replacement(const TessaryPruvClient& client, nostr::UnsignedEvent event,
                                   const std::optional<nostr::Event>& replaced, Io io) {
  auto signed_event = client.sign_event_at(std::move(event), replacement_created_at(replaced));
  if (!signed_event) return fail(signed_event.error());
  auto answer = client.submit_event(*signed_event);
  if (!answer) return fail(answer.error());
  io.out << normalize_write_response(*answer) << '\n';
  return {};
}

// Matches "duplicate" exactly or with a "duplicate:" prefix, so "duplicates" does not count.
bool is_duplicate_message(std::string_view message) {
  return message == "duplicate" || message.starts_with("duplicate:");
}

// Checks run in order: an unreadable answer fails, then a rejection. A duplicate answer is a
// conflict unless delivered_by_resend is set, in which case it counts as success.
CliResult<void> judge_replacement(std::string_view body, bool delivered_by_resend, std::string_view conflict_message) {
  auto answer = read_write_answer(body);
  if (!answer) return fail(answer.error());
  if (!answer->accepted) return fail(CliError::other(fmt::format("relay rejected event: {}", answer->message)));
  if (is_duplicate_message(answer->message) && !delivered_by_resend)
    return fail(CliError::conflict(std::string(conflict_message)));
  return {};
}

}  // namespace tessary_pruv_cli::commands
