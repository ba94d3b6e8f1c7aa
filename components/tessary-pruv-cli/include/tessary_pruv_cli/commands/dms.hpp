#pragma once
// The `dms` group: direct-message conversations, which the relay keeps as
// channels; the client writes the open, add-member and hide requests and
// reads the relay's conversation listing (kind 41001).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::dms {

inline constexpr std::uint32_t DEFAULT_LIST_LIMIT = 50;
inline constexpr std::uint32_t MAX_LIST_LIMIT = 200;
inline constexpr std::size_t MAX_RECIPIENTS = 8;

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(DmsCmd cmd, const TessaryPruvClient& client, Io io);

CliResult<void> cmd_list_dms(const TessaryPruvClient& client, std::optional<std::uint32_t> limit, Io io);
// Opens a conversation with 1 to 8 others; prints the relay's answer with
// the conversation id (the relay's when it names one) under `dm_id`.
CliResult<void> cmd_open_dm(const TessaryPruvClient& client, const std::vector<std::string>& pubkeys, Io io);
CliResult<void> cmd_add_dm_member(const TessaryPruvClient& client, std::string_view channel,
                                  std::string_view pubkey, Io io);
CliResult<void> cmd_hide_dm(const TessaryPruvClient& client, std::string_view channel, Io io);

}  // namespace tessary_pruv_cli::commands::dms
