#pragma once
// The `mem` group: an agent's memory entries kept on the relay as
// encrypted engram events (kind 30174), one addressable event per slug,
// readable by the agent and by its owner. The newest valid event of a slug
// is its head; a head with a null value is a tombstone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"
#include "tessary_pruv_core/engram.hpp"

namespace tessary_pruv_cli::commands::mem {

// Events asked for when looking up one slug, and when listing a pair.
inline constexpr std::uint32_t HEAD_QUERY_LIMIT = 16;
inline constexpr std::uint32_t LIST_QUERY_LIMIT = 5000;
// Standard input is read up to this many bytes; a value must stay below it
// (the NIP-44 plaintext limit is one byte less).
inline constexpr std::size_t STDIN_READ_LIMIT = 65536;
inline constexpr std::size_t PLAINTEXT_LIMIT = 65535;
// Largest patch file read; a patch may delete and add a whole value.
inline constexpr std::size_t MAX_PATCH_FILE_BYTES = 1024 * 1024;

// The parties of a read: whose memory, addressed to whom, and the other
// party of the client's own key (the conversation key's counterpart).
struct Reader {
  nostr::PublicKey agent;
  nostr::PublicKey owner;
  nostr::PublicKey counterpart;
};

struct Head {
  nostr::Event event;
  tessary_pruv_core::engram::Body body;
};

struct Value {
  nostr::Event event;
  std::string text;
};

// --owner, else the owner of the client's attestation.
CliResult<nostr::PublicKey> resolve_owner(const TessaryPruvClient& client, const std::optional<std::string>& owner);
// Agent-side read without --agent; owner-side read with --agent only.
CliResult<Reader> resolve_reader(const TessaryPruvClient& client, const std::optional<std::string>& owner,
                                 const std::optional<std::string>& agent);
// The slug as stored ("notes" is "mem/notes"), or "invalid slug: ...".
CliResult<std::string> normalize_slug(std::string_view slug);

// The newest valid event of the slug (ties: the smaller id), or none.
CliResult<std::optional<Head>> fetch_head(const TessaryPruvClient& client, const nostr::PublicKey& agent,
                                          const nostr::PublicKey& owner, const std::string& slug);
// The head and its text; absent and tombstoned slugs are not_found.
CliResult<Value> fetch_value(const TessaryPruvClient& client, const nostr::PublicKey& agent,
                             const nostr::PublicKey& owner, const std::string& slug);
// The events of a query answer; elements that are no event are skipped.
CliResult<std::vector<nostr::Event>> parse_events(std::string_view answer);

std::string sha256_hex(std::string_view bytes);
// Seconds since the epoch; 0 for a clock set before it.
std::int64_t now_secs();

// Publishes a signed engram and reads the relay's answer.
CliResult<void> submit_engram(const TessaryPruvClient& client, const nostr::Event& event);

CliResult<void> cmd_ls(const TessaryPruvClient& client, const MemCmd::Ls& cmd, Io io);
CliResult<void> cmd_get(const TessaryPruvClient& client, const MemCmd::Get& cmd, Io io);
CliResult<void> cmd_hash(const TessaryPruvClient& client, const MemCmd::Hash& cmd, Io io);
CliResult<void> cmd_set(const TessaryPruvClient& client, const MemCmd::Set& cmd, Io io);
CliResult<void> cmd_patch(const TessaryPruvClient& client, const MemCmd::Patch& cmd, Io io);
CliResult<void> cmd_rm(const TessaryPruvClient& client, const MemCmd::Rm& cmd, Io io);

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(MemCmd cmd, const TessaryPruvClient& client, Io io);

}  // namespace tessary_pruv_cli::commands::mem
