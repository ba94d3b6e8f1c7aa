#pragma once
// Replaceable and addressable events that the command groups rewrite (notes,
// profiles, contact and other lists, emoji sets, repository announcements,
// memory entries): which stored version is the current one, the creation
// time of the version that replaces it, the strict read a rewrite starts
// from, and the judging of the relay's answer to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands {

// is_newer_version(candidate, current): a later creation time, then, at
// equal times, the smaller id (the version relays keep). The position in a
// relay's answer never decides. For any record with `created_at` and `id`
// (events, note snapshots); sorting with it puts the newest first.
struct NewerVersion {
  template <class Version>
  bool operator()(const Version& candidate, const Version& current) const {
    if (candidate.created_at != current.created_at) return candidate.created_at > current.created_at;
    return candidate.id < current.id;
  }
};
inline constexpr NewerVersion is_newer_version{};

// The creation time of a version that replaces one created at `replaced`:
// now, or `replaced` + 1 when that is not below now, so that the new version
// always supersedes the old one, even two edits within one second. Without
// a stored version, now.
std::int64_t replacement_created_at(std::optional<std::int64_t> replaced);
// The same for the stored version of a rewrite, or none.
std::int64_t replacement_created_at(const std::optional<nostr::Event>& replaced);

// What to do with an element of a query answer that is not an event.
enum class BadEvents {
  Skip,  // listings: one malformed event must not hide the others
  Fail,  // rewrites: an answer that cannot be read is no ground to write on
};
// The events of a query answer, in answer order. An answer that is not a
// JSON array fails with "{what}: {reason}".
CliResult<std::vector<nostr::Event>> read_events(std::string_view body, std::string_view what, BadEvents bad);

// What every event of the answer a rewrite starts from must be.
struct VersionOf {
  std::uint16_t kind = 0;
  nostr::PublicKey author;
  std::optional<std::string> d;  // the `d` value of an addressable kind
};
// Queries the filter and returns the current version, or none when the
// relay holds none. An answer that is not an array of such events (another
// kind, author or `d` value, or an element that is no event) fails with
// "{what}: {reason}": nothing may be rewritten from it.
CliResult<std::optional<nostr::Event>> fetch_current_version(const TessaryPruvClient& client,
                                                             const nlohmann::json& filter, const VersionOf& expected,
                                                             std::string_view what);

// Signs the new version at replacement_created_at of `replaced`, submits it
// and prints the normalized write answer and a line feed.
CliResult<void> submit_replacement(const TessaryPruvClient& client, nostr::UnsignedEvent event,
                                   const std::optional<nostr::Event>& replaced, Io io);

// "duplicate" or "duplicate: ..." in a write answer.
bool is_duplicate_message(std::string_view message);
// Judges the answer to a replacement: not JSON or not accepted is an error
// ("relay rejected event: ..."); an accepted duplicate is the Conflict
// `conflict_message` (another writer's version won), unless the relay client
// resent the event and the duplicate is our own earlier attempt.
CliResult<void> judge_replacement(std::string_view body, bool delivered_by_resend, std::string_view conflict_message);

}  // namespace tessary_pruv_cli::commands
