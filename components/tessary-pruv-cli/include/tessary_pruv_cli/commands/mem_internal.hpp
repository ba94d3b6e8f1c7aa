#pragma once
// Pieces shared by the memory writes (set, rm, patch).
#include <iosfwd>
#include <optional>
#include <string>

#include "tessary_pruv_cli/commands/mem.hpp"

namespace tessary_pruv_cli::commands::mem::detail {

// Reads standard input up to `limit` bytes. Returns the bytes read (at
// most `limit`) and whether input remained beyond them; a read error is
// "stdin read failed: ...". UTF-8 is not checked here.
struct BoundedRead {
  std::string bytes;
  bool more = false;
};
CliResult<BoundedRead> read_stdin_bounded(std::istream& in, std::size_t limit);

// Builds the engram over the head (its time + 1 at least), submits it, and
// returns the published event.
CliResult<nostr::Event> write_body(const TessaryPruvClient& client, const nostr::PublicKey& owner,
                                   const tessary_pruv_core::engram::Body& body,
                                   std::optional<std::int64_t> head_created_at);

// The body of a new text for the slug: the core profile or a memory entry.
tessary_pruv_core::engram::Body text_body(const std::string& slug, std::string text);

}  // namespace tessary_pruv_cli::commands::mem::detail
