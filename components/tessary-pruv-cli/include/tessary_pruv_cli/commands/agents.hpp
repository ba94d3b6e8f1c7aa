#pragma once
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/io.hpp"
// The `agents` group: owner-reviewed agent drafts, identity archive requests
// and the relay's verified list of archived identities.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_sdk/moderation.hpp"

namespace tessary_pruv_cli::commands::agents {

// Identity archive request kinds.
inline constexpr std::uint16_t KIND_ARCHIVE_IDENTITY = 9035;
inline constexpr std::uint16_t KIND_UNARCHIVE_IDENTITY = 9036;

// The relay-signed list of archived identities (replaceable, one per relay).
inline constexpr std::uint16_t KIND_ARCHIVED_IDENTITIES = 13535;

// Exactly 64 ASCII hex digits in either case, returned in lower case.
CliResult<std::string> normalize_relay_self_hex(std::string_view text);

// Checks that the event is the relay's own protected kind-13535 list (kind,
// author, one NIP-70 "-" tag, id and signature) and returns the `p` keys
// (64 hex digits, as written) in tag order.
CliResult<std::vector<std::string>> verify_archived_event(const nostr::Event& event, std::string_view self_hex);

// Reads the relay's information document for its `self` key, queries the
// newest list signed by that key and verifies it. No list on the relay is
// an empty result; every trust failure is an error.
CliResult<std::vector<std::string>> fetch_archived_snapshot(const TessaryPruvClient& client);

}  // namespace tessary_pruv_cli::commands::agents

namespace tessary_pruv_cli::commands::agents {

// The target's owner attestation that names `signer_hex` as owner, taken
// from the target's profile (kind 0); none for the self path (target ==
// signer, nothing queried) or when the profile carries no such single tag.
CliResult<std::optional<tessary_pruv_sdk::builders::OwnerAttestationParts>> resolve_auth(
    const TessaryPruvClient& client, std::string_view target_hex, std::string_view signer_hex);

// The one `auth` tag among `tags` (a JSON array of tag arrays) when it has
// four strings, names `owner_hex` (either case) and carries a 128-hex
// signature; none otherwise (also when there are two or more).
std::optional<tessary_pruv_sdk::builders::OwnerAttestationParts> extract_owner_auth_tag(
    const nlohmann::json& tags, std::string_view owner_hex);

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(AgentsCmd cmd, const TessaryPruvClient& client, Io io);

}  // namespace tessary_pruv_cli::commands::agents
