#pragma once
// The messages group: sending (chat messages, forum posts and comments, code
// diffs), reading (channel history, threads, search) and acting on an
// existing message (edit, delete, vote), plus the pure listing helpers the
// handlers share. Filters and events are nlohmann::json values; callers of
// the functions that take or return them include "platform/json.hpp".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"
#include "tessary_pruv_sdk/builders.hpp"

namespace tessary_pruv_cli::commands::messages {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(MessagesCmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io);

// ---- sending ---------------------------------------------------------------

// Most keys a message names: "nostr:" links are added only below this count.
inline constexpr std::size_t MAX_MENTION_KEYS = 50;
// Longest diff sent before it is shortened.
inline constexpr std::size_t MAX_DIFF_BYTES = 61440;

// `messages send`: body (or standard input for "-"), thread position,
// mentions, attachments; prints the relay's normalized write answer.
CliResult<void> cmd_send_message(const TessaryPruvClient& client, SendMessageParams params, Io io);
// `messages send-diff`.
CliResult<void> cmd_send_diff(const TessaryPruvClient& client, SendDiffParams params, Io io);

// The thread a reply to `reply_id` belongs to: the parent's own root when its
// tags name one, else the parent itself; the reply is always the parent.
CliResult<tessary_pruv_sdk::builders::ThreadRef> resolve_thread_ref(const TessaryPruvClient& client,
                                                                    std::string_view reply_id);
// Keys of the "@name" mentions of `body` that match a channel member's
// profile name. Never fails: a lookup that fails resolves nothing.
std::vector<std::string> resolve_content_mentions(const TessaryPruvClient& client, std::string_view channel,
                                                  std::string_view body);
// Member keys from the channel's member list (kind 39002); empty on failure.
std::vector<std::string> fetch_member_pubkeys(const TessaryPruvClient& client, std::string_view channel);
// The events the relay answers to one filter; empty on any failure.
std::vector<nlohmann::json> fetch_events(const TessaryPruvClient& client, const nlohmann::json& filter);

// ---- acting on an existing message -------------------------------------------

// The channel (canonical UUID text) named by the first `h` tag of an event.
CliResult<std::string> resolve_channel_id(const TessaryPruvClient& client, std::string_view event_id);

// ---- listing helpers (pure, never fail) ------------------------------------

// `json`: the text unchanged. `compact`: each event reduced to content,
// created_at and id (null when missing); "[]" for a text that is not an array.
std::string format_events(std::string_view events_json, OutputFormat format);
// The last root-marked, else the last reply-marked, 64-hex `e` tag id of a
// `tags` value; letter case kept.
std::optional<std::string> find_root_from_tags(const nlohmann::json& tags);
// Valid `p` tag keys of a member-list event, lowercased, in tag order.
std::vector<std::string> parse_member_pubkeys(const nlohmann::json& event);
// (pubkey, label) of the profiles whose display_name or name equals `name`
// (ASCII case folded); sorted, repeated pairs removed.
std::vector<std::pair<std::string, std::string>> match_profiles_by_name(const std::vector<nlohmann::json>& profiles,
                                                                        std::string_view name);

}  // namespace tessary_pruv_cli::commands::messages
