#pragma once
// Repository announcements (kind 30617) and the branch and tag protection
// rules kept as extra tags on them. The announcement is the only state: a
// rule change reads the caller's newest announcement, rewrites it with a
// creation time above it and publishes it; the relay's "duplicate" answer
// tells that another writer got there first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nostr/event.hpp"
#include "tessary_pruv_cli/args.hpp"
#include "tessary_pruv_cli/client.hpp"
#include "tessary_pruv_cli/error.hpp"
#include "tessary_pruv_cli/io.hpp"

namespace tessary_pruv_cli::commands::repos {

// Runs one subcommand of the group; prints its result on io.out.
CliResult<void> dispatch(ReposCmd cmd, const TessaryPruvClient& client, Io io);

CliResult<void> cmd_create_repo(const TessaryPruvClient& client, const ReposCmd::Create& args, Io io);
CliResult<void> cmd_get_repo(const TessaryPruvClient& client, const ReposCmd::Get& args, Io io);
CliResult<void> cmd_list_repos(const TessaryPruvClient& client, const ReposCmd::List& args, Io io);

// The events of a relay query answer (a JSON array), in the answer's order.
// Signatures are not checked.
CliResult<std::vector<nostr::Event>> parse_events(std::string_view body);

// The caller's newest announcement for the identifier (equal times: the
// smaller id); NotFound when there is none. An answer holding anything but
// the caller's announcements of that identifier is an error.
CliResult<nostr::Event> current_repo(const TessaryPruvClient& client, std::string_view repo_id);

// Judges a write answer: not JSON or not accepted is an error, an accepted
// "duplicate" a Conflict (unless it was our own resent event); otherwise
// the normalized answer.
CliResult<std::string> validate_write_response(std::string_view body, bool delivered_by_resend = false);

// An unsigned announcement together with the creation time it must carry.
struct RepoUpdate {
  nostr::UnsignedEvent event;
  std::int64_t created_at = 0;
};

// Signs the update at its own creation time (with the client's owner
// attestation), submits it and prints the judged answer.
CliResult<void> submit_repo_update(const TessaryPruvClient& client, const RepoUpdate& update, Io io);

// ---- protection rules ----------------------------------------------------

struct ProtectionChange {
  struct Replace {
    nostr::Tag tag;  // a complete protection tag
  };
  struct Remove {
    std::string pattern;
  };
  std::variant<Replace, Remove> change;
};

// ["tessary-pruv-protect", pattern, "push:<role>"?, "no-force-push"?,
// "no-delete"?, "require-patch"?], checked by the rule parser.
CliResult<nostr::Tag> build_protection_tag(std::string_view pattern, std::optional<std::string_view> push_role,
                                           bool no_force_push, bool no_delete, bool require_patch);
// {"protections":[{"ref","rules"}],"repo_id","unknown_rules","validation_error"}
CliResult<nlohmann::json> protection_rules_json(const nostr::Event& announcement);
// The announcement rewritten with the change, dated above the fetched one.
CliResult<RepoUpdate> build_updated_repo_announcement(const nostr::Event& current, const ProtectionChange& change);

CliResult<void> cmd_protect_list(const TessaryPruvClient& client, std::string_view id, Io io);
CliResult<void> cmd_protect_set(const TessaryPruvClient& client, const ReposProtectCmd::Set& args, Io io);
CliResult<void> cmd_protect_remove(const TessaryPruvClient& client, std::string_view id,
                                   std::string_view ref_pattern, Io io);

}  // namespace tessary_pruv_cli::commands::repos
