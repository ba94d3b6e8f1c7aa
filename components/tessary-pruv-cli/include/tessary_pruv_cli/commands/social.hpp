#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::social {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(SocialCmd cmd, const TessaryPruvClient& client, Io io);

// A JSON array of arrays of strings, each inner array one tag; an empty
// inner array is refused.
CliResult<std::vector<nostr::Tag>> parse_tags_json(std::string_view text);
// The list kinds this group writes and reads: 10000-10003, 30000, 30003.
CliResult<void> validate_social_list_kind(std::uint32_t kind);
// Whether some tag is named exactly "d".
bool has_d_tag(const std::vector<nostr::Tag>& tags);

}  // namespace tessary_pruv_cli::commands::social
