#pragma once
// The `channels` group: reads of the relay's channel metadata (kind 39000)
// and member lists (kind 39002), and the channel administration requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "platform/environment.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::channels {

// Deployment restriction of `set-add-policy`: a comma-separated list.
inline constexpr const char* ALLOWED_ADD_POLICIES_ENV = "TESSARY_PRUV_ACP_ALLOWED_CHANNEL_ADD_POLICIES";
inline constexpr std::uint32_t DEFAULT_LIST_LIMIT = 500;
inline constexpr std::int64_t MAX_TTL_SECONDS = 2147483647;

// Runs one subcommand of the group; prints its result on io.out. The
// environment is read only by `set-add-policy`.
CliResult<void> dispatch(ChannelsCmd cmd, const TessaryPruvClient& client, OutputFormat format, Io io,
                         const platform::Environment& env);

// One channel row of `channels search`, made from a metadata event.
struct ChannelSummary {
  std::string channel_id;
  std::string name;
  std::optional<std::string> channel_type;
  std::optional<std::string> visibility;  // "public" or "private"
  bool archived = false;
  std::optional<std::string> about;
  std::optional<std::string> topic;
  std::optional<std::string> purpose;

  // Walks the tags in order, a later tag of a name replacing an earlier
  // one; nothing when the event has no `d` or no `name` value.
  static std::optional<ChannelSummary> from_event(const nlohmann::json& event);
  // The fields in declaration order; an absent field is null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ChannelSummary&) const = default;
};

// {channel_id, created_at, description, name} from the first tag of each
// name; never fails.
nlohmann::json extract_channel_metadata(const nlohmann::json& event);

// The name with ASCII letters lowered, compared with an already lowered
// query: equal (exact) or containing it (an empty query matches all).
bool name_matches(std::string_view name, std::string_view lowered_query, bool exact);

// 1 to 2147483647 seconds; anything else is a user error.
CliResult<std::int32_t> validate_ttl_seconds(std::int64_t ttl);

CliResult<void> cmd_list_channels(const TessaryPruvClient& client, std::optional<ChannelVisibility> visibility,
                                  bool member, std::optional<std::uint32_t> limit, OutputFormat format, Io io);
CliResult<void> cmd_search_channels(const TessaryPruvClient& client, std::string_view query, bool exact,
                                    bool include_archived, std::uint32_t limit, Io io);
CliResult<void> cmd_create_channel(const TessaryPruvClient& client, const ChannelsCmd::Create& params, Io io);
CliResult<void> cmd_update_channel(const TessaryPruvClient& client, const ChannelsCmd::Update& params, Io io);
CliResult<void> cmd_add_channel_member(const TessaryPruvClient& client, std::string_view channel,
                                       std::string_view pubkey, const std::optional<std::string>& role, Io io);
CliResult<void> cmd_set_add_policy(const TessaryPruvClient& client, std::string_view policy,
                                   const platform::Environment& env, Io io);

}  // namespace tessary_pruv_cli::commands::channels
