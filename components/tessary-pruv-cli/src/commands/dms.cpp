/*
 * Implements the `dms` command group, which lists, opens, extends and hides direct-message
 * conversations. Listing queries kind 41001 events that tag the caller's own key and reduces each
 * to its time, `d` id and `p` participants. Opening builds the event by hand, with one `p` tag per
 * recipient and a fresh `d` id, signs and submits it, and prefers the id the relay reports back.
 * Adding a member goes through the SDK builder, and hiding builds an event with an `h` tag; both
 * finish in submit_and_print. dispatch visits the DmsCmd variant and picks the matching handler.
 */
#include "tessary_pruv_cli/commands/dms.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "nostr/util.hpp"
#include "platform/json.hpp"
#include "tessary_pruv_cli/commands/publish.hpp"
#include "tessary_pruv_cli/validate.hpp"
#include "tessary_pruv_sdk/channel.hpp"

namespace tessary_pruv_cli::commands::dms {

using platform::json;
namespace builders = tessary_pruv_sdk::builders;

namespace {

constexpr std::uint16_t KIND_DM_LISTING = 41001;

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// Wraps builders::tag so a rejected tag becomes a CliError carrying the SDK's message behind a
// "tag error:" prefix.
CliResult<nostr::Tag> make_tag(std::vector<std::string> texts) {
  auto tag = builders::tag(std::move(texts));
  if (!tag) return fail(CliError::other(fmt::format("tag error: {}", tag.error().message())));
  return *tag;
}

json listing_entry(const json& event) {
  json entry = json::object();
  // created_at stays 0 unless it is a non-negative integer, the same rule extract_channel_metadata
  // uses.
  json created_at = 0;
  json participants = json::array();
  if (event.is_object()) {
    if (auto it = event.find("created_at");
        it != event.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
      created_at = *it;
    if (auto tags = event.find("tags"); tags != event.end() && tags->is_array())
      for (const auto& tag : *tags)
        if (tag.is_array() && tag.size() >= 2 && tag[0] == "p" && tag[1].is_string()) participants.push_back(tag[1]);
  }
  entry["created_at"] = std::move(created_at);
  entry["dm_id"] = extract_d_tag(event);
  entry["participants"] = std::move(participants);
  return entry;
}

}  // namespace

CliResult<void> cmd_list_dms(const TessaryPruvClient& client, std::optional<std::uint32_t> limit, Io io) {
  const std::string me = client.keys().public_key().to_hex();
  json filter = {{"#p", json::array({me})},
                 {"kinds", json::array({KIND_DM_LISTING})},
                 {"limit", limit ? std::min(*limit, MAX_LIST_LIMIT) : DEFAULT_LIST_LIMIT}};
  auto body = client.query_multi({filter});
  if (!body) return fail(body.error());
  json out = json::array();
  // An unparseable or non-array body prints an empty array rather than failing.
  if (auto parsed = platform::parse(*body); parsed && parsed->is_array())
    for (const auto& event : *parsed) out.push_back(listing_entry(event));
  io.out << platform::dump(out) << '\n';
  return {};
}

CliResult<void> cmd_open_dm(const TessaryPruvClient& client, const std::vector<std::string>& pubkeys, Io io) {
  // Both an empty list and one longer than MAX_RECIPIENTS are rejected before any key is looked
  // at.
  if (pubkeys.empty() || pubkeys.size() > MAX_RECIPIENTS)
    return fail(CliError::user("--pubkey: must provide 1-8 pubkeys"));
  std::vector<std::string> keys;
  // Every key is validated before any tag is built, so one bad key stops the command with nothing
  // sent; duplicate keys are kept and each gets its own `p` tag.
  for (const auto& pubkey : pubkeys) {
    // Lowercase, the form the relay's `#p` look-ups match.
    auto key = validate::validate_hex64(pubkey);
    if (!key) return fail(key.error());
    keys.push_back(std::move(*key));
  }
  // This locally made id goes into the `d` tag and is the fallback id printed when the relay's
  // answer has no channel_id.
  const std::string id = nostr::uuid_v4();
  nostr::UnsignedEvent event;
  event.kind = builders::KIND_DM_OPEN;
  for (auto& key : keys) {
    auto tag = make_tag({"p", std::move(key)});
    if (!tag) return fail(tag.error());
    event.tags.push_back(std::move(*tag));
  }
  // The `d` tag is appended after all `p` tags.
  auto d = make_tag({"d", id});
  if (!d) return fail(d.error());
  event.tags.push_back(std::move(*d));

  auto body = sign_and_submit(client, std::move(event));
  if (!body) return fail(body.error());
  // The relay may answer with the conversation it actually uses.
  std::string dm_id = extract_relay_response_field(*body, "channel_id").value_or(id);
  print_create_response(*body, "dm_id", dm_id, io.out);
  return {};
}

CliResult<void> cmd_add_dm_member(const TessaryPruvClient& client, std::string_view channel,
                                  std::string_view pubkey, Io io) {
  // The channel id is checked before the pubkey, so with both invalid the channel error is
  // reported.
  auto uuid = validate::read_uuid(channel);
  if (!uuid) return fail(uuid.error());
  auto key = validate::validate_hex64(pubkey);
  if (!key) return fail(key.error());
  auto built = builders::build_dm_add_member(*uuid, *key);
  // Builder errors pass through validate::sdk_err rather than the "tag error" wrapping used for
  // hand-built tags.
  if (!built) return fail(validate::sdk_err(built.error()));
  return submit_and_print(client, std::move(*built), io);
}

CliResult<void> cmd_hide_dm(const TessaryPruvClient& client, std::string_view channel, Io io) {
  // parse_uuid yields a canonical string, and that form, not the raw argument, is what goes into
  // the `h` tag.
  auto canonical = validate::parse_uuid(channel);
  if (!canonical) return fail(canonical.error());
  auto h = make_tag({"h", *canonical});
  if (!h) return fail(h.error());
  nostr::UnsignedEvent event;
  event.kind = builders::KIND_DM_HIDE;
  event.tags.push_back(std::move(*h));
  return submit_and_print(client, std::move(event), io);
}

CliResult<void> dispatch(DmsCmd cmd, const TessaryPruvClient& client, Io io) {
  return std::visit(overloaded{
                        [&](DmsCmd::List& c) { return cmd_list_dms(client, c.limit, io); },
                        [&](DmsCmd::Open& c) { return cmd_open_dm(client, c.pubkeys, io); },
                        [&](DmsCmd::AddMember& c) { return cmd_add_dm_member(client, c.channel, c.pubkey, io); },
                        [&](DmsCmd::Hide& c) { return cmd_hide_dm(client, c.channel, io); },
                    },
                    cmd.cmd);
}

}  // namespace tessary_pruv_cli::commands::dms
